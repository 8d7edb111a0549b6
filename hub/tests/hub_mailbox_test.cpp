// Mail at the hub over real HTTP: signed deposits, fetches and acknowledgements checked by the
// fake node, the item files on disk, the limits and concurrent deposits.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "log_capture.hpp"
#include "mail_requests.hpp"
#include "vumo/core/blake3.hpp"

namespace vumo::hub::test {
namespace {

namespace fs = std::filesystem;
using core::Value;

// Wall-clock time, because requests carry it as at_ms and the hub judges their age by it; a steady
// clock has no common starting point with the hub's.
std::uint64_t mailbox_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
// One minute in milliseconds. Tests place items this far on either side of the retention limit, so
// that the time a test takes to run does not tip them over.
constexpr std::uint64_t kMailboxMinute = 60'000;

// Folders are listed as well as files, so a mailbox with one recipient and one item gives two
// entries. A missing folder gives the same empty set as an empty one.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Replaces a file that is already there. The stream is a temporary, so the file is closed by the
// end of the statement and the hub can read it whole.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A hub with its node and three registered names: alice and bob have signing keys, dave has none.
// Tests reach the mailbox from two sides, by signed calls to the hub and by writing or listing its
// files directly, so they can set up states no request would produce.
class HubMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    register_name("alice", alice.key_text());
    register_name("bob", bob.key_text());
    register_name("dave", std::nullopt);
  }
  // Registering a name again replaces its record, which is how a test rotates a key. Without a key
  // the record has no signing_pubkey member at all.
  void register_name(const std::string& name, std::optional<std::string> key) {
    Value record = Value::object();
    if (key) record["signing_pubkey"] = *key;
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", name}, {"record", record}}).is_string());
  }
  // Reading the node's log adds nothing to it, so two equal counts around a request mean the hub
  // did not ask the node.
  std::size_t node_calls() { return node_call(node.port(), "fake_requests", nullptr).size(); }

  // A recipient's folder is named by the hash of the name, so no part of a name ever becomes part
  // of a path.
  fs::path folder_of(std::string_view name) { return dir.path() / "mailbox" / blake3_hex(name); }

  // The signer and the claimed sender are separate arguments, so a test can sign with the wrong
  // key. The signature covers the recipient, the sender, at_ms, the text and the attachment, with
  // an empty string for no attachment; sent_at_ms is not passed to the statement.
  Value deposit(ServedHub& h, const Signer& signer, std::string_view to, std::string_view from,
                std::string_view armored, std::uint64_t sent, std::uint64_t at, std::optional<std::string> attachment = {}) {
    Value params = Value::array({to, from, armored, sent, at,
                                 signer.sign(deposit_statement(to, from, at, armored, attachment.value_or("")))});
    // The attachment is an optional seventh parameter, left out altogether when there is none.
    if (attachment) params.push_back(*attachment);
    return h.call("vumo_mailbox_deposit", params);
  }
  // The plain case, alice to bob and signed now. With the default time sent, the id to expect is
  // item_id(1000, armored).
  Value deposit(std::string_view armored, std::uint64_t sent = 1000) {
    return deposit(hub, alice, "bob", "alice", armored, sent, mailbox_now_ms());
  }
  Value fetch(ServedHub& h, const Signer& signer, std::string_view name, std::uint64_t at) {
    return h.call("vumo_mailbox_fetch", Value::array({name, at, signer.sign(fetch_statement(name, at))}));
  }
  Value fetch_bob() { return fetch(hub, bob, "bob", mailbox_now_ms()); }
  // `count` sound items from alice held for bob, stored at `now`.
  void hold_for_bob(int count, std::uint64_t now) {
    // The items go straight to disk, which fills a mailbox without hundreds of signatures and node
    // calls. They are sent at 1, not 1000, so their ids differ from those of deposit(armored).
    for (int i = 0; i < count; ++i) {
      const std::string armored = fmt::format("held {}", i);
      write_file(folder_of("bob") / (item_id(1, armored) + ".json"), item_file(item_id(1, armored), "alice", armored, 1, now));
    }
  }
  // 64 deposits to bob at once: how many were stored and how many found the mailbox full.
  std::pair<int, int> deposit_64_at_once() {
    std::atomic<int> stored{0}, full{0};
    {
      // The threads are joined at the end of this block, so both counts are final when they are
      // read below.
      std::vector<std::jthread> senders;
      for (int i = 0; i < 64; ++i)
        senders.emplace_back([&, i] {
          const auto reply = deposit(fmt::format("parallel {}", i));
          if (reply.contains("result") && reply["result"].is_string()) ++stored;
          if (reply.contains("error") &&
              reply["error"]["message"] == "bob's mailbox here is full (256 envelopes); try again once they collect")
            ++full;
        });
    }
    return {stored.load(), full.load()};
  }
  // `ids` is what the request lists and `signed_ids` what the statement covers. They are separate
  // because the hub drops list members that are not strings before it checks the signature.
  Value ack(const Signer& signer, std::string_view name, const Value& ids, const std::vector<std::string>& signed_ids) {
    const auto at = mailbox_now_ms();
    return hub.call("vumo_mailbox_ack", Value::array({name, ids, at, signer.sign(ack_statement(name, at, signed_ids))}));
  }

  // The hub is built from the two members above it and is destroyed before them, so it never
  // outlives its folder or its node.
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub{dir.path(), node.url()};
  Signer alice, bob;
};

TEST_F(HubMailbox, ADepositIsHeldFetchedInKeyOrderAndAcknowledgedOnce) {
  vumo::test::LogCapture log;
  // The text holds one of each kind that JSON writes differently: a newline, quotes, a tab and a
  // control character are escaped, while é stays as its UTF-8 bytes.
  const std::string armored = "-----BEGIN VUMO MESSAGE-----\n\"é\"\t\x01-----END-----";
  const std::uint64_t sent = 1'700'000'000'123;
  const std::string id = item_id(sent, armored, "YXR0YWNo");

  const auto stored = deposit(hub, alice, "bob", "alice", armored, sent, mailbox_now_ms(), "YXR0YWNo");
  ASSERT_EQ(stored["result"], id) << stored.dump();
  EXPECT_EQ(log.fields_of("held a message"),
            std::vector<std::string>{fmt::format("to=bob from=alice envelope_id={}", id)});

  const fs::path file = folder_of("bob") / (id + ".json");
  const std::string on_disk = vumo::test::read_file(file);
  // The file keeps its members in the order they are written, from id to attachment, while the
  // reply to a fetch sorts them. The comparison is of text because parsing would hide that
  // difference.
  const std::string prefix = fmt::format(
      R"({{"id":"{}","from":"alice","armored":"-----BEGIN VUMO MESSAGE-----\n\"é\"\t\u0001-----END-----","sent_at_ms":{},"stored_at_ms":)",
      id, sent);
  ASSERT_TRUE(on_disk.starts_with(prefix)) << on_disk;
  EXPECT_TRUE(on_disk.ends_with(R"(,"attachment":"YXR0YWNo"})")) << on_disk;
  // The hub chose this time itself, so it is cut out between the known start and the next comma,
  // checked to be near now, and used again in the expected reply below.
  const std::string stored_at = on_disk.substr(prefix.size(), on_disk.find(',', prefix.size()) - prefix.size());
  EXPECT_NEAR(static_cast<double>(std::stoull(stored_at)), static_cast<double>(mailbox_now_ms()), 60'000.0);

  // Again, from anyone: the same id, the file untouched.
  EXPECT_EQ(deposit(hub, bob, "bob", "bob", armored, sent, mailbox_now_ms(), "YXR0YWNo")["result"], id);
  // The bytes include stored_at_ms, so sending an envelope again does not restart its retention
  // time.
  EXPECT_EQ(vumo::test::read_file(file), on_disk);

  // The reply lists each item's members in byte order of their keys.
  const auto at = mailbox_now_ms();
  // Posted by hand because call() returns a parsed value, in which the order of members in the
  // text is lost.
  const auto raw = hub.post(Value{{"id", 1},
                                  {"method", "vumo_mailbox_fetch"},
                                  {"params", Value::array({"bob", at, bob.sign(fetch_statement("bob", at))})}}
                                .dump());
  const std::string item = fmt::format(
      R"({{"armored":"-----BEGIN VUMO MESSAGE-----\n\"é\"\t\u0001-----END-----","attachment":"YXR0YWNo","from":"alice","id":"{}","sent_at_ms":{},"stored_at_ms":{}}})",
      id, sent, stored_at);
  EXPECT_EQ(raw.body, R"({"id":1,"jsonrpc":"2.0","result":[)" + item + "]}");

  // Only the string among the ids is kept, and the statement covers it alone.
  EXPECT_EQ(ack(bob, "bob", Value::array({5, id, nullptr}), {id})["result"], 1);
  EXPECT_FALSE(fs::exists(file));
  // Acknowledging an item that has already gone is no error; it just counts as none removed.
  EXPECT_EQ(ack(bob, "bob", Value::array({5, id, nullptr}), {id})["result"], 0);
  EXPECT_EQ(fetch_bob()["result"], Value::array());
}

TEST_F(HubMailbox, ParametersOfTheWrongKindAreRefusedBeforeAnyNodeCall) {
  const auto calls = node_calls();
  // A time must be a whole number that is not negative: -1, 1.5 and the string "5" each break that
  // in another way.
  for (const Value& at : {Value(-1), Value(1.5), Value("5")}) {
    const auto reply = hub.call("vumo_mailbox_deposit", Value::array({"bob", "alice", "x", 1, at, "00"}));
    EXPECT_EQ(reply["error"], Value({{"code", -32602}, {"message", "expected [to, from, armored, sent_at_ms, at_ms, signature]"}}))
        << at.dump();
  }
  EXPECT_EQ(hub.call("vumo_mailbox_fetch", Value::array({"bob", mailbox_now_ms()}))["error"]["message"],
            "expected [name, at_ms, signature]");
  EXPECT_EQ(hub.call("vumo_mailbox_ack", Value::array({"bob", "x", mailbox_now_ms(), "00"}))["error"]["message"],
            "expected [name, ids, at_ms, signature]");
  // Not one of these refusals cost a node call, so malformed requests put no load on the node.
  EXPECT_EQ(node_calls(), calls);
}

TEST_F(HubMailbox, RefusedRequestsLeaveNothingBehind) {
  Signer stranger;
  const auto now = mailbox_now_ms();
  // With the space put in front below, this makes 128 characters, as many as a signature has. A
  // check of the length alone would let it through; the space is what has to be found.
  const std::string bad_sig(127, 'a');
  // The two sides of the limit on names: at 1,024 bytes the node is asked and knows no such name,
  // at 1,025 the hub refuses without asking.
  const std::string longest(1024, 'n'), too_long(1025, 'n');
  struct Case {
    std::string what;
    // A function rather than a ready reply, so that the node's calls can be counted just before
    // the request goes out.
    std::function<Value()> call;
    std::string message;
    bool reaches_node = true;
  };
  // Where two things are wrong, the message shows which is judged first: an unregistered recipient
  // is reported although alice's signature is good. Age, the form of the signature and the length
  // of a name are judged without the node; whether a name exists and whose key signed need it.
  const std::vector<Case> cases = {
      {"11 minutes old", [&] { return deposit(hub, alice, "bob", "alice", "m", 1, now - 11 * kMailboxMinute); },
       "that request is too old (or your clock is wrong); sign a fresh one", false},
      {"11 minutes ahead", [&] { return fetch(hub, bob, "bob", now + 11 * kMailboxMinute); },
       "that request is too old (or your clock is wrong); sign a fresh one", false},
      {"127 hex digits",
       [&] { return hub.call("vumo_mailbox_deposit", Value::array({"bob", "alice", "m", 1, now, " " + bad_sig})); },
       "expected 64 hex characters, got ` " + bad_sig + "`", false},
      {"another key", [&] { return deposit(hub, stranger, "bob", "alice", "m", 1, now); },
       "the signature isn't from `alice`'s current signing key"},
      {"bob signs alice's fetch", [&] { return fetch(hub, bob, "alice", now); },
       "the signature isn't from `alice`'s current signing key"},
      {"unregistered recipient", [&] { return deposit(hub, alice, "carol", "alice", "m", 1, now); },
       "no BitName called `carol` is registered"},
      {"unregistered sender", [&] { return deposit(hub, stranger, "bob", "carol", "m", 1, now); },
       "no BitName called `carol` is registered"},
      {"no signing key", [&] { return deposit(hub, stranger, "bob", "dave", "m", 1, now); },
       "`dave` publishes no signing key, so it can't prove itself to a hub"},
      {"hash form that does not decode", [&] { return fetch(hub, bob, "hash:xyz", now); },
       "no BitName called `hash:xyz` is registered", false},
      // No name comes near a kilobyte: longer ones are refused before the node is asked.
      {"recipient as long as a name may be", [&] { return deposit(hub, alice, longest, "alice", "m", 1, now); },
       "no BitName called `" + longest + "` is registered"},
      {"recipient longer than any name", [&] { return deposit(hub, alice, too_long, "alice", "m", 1, now); },
       "no BitName called `" + too_long + "` is registered", false},
      {"sender longer than any name", [&] { return deposit(hub, alice, too_long + "!", too_long, "m", 1, now); },
       "no BitName called `" + too_long + "` is registered", false},
      {"fetch for a name longer than any", [&] { return fetch(hub, bob, too_long, now); },
       "no BitName called `" + too_long + "` is registered", false},
  };
  for (const auto& c : cases) {
    const auto calls = node_calls();
    const auto reply = c.call();
    EXPECT_EQ(reply["error"], Value({{"code", -1}, {"message", c.message}})) << c.what << ": " << reply.dump();
    // Checked both ways, so a case fails if it asks the node needlessly and also if it is refused
    // without the node having been asked.
    EXPECT_EQ(node_calls() > calls, c.reaches_node) << c.what;
    // Not even the recipient's folder may appear: a refused deposit to bob, who is registered,
    // must not create it.
    EXPECT_EQ(files_below(dir.path() / "mailbox"), std::set<std::string>{}) << c.what;
  }

  // Nine minutes either way passes; the hash form reaches the name's own folder.
  EXPECT_TRUE(deposit(hub, alice, "bob", "alice", "m", 1, now - 9 * kMailboxMinute)["result"].is_string());
  // The recipient may be given as "hash:" and the hex digest of the name. The fetch below finds
  // two items, so both forms lead to one folder.
  EXPECT_TRUE(deposit(hub, alice, "hash:" + blake3_hex("bob"), "alice", "n", 1, now + 9 * kMailboxMinute)["result"].is_string());
  EXPECT_EQ(fetch(hub, bob, "bob", now + 9 * kMailboxMinute)["result"].size(), 2u);

  // A rotated key: what the old key signs is refused from then on.
  Signer rotated;
  // The hub has already accepted alice's old key above. The refusal that follows shows that a key
  // it has seen is checked against the current record and not simply trusted from memory.
  register_name("alice", rotated.key_text());
  EXPECT_EQ(deposit(hub, alice, "bob", "alice", "late", 1, mailbox_now_ms())["error"]["message"],
            "the signature isn't from `alice`'s current signing key");
  EXPECT_TRUE(deposit(hub, rotated, "bob", "alice", "late", 1, mailbox_now_ms())["result"].is_string());
}

// A deposit's node calls: the two records together, then the verdict; once the hub knows the
// sender's key, all three in one exchange. A node that takes no batches gets them one by one,
// with the same answers.
TEST_F(HubMailbox, ADepositAsksTheNodeInOneExchangeOnceTheSenderIsKnown) {
  // The calls logged since `from`, and how many HTTP requests carried them (a batch's calls
  // share its body).
  auto calls_since = [&](std::size_t from) {
    const Value log = node_call(node.port(), "fake_requests", nullptr);
    std::vector<std::string> methods;
    // Calls sent as one batch are logged with the same body, so the number of different bodies is
    // the number of exchanges.
    std::set<std::string> bodies;
    for (std::size_t i = from; i < log.size(); ++i) {
      methods.push_back(log[i]["method"].get<std::string>());
      bodies.insert(log[i]["body"].get<std::string>());
    }
    return std::pair{methods, bodies.size()};
  };
  // One lookup each for the recipient and the sender, then the check of the signature. The calls
  // stay the same throughout the test; what changes is how many requests carry them.
  const std::vector<std::string> looked_up = {"bitname_data", "bitname_data", "verify_signature"};

  auto before = node_calls();
  ASSERT_TRUE(deposit("first")["result"].is_string());
  // Two exchanges, because verify_signature needs the sender's key, and at first that comes from
  // the lookup.
  EXPECT_EQ(calls_since(before), std::pair(looked_up, std::size_t{2}));
  before = node_calls();
  ASSERT_TRUE(deposit("second")["result"].is_string());
  // With the key known from the first deposit, the check can go out together with the lookups, so
  // three calls take one request.
  EXPECT_EQ(calls_since(before), std::pair(looked_up, std::size_t{1}));
  // A fetch, with bob's key not yet known, and then known.
  before = node_calls();
  EXPECT_EQ(fetch_bob()["result"].size(), 2u);
  // A fetch follows the same pattern with bob's own key: two exchanges the first time and one the
  // next.
  EXPECT_EQ(calls_since(before).second, 2u);
  before = node_calls();
  EXPECT_EQ(fetch_bob()["result"].size(), 2u);
  EXPECT_EQ(calls_since(before).second, 1u);

  // Another hub beside a node that refuses batches: one request a call, the same outcomes.
  ASSERT_EQ(node_call(node.port(), "fake_batches", {{"take", false}}), true);
  vumo::test::TempDir other_dir;
  // A new hub starts without any known key, and the node now refuses batches. The fourth deposit
  // takes three requests like the third, so knowing the key saves nothing here.
  ServedHub other{other_dir.path(), node.url()};
  for (const char* armored : {"third", "fourth"}) {
    before = node_calls();
    EXPECT_TRUE(deposit(other, alice, "bob", "alice", armored, 1, mailbox_now_ms())["result"].is_string()) << armored;
    EXPECT_EQ(calls_since(before), std::pair(looked_up, std::size_t{3})) << armored;
  }
  EXPECT_EQ(deposit(other, bob, "bob", "alice", "forged", 1, mailbox_now_ms())["error"]["message"],
            "the signature isn't from `alice`'s current signing key");
  EXPECT_EQ(deposit(other, alice, "carol", "alice", "m", 1, mailbox_now_ms())["error"]["message"],
            "no BitName called `carol` is registered");
  // The forged deposit and the one to carol added nothing; the two items are the third and the
  // fourth.
  EXPECT_EQ(fetch(other, bob, "bob", mailbox_now_ms())["result"].size(), 2u);
}

// A refused deposit into a folder that already holds mail leaves the folder as it was, also when
// many come at once.
TEST_F(HubMailbox, RefusalsIntoAHeldFolderLeaveItAsItWas) {
  Signer stranger;
  // The item is there beforehand because an existing folder is a case of its own: a refusal must
  // neither add to it nor remove it as if it had just been created.
  hold_for_bob(1, mailbox_now_ms());
  const std::set<std::string> before = files_below(dir.path() / "mailbox");
  ASSERT_EQ(before.size(), 2u);  // the folder and its item
  struct Case {
    std::string what;
    // The number goes into the text, so each attempt is a different envelope and none can pass as
    // a repeat of another.
    std::function<Value(int)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another key", [&](int i) { return deposit(hub, stranger, "bob", "alice", fmt::format("m{}", i), 1, mailbox_now_ms()); },
       "the signature isn't from `alice`'s current signing key"},
      {"unregistered sender", [&](int i) { return deposit(hub, stranger, "bob", "carol", fmt::format("m{}", i), 1, mailbox_now_ms()); },
       "no BitName called `carol` is registered"},
      {"no signing key", [&](int i) { return deposit(hub, stranger, "bob", "dave", fmt::format("m{}", i), 1, mailbox_now_ms()); },
       "`dave` publishes no signing key, so it can't prove itself to a hub"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(0)["error"], Value({{"code", -1}, {"message", c.message}})) << c.what;
    EXPECT_EQ(files_below(dir.path() / "mailbox"), before) << c.what;
    // Refusals at the same time can overlap in the folder, so each kind is sent once alone and
    // then 32 at once, with the same listing expected after both.
    std::atomic<int> refused{0};
    {
      std::vector<std::jthread> senders;
      for (int i = 1; i <= 32; ++i)
        senders.emplace_back([&, i] {
          if (c.call(i)["error"]["message"] == c.message) ++refused;
        });
    }
    EXPECT_EQ(refused, 32) << c.what;
    EXPECT_EQ(files_below(dir.path() / "mailbox"), before) << c.what;
  }
  // The same envelope, once signed by its sender, is held.
  const auto reply = deposit(hub, alice, "bob", "alice", "m0", 1, mailbox_now_ms());
  // The first attempt of each case used this same text with a wrong signer, so this also shows
  // that a refusal does not block the envelope later.
  EXPECT_EQ(reply["result"], item_id(1, "m0")) << reply.dump();
  EXPECT_EQ(files_below(folder_of("bob")).size(), 2u);
}

TEST(HubMailboxNode, ANodeThatCannotBeReachedIsNamedInTheRefusal) {
  vumo::test::TempDir dir;
  // A port with nobody listening makes the connection fail, so the fetch gets as far as the node
  // and no further.
  const auto port = vumo::test::unused_loopback_port();
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);
  ServedHub hub(dir.path(), url);
  Signer alice;
  const auto at = mailbox_now_ms();
  const auto reply = hub.call("vumo_mailbox_fetch", Value::array({"alice", at, alice.sign(fetch_statement("alice", at))}));
  const std::string message = reply["error"]["message"];
  EXPECT_TRUE(message.starts_with(fmt::format("cannot check the signature: cannot reach the BitNames node at http://127.0.0.1:{}", port)))
      << message;
  // A fetch that fails at the node creates no folder for the name.
  EXPECT_EQ(files_below(dir.path() / "mailbox"), std::set<std::string>{});
}

TEST(HubMailboxNode, AHubWithoutMailJudgesParametersFirst) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub(dir.path(), node.url(), {}, false);
  Signer alice;
  const auto at = mailbox_now_ms();
  // The signature is missing, and that is reported even though this hub would refuse a complete
  // request as well.
  EXPECT_EQ(hub.call("vumo_mailbox_fetch", Value::array({"alice", at}))["error"]["code"], -32602);
  const auto sig = alice.sign(fetch_statement("alice", at));
  EXPECT_EQ(hub.call("vumo_mailbox_fetch", Value::array({"alice", at, sig}))["error"],
            Value({{"code", -1}, {"message", "this hub does not hold mail"}}));
  EXPECT_EQ(hub.call("vumo_mailbox_ack", Value::array({"alice", Value::array(), at, sig}))["error"]["message"],
            "this hub does not hold mail");
  // The signature was good but was never checked: with mail off, the hub answers without the node.
  EXPECT_EQ(node_call(node.port(), "fake_requests", nullptr).size(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "mailbox"));
}

TEST_F(HubMailbox, SizeLimitCountsBytesAndIsJudgedBeforeTheNode) {
  std::string fits;
  // Each é is two bytes in UTF-8, so 131,072 of them fill the limit of 262,144 bytes. A limit that
  // counted characters would see half of that.
  for (int i = 0; i < 131'072; ++i) fits += "é";
  ASSERT_EQ(fits.size(), 262'144u);
  const auto stored = deposit(fits);
  ASSERT_TRUE(stored["result"].is_string()) << stored.dump().substr(0, 300);
  EXPECT_TRUE(fs::exists(folder_of("bob") / (stored["result"].get<std::string>() + ".json")));

  // 262,143 bytes of text and two of attachment.
  const std::string over = fits.substr(0, 262'142) + "x";
  const auto calls = node_calls();
  const auto at = mailbox_now_ms();
  const auto refused =
      hub.call("vumo_mailbox_deposit", Value::array({"bob", "alice", over, 1, at,
                                                     alice.sign(deposit_statement("bob", "alice", at, over, "xy")), "xy"}));
  EXPECT_EQ(refused["error"]["message"], "the message is too large (262145 bytes, limit 262144)");
  // The request is signed correctly, so the unchanged count shows that the size was judged first.
  EXPECT_EQ(node_calls(), calls);
  EXPECT_EQ(files_below(folder_of("bob")).size(), 1u);
}

TEST_F(HubMailbox, AFullMailboxRefusesAndParallelDepositsStopExactlyAtTheLimit) {
  const auto now = mailbox_now_ms();
  // 256 items are the most a mailbox holds, so the next deposit must be refused.
  hold_for_bob(256, now);
  EXPECT_EQ(deposit("one more")["error"]["message"],
            "bob's mailbox here is full (256 envelopes); try again once they collect");

  // Down to 240, then 64 deposits at once: exactly 16 get in.
  std::vector<std::string> names;
  // The names are collected before any file is removed, because it is not specified whether a
  // directory iterator notices files removed while it runs.
  for (const auto& e : fs::directory_iterator(folder_of("bob"))) names.push_back(e.path().string());
  for (std::size_t i = 0; i < 16; ++i) fs::remove(names[i]);
  const auto [stored, full] = deposit_64_at_once();
  // 240 held and 16 stored make 256, and the other 48 of the 64 are told it is full. If counting
  // and storing were not one step, two deposits could both take the last place.
  EXPECT_EQ(stored, 16);
  EXPECT_EQ(full, 48);
  // Anything that is not .json would be a temporary file left behind by a stored or a refused
  // deposit.
  std::size_t json = 0, other = 0;
  for (const auto& e : fs::directory_iterator(folder_of("bob"))) (e.path().extension() == ".json" ? json : other)++;
  EXPECT_EQ(json, 256u);
  EXPECT_EQ(other, 0u);
}

TEST_F(HubMailbox, OnlyFilesEndingInJsonCountTowardsTheLimit) {
  const auto now = mailbox_now_ms();
  const fs::path bob_dir = folder_of("bob");
  // One place is left. If any of the foreign files below counted as an item, the next deposit
  // would be refused.
  hold_for_bob(255, now);
  // Names that are no items, among them more long ones than one read of the folder takes in.
  std::set<std::string> foreign = {".json", "upper.JSON", "left.tmp", "near.jsonx", "json"};
  // Each name is 126 to 128 bytes long, about 38,000 bytes for all 300, so the listing has to go
  // on past its first read to count correctly.
  for (int i = 0; i < 300; ++i) foreign.insert(fmt::format("{}-{}.tmp", std::string(120, 'p'), i));
  for (const auto& name : foreign) write_file(bob_dir / name, "not mail");

  const std::string last = deposit("the 256th")["result"];
  EXPECT_EQ(last, item_id(1000, "the 256th"));
  EXPECT_EQ(deposit("one too many")["error"]["message"],
            "bob's mailbox here is full (256 envelopes); try again once they collect");
  const std::set<std::string> held = files_below(bob_dir);
  // The deposit that was stored and the one that was refused have both listed the folder by now,
  // and neither removed a file that is not its own.
  EXPECT_EQ(held.size(), 256u + foreign.size());
  for (const auto& name : foreign) EXPECT_TRUE(held.contains(name)) << name;
}

// A hub killed while it wrote a deposit leaves the item's temporary file; the next deposit into
// or fetch from that folder removes it. Other files, whatever their names, stay.
TEST_F(HubMailbox, TemporaryFilesOfUnfinishedDepositsLeaveAtTheNextDepositOrFetch) {
  // A real item id with .tmp in place of .json, which is the form the clean-up looks for.
  const std::string cut_off = item_id(7, "cut off") + ".tmp";
  // Three near misses that must stay: a name that is no id, one with 31 digits instead of 32, and
  // one of the right length made of g, which is no hex digit.
  const std::set<std::string> foreign = {"left.tmp", std::string(31, 'a') + ".tmp", std::string(32, 'g') + ".tmp"};
  for (const std::string name : {"alice", "bob"}) {
    // The text stops in the middle of a value, as an interrupted write would leave it.
    write_file(folder_of(name) / cut_off, R"({"id":")");
    for (const auto& other : foreign) write_file(folder_of(name) / other, "not mail");
  }
  // bob's folder is cleaned by a deposit and alice's by the fetch below, so each of the two ways
  // is tested on its own.
  const std::string id = deposit("after the crash")["result"];
  std::set<std::string> expected = foreign;
  expected.insert(id + ".json");
  EXPECT_EQ(files_below(folder_of("bob")), expected);
  EXPECT_EQ(fetch(hub, alice, "alice", mailbox_now_ms())["result"], Value::array());
  EXPECT_EQ(files_below(folder_of("alice")), foreign);
}

TEST_F(HubMailbox, AtTheLimitOnlySoundItemsCount) {
  const auto now = mailbox_now_ms();
  const fs::path bob_dir = folder_of("bob");
  hold_for_bob(250, now);
  std::set<std::string> stale;
  for (int i = 0; i < 3; ++i) {
    const std::string armored = fmt::format("expired {}", i);
    const std::string id = item_id(1, armored);
    // One minute past the 14 days of retention, so the item is well formed but expired.
    write_file(bob_dir / (id + ".json"), item_file(id, "alice", armored, 1, now - 14 * 86'400'000 - kMailboxMinute));
    stale.insert(id + ".json");
    write_file(bob_dir / (fmt::format("broken{}", i) + ".json"), "not mail");
    stale.insert(fmt::format("broken{}", i) + ".json");
  }
  // 256 names, 250 of them sound: the stale ones go and the deposit is stored.
  const std::string first = deposit("first in")["result"];
  // 250 sound items, 3 expired and 3 unreadable fill all 256 names. Reaching the limit makes the
  // hub look into the files; six go, and the new one makes 251.
  EXPECT_EQ(first, item_id(1000, "first in"));
  std::set<std::string> held = files_below(bob_dir);
  EXPECT_EQ(held.size(), 251u);
  for (const auto& name : stale) EXPECT_FALSE(held.contains(name)) << name;

  // An unreadable copy of the envelope itself is not counted: at 255 sound items it is written again.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(deposit(fmt::format("filler {}", i))["result"].is_string());
  const std::string again = item_id(1000, "again");
  // Four fillers have brought the sound items to 255, and this file takes the last name. Counting
  // it as an item would refuse the very envelope that is to replace it.
  write_file(bob_dir / (again + ".json"), "garbage");
  EXPECT_EQ(deposit("again")["result"], again);
  EXPECT_EQ(files_below(bob_dir).size(), 256u);
  // The number of files is the same whether or not the broken copy was replaced, so the content
  // has to be read.
  std::ifstream in(bob_dir / (again + ".json"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with(R"({"id":")" + again + R"(","from":"alice","armored":"again",)")) << text;

  // Now all 256 are sound, so looking into the files frees nothing and the refusal stands.
  EXPECT_EQ(deposit("one too many")["error"]["message"],
            "bob's mailbox here is full (256 envelopes); try again once they collect");
  EXPECT_EQ(files_below(bob_dir).size(), 256u);
}

TEST_F(HubMailbox, ParallelDepositsIntoAFolderOfStaleItemsStopExactlyAtTheLimit) {
  const auto now = mailbox_now_ms();
  const fs::path bob_dir = folder_of("bob");
  // 240 sound items, 8 expired and 8 unreadable make 256 names. All 64 deposits start at a folder
  // that looks full, and the places freed must be handed out once each.
  hold_for_bob(240, now);
  for (int i = 0; i < 8; ++i) {
    const std::string armored = fmt::format("expired {}", i);
    write_file(bob_dir / (item_id(1, armored) + ".json"),
               item_file(item_id(1, armored), "alice", armored, 1, now - 14 * 86'400'000 - kMailboxMinute));
    write_file(bob_dir / (fmt::format("broken{}", i) + ".json"), "{");
  }
  const auto [stored, full] = deposit_64_at_once();
  EXPECT_EQ(stored, 16);
  EXPECT_EQ(full, 48);
  // The counts above come from the replies; this shows that the 256 items can also be read back.
  // They are small enough to fit in one answer.
  EXPECT_EQ(fetch_bob()["result"].size(), 256u);
}

// Deposits under way together, half into one mailbox and half spread over eight, are each
// answered with their id and held whole, and nothing else is left in the folders.
TEST_F(HubMailbox, DepositsAtOnceToOneMailboxAndToManyAreEachHeldWhole) {
  std::vector<std::string> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(fmt::format("rcpt{}", i));
    // A recipient needs no signing key to be sent mail; the sender's key is the one checked.
    register_name(others.back(), std::nullopt);
  }
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::string>> held;  // recipient → id → armored
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 48; ++t)
      senders.emplace_back([&, t] {
        for (int k = 0; k < 4; ++k) {
          // Even threads write to bob, 24 × 4 = 96 envelopes. Odd ones move on by one recipient
          // with each envelope, so several threads meet in each of the other folders.
          const std::string& to = t % 2 == 0 ? std::string("bob") : others[static_cast<std::size_t>(t + k) % others.size()];
          const std::string armored = fmt::format("sender {} envelope {}", t, k);
          const auto reply = deposit(hub, alice, to, "alice", armored, 1000, mailbox_now_ms());
          // An error reply has no result, so the default null takes its place and compares unequal
          // to the id.
          if (reply.value("result", Value()) != item_id(1000, armored)) {
            ++failed;
            continue;
          }
          std::lock_guard lock(mutex);
          // Recorded only after the hub has answered with the id, so what is checked below is what
          // it has promised to hold.
          held[to][item_id(1000, armored)] = armored;
        }
      });
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(held["bob"].size(), 96u);
  for (const auto& [to, items] : held) {
    SCOPED_TRACE(to);
    std::set<std::string> expected;
    for (const auto& [id, armored] : items) {
      expected.insert(id + ".json");
      EXPECT_TRUE(vumo::test::read_file(folder_of(to) / (id + ".json"))
                      .starts_with(fmt::format(R"({{"id":"{}","from":"alice","armored":"{}",)", id, armored)));
    }
    // Equal sets, not just the expected files being present: a temporary file or an item in the
    // wrong folder fails here.
    EXPECT_EQ(files_below(folder_of(to)), expected);
  }
}

// Deposits flushing one folder at once share flushes, and each is answered by a flush that
// began after it came: one begun before its move would not cover it.
TEST(MailboxFlushes, CallsAtOnceShareFlushesEachBegunAfterItsCall) {
  using Clock = std::chrono::steady_clock;
  PendingItems pending;
  std::mutex mutex;
  std::vector<Clock::time_point> begun;
  // The start is noted before the wait. 50 ms is long enough for the other callers to arrive while
  // a flush is running, without which there would be nothing to share.
  auto slow_flush = [&] {
    {
      std::lock_guard lock(mutex);
      begun.push_back(Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::error_code();
  };
  constexpr int kCallers = 16;
  // Each thread writes its own element and the vector does not grow, so this needs no lock, unlike
  // `begun`.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls(kCallers);
  // Holds all 16 threads until the last is ready, so that their calls come close together.
  std::latch go(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        // Taken just before the call, so a flush that began earlier cannot be counted as covering
        // it.
        calls[i].first = Clock::now();
        EXPECT_FALSE(pending.flush_folder("f", slow_flush));
        calls[i].second = Clock::now();
      });
  }
  // If each call ran its own flush there would be 16. How many there are depends on timing, so the
  // test asks only for fewer.
  EXPECT_LT(begun.size(), static_cast<std::size_t>(kCallers));
  for (const auto& [came, answered] : calls)
    EXPECT_TRUE(std::any_of(begun.begin(), begun.end(), [&](Clock::time_point b) { return b >= came && b <= answered; }));
  // Other folders are flushed on their own.
  int other = 0;
  // A different key has nothing to share with the flushes of "f", so its own function runs,
  // exactly once.
  EXPECT_FALSE(pending.flush_folder("g", [&] { return ++other, std::error_code(); }));
  EXPECT_EQ(other, 1);
}

// A failed flush is the error of the calls it covered; a call that came while it ran waits for
// the next flush and takes that one's outcome.
TEST(MailboxFlushes, AFailedFlushFailsOnlyTheCallsItCovered) {
  PendingItems pending;
  std::latch second_came(1);
  std::atomic<int> flushes{0};
  auto flush = [&] {
    if (++flushes == 1) {
      // Keeps the first flush running until the second caller is about to call. The latch opens
      // just before that call is made, so the short sleep gives it time to get there.
      second_came.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the second call start waiting
      return std::make_error_code(std::errc::io_error);
    }
    return std::error_code();
  };
  std::error_code first, second;
  {
    // The wait below lets the second thread start only once this flush is running. Started
    // earlier, its call could be covered by the failing flush.
    std::jthread a([&] { first = pending.flush_folder("f", flush); });
    while (flushes.load() == 0) std::this_thread::yield();
    std::jthread b([&] {
      second_came.count_down();
      second = pending.flush_folder("f", flush);
    });
  }
  EXPECT_EQ(first, std::make_error_code(std::errc::io_error));
  EXPECT_FALSE(second) << second.message();
  // Two flushes: the one that failed for the first caller and the one that ran for the second. The
  // failure is not retried for the first.
  EXPECT_EQ(flushes.load(), 2);
}

TEST_F(HubMailbox, OneEnvelopeSentManyTimesAtOnceTakesOnePlace) {
  const auto now = mailbox_now_ms();
  // With a single place left, counting the copies separately would refuse all but one of them.
  hold_for_bob(255, now);
  // The last place goes to the first copy; every other copy finds it held and answers its id.
  const std::string id = item_id(1000, "the same");
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 64; ++i)
      senders.emplace_back([&] {
        // A refusal has no result, so it is not counted; all 64 senders must get the same id.
        if (deposit("the same")["result"] == id) ++answered;
      });
  }
  EXPECT_EQ(answered, 64);
  const auto held = files_below(folder_of("bob"));
  EXPECT_EQ(held.size(), 256u);
  EXPECT_TRUE(held.contains(id + ".json"));
  EXPECT_TRUE(vumo::test::read_file(folder_of("bob") / (id + ".json")).starts_with(R"({"id":")" + id + R"(","from":"alice","armored":"the same",)"));
  // The 64 copies used up just the one place, and the mailbox is now full for anything else.
  EXPECT_EQ(deposit("one too many")["error"]["message"],
            "bob's mailbox here is full (256 envelopes); try again once they collect");
}

TEST_F(HubMailbox, ExpiredAndUnreadableItemsLeaveAtTheNextFetch) {
  vumo::test::LogCapture log;
  const auto now = mailbox_now_ms();
  const fs::path bob_dir = folder_of("bob");
  const std::string fresh = item_id(1, "fresh"), old = item_id(1, "old");
  // One item is a minute inside the 14 days and the next a minute beyond, so the limit between
  // them is tested closely.
  write_file(bob_dir / (fresh + ".json"), item_file(fresh, "alice", "fresh", 1, now - 14 * 86'400'000 + kMailboxMinute));
  write_file(bob_dir / (old + ".json"), item_file(old, "alice", "old", 1, now - 14 * 86'400'000 - kMailboxMinute));
  // Valid JSON, but without stored_at_ms, so there is no telling when it expires; it counts as
  // unreadable.
  write_file(bob_dir / "broken.json", R"({"id":"x","from":"a","armored":"b","sent_at_ms":1})");
  // A complete item with a second value behind it. A reader that stopped after the first value
  // would accept it.
  write_file(bob_dir / "twice.json", item_file(fresh, "a", "b", 1, now) + " {}");
  write_file(bob_dir / "upper.JSON", "not mail");
  write_file(bob_dir / "left.tmp", "not mail");

  const auto items = fetch_bob()["result"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["id"], fresh);
  EXPECT_EQ(files_below(bob_dir), (std::set<std::string>{fresh + ".json", "upper.JSON", "left.tmp"}));
  // The warning is for the two unreadable files. The expired item is removed as well, but without
  // this message.
  const auto warned = log.fields_of("removing an unreadable envelope");
  EXPECT_EQ(warned.size(), 2u);
  for (const auto& w : warned) EXPECT_TRUE(w.starts_with("path=\"" + bob_dir.string() + "/")) << w;
  for (const auto& r : log.records())
    if (r.message == "removing an unreadable envelope") {
      EXPECT_EQ(r.target, "vumo_hub::mailbox");
      EXPECT_EQ(r.level, core::LogLevel::Warn);
    }

  // Depositing an envelope whose held copy is unreadable writes it again.
  const std::string again = item_id(1000, "again");
  write_file(bob_dir / (again + ".json"), "garbage");
  EXPECT_EQ(deposit("again")["result"], again);
  // The unreadable file was replaced under the same name, so the deposit is neither answered as
  // already held nor stored twice.
  EXPECT_EQ(files_below(bob_dir), (std::set<std::string>{fresh + ".json", again + ".json", "upper.JSON", "left.tmp"}));
  EXPECT_EQ(fetch_bob()["result"].size(), 2u);
}

TEST(HubMailboxRetention, RetentionZeroKeepsEverything) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  // The last argument sets retention_days to 0, which means no limit; taken as a span of zero days
  // it would expire each item at once.
  ServedHub hub(dir.path(), node.url(), {}, true, 0);
  Signer bob;
  ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", "bob"}, {"record", {{"signing_pubkey", bob.key_text()}}}}).is_string());
  const std::string id = item_id(1, "ancient");
  // Stored five milliseconds after the start of 1970, so any limit in days would have removed it.
  write_file(dir.path() / "mailbox" / blake3_hex("bob") / (id + ".json"), item_file(id, "alice", "ancient", 1, 5));
  const auto at = mailbox_now_ms();
  const auto items = hub.call("vumo_mailbox_fetch", Value::array({"bob", at, bob.sign(fetch_statement("bob", at))}));
  ASSERT_EQ(items["result"].size(), 1u) << items.dump();
  EXPECT_EQ(items["result"][0]["stored_at_ms"], 5);
}

TEST_F(HubMailbox, AFullMailboxDrainsOverSeveralFetches) {
  const std::string big(262'144, 'q');
  const auto now = mailbox_now_ms();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // The number replaces the first six characters, so all texts have the full 262,144 bytes and
    // still get different ids.
    const std::string armored = fmt::format("{:06}", i) + big.substr(6);
    const std::string id = item_id(1, armored);
    ids.push_back(id);
    // The storing times rise with i, while the files' names are ids that follow no such order. The
    // fetch must therefore sort by time for the check below to hold.
    write_file(folder_of("bob") / (id + ".json"), item_file(id, "alice", armored, 1, now - 1000 + i));
  }
  auto first = fetch_bob()["result"];
  // The oldest first: 64 × 262,144 bytes of text alone are 16 MiB, so with its keys and numbers
  // the 64th item no longer fits.
  ASSERT_EQ(first.size(), 63u);
  std::vector<std::string> got;
  for (const auto& item : first) got.push_back(item["id"]);
  EXPECT_EQ(got, std::vector<std::string>(ids.begin(), ids.begin() + 63));
  // A fetch leaves the items in place. Without this acknowledgement the next one would return the
  // same 63 again.
  EXPECT_EQ(ack(bob, "bob", Value(got), got)["result"], 63);
  auto rest = fetch_bob()["result"];
  ASSERT_EQ(rest.size(), 37u);
  // Of 100 items 37 are left, and the oldest of them is the 64th, the one that did not fit before.
  EXPECT_EQ(rest[0]["id"], ids[63]);
}

// An answer is measured as written: control characters take six bytes each, so fewer items
// fit, and the answer never grows past 16 MiB.
TEST_F(HubMailbox, AFetchAnswerIsBoundedByTheBytesItWrites) {
  const auto now = mailbox_now_ms();
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string armored = fmt::format("{:06}", i) + std::string(262'144 - 6, '\x01');
    const std::string id = item_id(1, armored);
    ids.push_back(id);
    core::Doc item{{"id", id}, {"from", "alice"}, {"armored", armored}, {"sent_at_ms", 1}, {"stored_at_ms", now - 1000 + i}};
    write_file(folder_of("bob") / (id + ".json"), item.dump());
  }
  const auto at = mailbox_now_ms();
  const auto raw = hub.post(
      Value{{"id", 1}, {"method", "vumo_mailbox_fetch"}, {"params", Value::array({"bob", at, bob.sign(fetch_statement("bob", at))})}}
          .dump());
  ASSERT_EQ(raw.status, 200);
  // The limit is on the list of items; the 64 bytes leave room for the id and the other members
  // around it.
  EXPECT_LE(raw.body.size(), 16'777'216u + 64);
  const auto items = Value::parse(raw.body)["result"];
  // Each item writes 6 × 262,138 + 6 bytes of text and about a hundred more: ten fit.
  ASSERT_EQ(items.size(), 10u);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["id"], ids[i]);
}

TEST_F(HubMailbox, ItemsOutsideTheNameFolderAreNeverTouched) {
  const std::string id = deposit("kept")["result"];
  const fs::path bob_dir = folder_of("bob");
  // With "../" in front this gives 32 characters, the length of an id, so a check of the length
  // alone would accept it.
  const std::string hex29(29, 'a');
  // This file lies exactly where "../" and the 29 letters would lead from bob's folder, so
  // following the path would delete it and show in the listing.
  write_file(dir.path() / "mailbox" / (hex29 + ".json"), "decoy");
  // This file and the next do exist under the names asked for, so they stay only if ids of 31 and
  // 33 characters are refused.
  write_file(bob_dir / (std::string(31, 'b') + ".json"), "short");
  write_file(bob_dir / (std::string(33, 'c') + ".json"), "long");
  const auto before = files_below(dir.path());
  // The forms with a slash, a backslash or a g all have 32 characters, so each fails for a
  // character that is no hex digit.
  const std::vector<std::string> bad = {"../" + hex29, std::string(31, 'b'), std::string(33, 'c'),
                                        id.substr(0, 31) + "/", "..\\" + hex29, id.substr(0, 31) + "g"};
  // The signature is good and covers all these ids, so the request itself is accepted and simply
  // removes nothing.
  EXPECT_EQ(ack(bob, "bob", Value(bad), bad)["result"], 0);
  EXPECT_EQ(files_below(dir.path()), before);
}

TEST_F(HubMailbox, AFetcherThatDoesNotReadIsClosedAtTheWriteTimeOut) {
  // A second hub with a short time limit, in a subfolder of its own. It asks the same node, so
  // bob's registered key is good here too.
  ServedHub quick(dir.path() / "quick", node.url(), with_request_time(1s));
  const std::string big(262'144, 'z');
  // 64 items of 256 KiB make an answer near its 16 MiB limit, much more than the sockets take in
  // while nobody reads.
  for (int i = 0; i < 64; ++i) {
    const std::string armored = fmt::format("{:04}", i) + big.substr(4);
    const std::string id = item_id(1, armored);
    write_file(dir.path() / "quick" / "mailbox" / blake3_hex("bob") / (id + ".json"), item_file(id, "a", armored, 1, mailbox_now_ms()));
  }
  LoopbackClient client(quick.port());
  const auto at = mailbox_now_ms();
  ASSERT_TRUE(client.send(http_request(
      "POST", "/",
      Value{{"id", 1}, {"method", "vumo_mailbox_fetch"}, {"params", Value::array({"bob", at, bob.sign(fetch_statement("bob", at))})}}
          .dump())));
  // The client reads nothing for three times the limit of one second, so the hub has to give up in
  // the middle of writing.
  std::this_thread::sleep_for(3s);
  const auto r = client.response(5s);
  // Status 0 means that no whole answer arrived: what was already in the buffers can still be
  // read, but the connection ends before the stated length.
  EXPECT_EQ(r.status, 0) << "a 16 MiB answer cannot have waited whole in the socket buffers";
}

}  // namespace
}  // namespace vumo::hub::test
