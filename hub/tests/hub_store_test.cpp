// Publishing to the hub, its store on disk, eviction and what a restart loads again.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "log_capture.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/log.hpp"

namespace vumo::hub::test {
namespace {

namespace fs = std::filesystem;

// Tests pass in canonical text written out by hand, so the expected commitment doesn't lean on the
// hub's own canonical form being right.
std::string commitment_of_text(std::string_view canonical) { return core::hex_encode_32(core::blake3_hash(canonical)); }

// The signed text is spelled out here instead of being taken from the core function, so a change
// to the wording, the line breaks or the order would show up as refused signatures. There is no
// newline at the end.
std::string statement(std::string_view name, std::string_view hex) {
  return fmt::format("vumo-resolver publish v1\nname: {}\ncommitment: {}", name, hex);
}

std::string store_upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every file below the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to the folder, so two equal snapshots mean that no file was added,
  // removed or altered. A file rewritten with the same bytes would go unnoticed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = vumo::test::read_file(e.path());
  return out;
}

// Runs a hub in this process over a folder the test can open, so a publication can be checked
// through its reply, over HTTP and on disk. Members are built in the order node, folder, hub, and
// the hub needs the first two. Tests that restart the hub or edit its files must first stop it
// with hub_slot.reset().
class HubPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    register_name("alice", alice.key_text());
    register_name("bob", bob.key_text());
    register_name("keyless", std::nullopt);
  }
  // Without a key the record stays an empty object: the name exists at the node but can't
  // authorize a publication, which is the case "keyless" covers.
  void register_name(const std::string& name, std::optional<std::string> key) {
    core::Value record = core::Value::object();
    if (key) record["signing_pubkey"] = *key;
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", name}, {"record", record}}).is_string());
  }
  // Publishes `document`, whose canonical form is `canonical`, signed by `signer`.
  core::Value publish(ServedHub& h, const Signer& signer, const std::string& name, const core::Value& document,
                      const std::string& canonical) {
    // The signature is made over the hash of the canonical text given by the test. If the hub
    // arrived at a different canonical form, it would compute another commitment and refuse the
    // signature.
    const std::string hex = commitment_of_text(canonical);
    return h.call("vumo_publish", core::Value::array({name, document, "0x" + signer.sign(statement(name, hex))}));
  }
  core::Value publish(const Signer& signer, const std::string& name, const core::Value& document,
                      const std::string& canonical) {
    return publish(hub, signer, name, document, canonical);
  }

  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  std::optional<ServedHub> hub_slot{std::in_place, dir.path(), node.url()};
  // After hub_slot.reset() this reference dangles, and so does the shorter publish() that uses it.
  // Tests that start another hub must pass that one explicitly.
  ServedHub& hub = *hub_slot;
  Signer alice, bob;
};

TEST_F(HubPublishing, APublishedDocumentIsServedByItsCommitment) {
  // Keys are out of order at both levels and one value is not ASCII. The canonical form sorts keys
  // inside the nested object too, drops spaces and keeps "é" as it is instead of escaping it.
  const core::Value doc = core::Value::parse(R"({"b":"two","a":[1,{"d":true,"c":null}],"e":"é"})");
  const std::string canonical = R"({"a":[1,{"c":null,"d":true}],"b":"two","e":"é"})";
  const std::string hex = commitment_of_text(canonical);

  const auto published = publish(alice, "alice", doc, canonical);
  EXPECT_EQ(published["result"], hex) << published.dump();

  auto r = hub.get("/v1/commitments/" + store_upper(hex));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, canonical);
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  // The route accepts hex in either case but no prefix, whereas bitname_commit below strips "0x",
  // even when repeated. An upper-case "0X" isn't stripped there and finds nothing.
  EXPECT_EQ(hub.get("/v1/commitments/0x" + hex).status, 404);

  EXPECT_EQ(hub.call("bitname_commit", core::Value::array({"0x0x" + store_upper(hex)}))["result"], doc);
  EXPECT_EQ(hub.call("bitname_commit", {{"bytes", hex}})["result"], doc);
  EXPECT_EQ(hub.call("bitname_commit", core::Value::array({"0X" + hex}))["error"]["message"],
            "no document with that commitment is hosted here");

  // The file holds the canonical bytes themselves, with no newline added, so its hash equals its
  // name. A restart relies on that to tell whether a document was altered.
  EXPECT_EQ(vumo::test::read_file(dir.path() / "docs" / (hex + ".json")), canonical);
  EXPECT_EQ(vumo::test::read_file(dir.path() / "index.json"),
            "{\n  \"names\": {\n    \"alice\": [\n      \"" + hex + "\"\n    ]\n  }\n}");

  // Again: one entry, still at the front.
  EXPECT_EQ(publish(alice, "alice", doc, canonical)["result"], hex);
  EXPECT_EQ(vumo::test::read_file(dir.path() / "index.json"),
            "{\n  \"names\": {\n    \"alice\": [\n      \"" + hex + "\"\n    ]\n  }\n}");
}

TEST_F(HubPublishing, RefusalsLeaveTheStoreUnchanged) {
  // One accepted document comes first, so the snapshot has an index and a file that a faulty
  // refusal could damage.
  ASSERT_EQ(publish(alice, "alice", {{"a", 1}}, R"({"a":1})")["result"], commitment_of_text(R"({"a":1})"));
  const auto before = snapshot(dir.path());

  // {"p":"xxx…"}: 8 bytes around the text.
  const std::string big_text(65'537 - 8, 'x');
  const core::Value big{{"p", big_text}};
  const std::string big_canonical = R"({"p":")" + big_text + R"("})";
  // 65,528 characters and the 8 bytes around them make exactly 65,536, the limit. big_text has
  // 65,529 and lands one byte over.
  const std::string fits_text(65'536 - 8, 'y');

  struct Case {
    std::string what;
    core::Value reply;
    std::string message;
  };
  // The requests are sent while this list is being built, so they have all been answered before
  // the loop starts and one snapshot afterwards covers them together. Names are matched exactly
  // when publishing: "Alice" and "alice " are other names here, though the lookup route trims
  // spaces.
  const std::vector<Case> cases = {
      {"too large", publish(alice, "alice", big, big_canonical), "The profile is 65537 bytes; the limit is 65536."},
      {"bad pay", publish(alice, "alice", {{"pay", {{"btc", 5}}}}, R"({"pay":{"btc":5}})"), ""},
      {"foreign key", publish(bob, "alice", {{"a", 2}}, R"({"a":2})"),
       "the signature isn't from `alice`'s current signing key"},
      {"other case", publish(alice, "Alice", {{"a", 2}}, R"({"a":2})"), "no BitName called `Alice` is registered"},
      {"trailing space", publish(alice, "alice ", {{"a", 2}}, R"({"a":2})"),
       "no BitName called `alice ` is registered"},
      {"no key", publish(alice, "keyless", {{"a", 2}}, R"({"a":2})"),
       "`keyless` has no signing key to authorize uploads"},
      {"signature form", hub.call("vumo_publish", core::Value::array({"alice", {{"a", 2}}, "0xnothex"})), ""},
      {"signature of another document", hub.call("vumo_publish", core::Value::array({"alice", {{"a", 3}}, "0x" + alice.sign(statement("alice", commitment_of_text(R"({"a":2})")))})),
       "the signature isn't from `alice`'s current signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply["error"]["code"], -1) << c.reply.dump().substr(0, 200);
    // An empty message in a case means that the wording isn't fixed by this test; the reply must
    // still carry code -1 and some text.
    if (!c.message.empty()) {
      EXPECT_EQ(c.reply["error"]["message"], c.message);
    }
    EXPECT_TRUE(c.reply["error"]["message"].is_string());
  }
  EXPECT_EQ(snapshot(dir.path()), before);

  // Exactly at the limit is taken.
  const std::string fits_canonical = R"({"p":")" + fits_text + R"("})";
  EXPECT_EQ(publish(alice, "alice", {{"p", fits_text}}, fits_canonical)["result"], commitment_of_text(fits_canonical));
}

TEST_F(HubPublishing, TheNinthDocumentEvictsTheOldestUnlessAnotherNameListsIt) {
  auto doc = [](int i) { return core::Value{{"n", i}}; };
  // Doubled braces are literal in a format string, so canon(3) gives {"n":3}.
  auto canon = [](int i) { return fmt::format(R"({{"n":{}}})", i); };
  auto hex = [&](int i) { return commitment_of_text(canon(i)); };
  // Bob lists document 0 before Alice does. Her nine publications, 0 to 8, then exceed the eight a
  // name may keep and drop 0 from her list, but the file stays because Bob's list still names it.
  ASSERT_EQ(publish(bob, "bob", doc(0), canon(0))["result"], hex(0));
  for (int i = 0; i < 9; ++i) ASSERT_EQ(publish(alice, "alice", doc(i), canon(i))["result"], hex(i));
  // Bob still lists the first: it stays.
  EXPECT_EQ(hub.get("/v1/commitments/" + hex(0)).status, 200);
  EXPECT_TRUE(fs::exists(dir.path() / "docs" / (hex(0) + ".json")));

  for (int i = 100; i < 108; ++i) ASSERT_EQ(publish(bob, "bob", doc(i), canon(i))["result"], hex(i));
  // Bob's eight new documents make nine with document 0, so it leaves his list as well. With no
  // list naming it any more, both the served copy and the file are gone.
  EXPECT_EQ(hub.get("/v1/commitments/" + hex(0)).status, 404);
  EXPECT_FALSE(fs::exists(dir.path() / "docs" / (hex(0) + ".json")));
  for (int i = 1; i < 9; ++i) EXPECT_EQ(hub.get("/v1/commitments/" + hex(i)).status, 200) << i;

  auto index = parse_index(vumo::test::read_file(dir.path() / "index.json"));
  ASSERT_TRUE(index);
  std::vector<std::string> alice_list, bob_list;
  // Lists are kept newest first, so the expected order counts down from the last document
  // published.
  for (int i = 8; i >= 1; --i) alice_list.push_back(hex(i));
  for (int i = 107; i >= 100; --i) bob_list.push_back(hex(i));
  EXPECT_EQ(index->names["alice"], alice_list);
  EXPECT_EQ(index->names["bob"], bob_list);
}

TEST_F(HubPublishing, ReplayedPublicationsNeitherReorderTheListNorPushOutTheDocumentOnChain) {
  auto doc = [](int i) { return core::Value{{"n", i}}; };
  auto canon = [](int i) { return fmt::format(R"({{"n":{}}})", i); };
  auto hex = [&](int i) { return commitment_of_text(canon(i)); };
  // Alice published nine documents over time; the ninth is the one her record points at.
  std::vector<core::Value> signed_requests;
  for (int i = 1; i <= 9; ++i) {
    signed_requests.push_back(core::Value::array({"alice", doc(i), "0x" + alice.sign(statement("alice", hex(i)))}));
    ASSERT_EQ(hub.call("vumo_publish", signed_requests.back())["result"], hex(i));
  }
  // The record gets its commitment after the nine publications, so up to here eviction went by age
  // alone and dropped document 1.
  core::Value record{{"signing_pubkey", alice.key_text()}, {"commitment", hex(9)}};
  ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", "alice"}, {"record", record}}).is_string());
  EXPECT_EQ(hub.get("/v1/commitments/" + hex(1)).status, 404);

  // Someone who kept the eight older requests sends them again.
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(hub.call("vumo_publish", signed_requests[i - 1])["result"], hex(i)) << i;
  EXPECT_EQ(hub.get("/v1/commitments/" + hex(9)).status, 200);
  EXPECT_EQ(hub.call("bitname_commit", core::Value::array({hex(9)}))["result"], doc(9));
  auto listed = [&] {
    // An index that can't be parsed gives an empty list, which makes the comparison fail instead
    // of reading a missing value.
    auto index = parse_index(vumo::test::read_file(dir.path() / "index.json"));
    return index ? index->names["alice"] : std::vector<std::string>{};
  };
  auto hexes = [&](std::initializer_list<int> ns) {
    std::vector<std::string> out;
    for (int n : ns) out.push_back(hex(n));
    return out;
  };
  // The list starts as 9 8 7 6 5 4 3 2. Resending 1 puts it in front and drops 2, resending 2
  // drops 3, and so on until 9 is last after 7. Resending 8 would then push out 9, but the
  // document on chain is spared and 1 goes instead.
  EXPECT_EQ(listed(), hexes({8, 7, 6, 5, 4, 3, 2, 9}));

  // A held document sent again keeps its place and writes nothing: the next new one pushes out
  // the oldest other than the one on chain.
  const auto files_before = snapshot(dir.path());
  ASSERT_EQ(hub.call("vumo_publish", signed_requests[2])["result"], hex(3));
  EXPECT_EQ(snapshot(dir.path()), files_before);
  ASSERT_EQ(publish(alice, "alice", doc(10), canon(10))["result"], hex(10));
  // Document 10 makes nine entries. The last is 9, which is spared, so 2 just before it is
  // dropped. Had the resent 3 moved to the front, the order here would differ.
  EXPECT_EQ(listed(), hexes({10, 8, 7, 6, 5, 4, 3, 9}));
  EXPECT_EQ(hub.get("/v1/commitments/" + hex(2)).status, 404);
  EXPECT_EQ(hub.get("/v1/commitments/" + hex(9)).status, 200);
}

TEST_F(HubPublishing, ARestartLoadsWhatTheIndexNamesAndSkipsWhatChanged) {
  const std::string kept = R"({"k":1})", altered = R"({"k":2})";
  ASSERT_TRUE(publish(alice, "alice", {{"k", 1}}, kept)["result"].is_string());
  ASSERT_TRUE(publish(bob, "bob", {{"k", 2}}, altered)["result"].is_string());
  // The hub has to be stopped before its files are edited, both because it holds the folder and
  // because documents are read from disk when it starts.
  hub_slot.reset();

  {
    // The temporary stream is destroyed at the end of the statement, which writes the new bytes
    // out before anything reads them. They no longer hash to the file's name.
    std::ofstream(dir.path() / "docs" / (commitment_of_text(altered) + ".json")) << R"({"k":3})";
    auto index = parse_index(vumo::test::read_file(dir.path() / "index.json"));
    ASSERT_TRUE(index);
    std::ofstream(dir.path() / "x.json") << kept;
    // Both entries point at the text of a good document in a form the loader must refuse: one
    // leaves the docs folder, the other writes the hash in upper case. A matching content doesn't
    // make up for the wrong name.
    index->names["mallory"] = {"../x", store_upper(commitment_of_text(kept))};
    std::ofstream(dir.path() / "index.json") << index_text(*index);
  }
  // The capture must exist before the hub starts, because the warnings are written while the store
  // is loaded.
  vumo::test::LogCapture logs;
  ServedHub again(dir.path(), node.url());
  EXPECT_EQ(again.get("/v1/commitments/" + commitment_of_text(kept)).body, kept);
  EXPECT_EQ(again.get("/v1/commitments/" + commitment_of_text(altered)).status, 404);

  // A set makes the check independent of the order in which the index is walked, and the prefix
  // filter keeps out the hub's other log lines.
  std::set<std::string> warned;
  for (const auto& r : logs.records())
    if (const std::string line = r.target + " " + r.message + " " + r.fields; line.starts_with("vumo_hub skipping unreadable or altered document path=")) warned.insert(line);
  const auto docs = (dir.path() / "docs").string();
  EXPECT_EQ(warned, (std::set<std::string>{
                        "vumo_hub skipping unreadable or altered document path=\"" + docs + "/" +
                            commitment_of_text(altered) + ".json\"",
                        "vumo_hub skipping unreadable or altered document path=\"" + docs + "/../x.json\"",
                        "vumo_hub skipping unreadable or altered document path=\"" + docs + "/" +
                            store_upper(commitment_of_text(kept)) + ".json\"",
                    }));
  // The index stays as it was read.
  auto index = parse_index(vumo::test::read_file(dir.path() / "index.json"));
  ASSERT_TRUE(index);
  // Alice, Bob and mallory are still there: entries skipped at load are left out of what is
  // served, but the index file isn't rewritten for them.
  EXPECT_EQ(index->names.size(), 3u);
}

TEST_F(HubPublishing, OneHubPerFolder) {
  HubConfig config;
  config.node_url = node.url();
  config.data_dir = dir.path();
  // The first hub still holds the folder, so the second waits its 200 ms and gives up. The short
  // wait keeps the test quick, while the third gets 2 seconds because the folder is being
  // released.
  auto second = start_hub_server(config, "127.0.0.1", 0, with_lock_wait(200ms));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another hub is using " + dir.path().string());
  hub_slot.reset();
  // The stopped hub lets go of the folder.
  auto third = start_hub_server(config, "127.0.0.1", 0, with_lock_wait(2000ms));
  EXPECT_TRUE(third) << third.error();
}

TEST_F(HubPublishing, AClientThatDoesNotReadItsAnswersIsClosed) {
  // With the 8 bytes around it the document stays below the 65,536 limit. Four hundred answers of
  // that size come to about 24 MB, more than the sockets are expected to buffer.
  const std::string text(60'000, 'z');
  const std::string canonical = R"({"t":")" + text + R"("})";
  ASSERT_TRUE(publish(alice, "alice", {{"t", text}}, canonical)["result"].is_string());
  hub_slot.reset();
  ServedHub quick(dir.path(), node.url(), with_request_time(2s));

  // Far more answers than the socket buffers hold, none read until the hub gave up.
  constexpr int kAsked = 400;
  LoopbackClient greedy(quick.port());
  std::string requests;
  // The requests are sent back to back on one connection without reading in between, so the hub
  // gets stuck on writing an answer, not on waiting for a request.
  for (int i = 0; i < kAsked; ++i) requests += http_request("GET", "/v1/commitments/" + commitment_of_text(canonical), {}, {});
  ASSERT_TRUE(greedy.send(requests));
  // Twice the hub's 2 second limit, so the stalled connection has been given up before the first
  // read. The health check then shows that other clients are still served.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(quick.get("/health").body, "ok");
  int answered = 0;
  while (greedy.response(2s).status == 200) ++answered;
  // Some answers were already in the buffers and can still be read, so the count is above zero,
  // but the connection ends before all 400 have arrived.
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kAsked);
}

// Unknown members are ignored, and a one-element array is read as the object's names by position.
// A repeated name takes its last list, but a repeated "names" member is refused, as are a missing
// one, wrong types and text after the end.
TEST(HubIndex, ReadsTheFormsItAcceptsAndRefusesTheRest) {
  using Names = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string text;
    std::optional<Names> names;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"names":{"a":["x","y"]}})", Names{{"a", {"x", "y"}}}},
           {R"( {"other":1,"names":{}} )", Names{}},
           {R"([{"a":[]}])", Names{{"a", {}}}},
           {R"({"names":{"a":["x"],"a":["z"]}})", Names{{"a", {"z"}}}},
           {R"({"names":{"a":[1]}})", std::nullopt},
           {R"({"names":{"a":"x"}})", std::nullopt},
           {R"({"names":{},"names":{}})", std::nullopt},
           {R"({})", std::nullopt},
           {R"([])", std::nullopt},
           {R"({"names":{}} x)", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto read = parse_index(c.text);
    ASSERT_EQ(read.has_value(), c.names.has_value());
    if (read) {
      EXPECT_EQ(read->names, *c.names);
    }
  }
}

TEST(HubIndex, WritesThePrettyForm) {
  EXPECT_EQ(index_text({}), "{\n  \"names\": {}\n}");
  Index index;
  index.names["a\"\\\n\x01"] = {};
  index.names["b"] = {"1", "2"};
  EXPECT_EQ(index_text(index),
            "{\n  \"names\": {\n    \"a\\\"\\\\\\n\\u0001\": [],\n    \"b\": [\n      \"1\",\n      \"2\"\n    ]\n  }\n}");
  auto back = parse_index(index_text(index));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
}

}  // namespace
}  // namespace vumo::hub::test
