// Name resolution over HTTP: vumo-hub with the fake node and names' own servers on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "hub_program.hpp"
#include "name_servers.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/hub/names.hpp"

namespace vumo::hub::test {
namespace {

using core::Value;

// The outcome of a failed connection is compared by this start alone, so the detail inside the
// parentheses may differ from run to run.
constexpr std::string_view kUnreachablePrefix = "unreachable (";

// A running vumo-hub on its own folder.
class RunningHub {
 public:
  // Port 0 lets the system pick a free port, and the hub reports its choice through the port file,
  // which wait_for_port polls for up to 15 seconds. The constructor therefore returns with a hub
  // that can be asked at once, or with port_ at 0 and a recorded failure.
  RunningHub(const std::string& node_url, bool allow_private) {
    std::vector<std::string> args{"--data",        (dir_.path() / "hub").string(), "--node", node_url,
                                  "--listen",      "127.0.0.1:0",                  "--port-file",
                                  (dir_.path() / "port").string()};
    if (allow_private) args.push_back("--allow-private");
    program_.emplace(std::move(args), dir_.path() / "err");
    port_ = wait_for_port(dir_.path() / "port").value_or(0);
    // EXPECT is needed here because the ASSERT macros return from the enclosing function, which a
    // constructor doesn't allow. The hub's stderr is added to the failure, as it is the place
    // where a refused start would explain itself.
    EXPECT_NE(port_, 0) << vumo::test::read_file(dir_.path() / "err");
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Opens a new connection for each request, so no answer depends on what an earlier one left
  // behind. The path goes out as given: callers must percent-encode it themselves.
  Response get(std::string_view path) {
    LoopbackClient c(port_);
    c.send(http_request("GET", path, {}, {}));
    return c.response(30s);
  }
  // The body of a 200 answer to GET /v1/names/{name}.
  Value name(std::string_view name) {
    const Response r = get(fmt::format("/v1/names/{}", name));
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing with exceptions off turns a malformed body into a discarded value, so the caller's
    // comparison fails instead of the test ending in a parse error.
    return Value::parse(r.body, nullptr, false);
  }
  Value call(std::string_view method, const Value& params) { return node_call(port_, method, params); }
  std::string log() const { return vumo::test::read_file(dir_.path() / "err"); }

 private:
  vumo::test::TempDir dir_;
  std::optional<HubProgram> program_;
  std::uint16_t port_ = 0;
};

// Gives each test a fresh fake node and a hub that may contact private addresses, which it must,
// since the names' servers listen on loopback. A test registers records at the node with name(),
// may put documents into the hub with host(), then asks the hub and checks both the answer and
// what the name's server was asked. node has to stay declared before hub, whose construction needs
// its URL.
class NameRoutes : public ::testing::Test {
 protected:
  // Goes to the node directly, past the hub, so a record can hold a commitment that no document
  // backs. A failed ASSERT leaves this helper but not the test that called it.
  void name(const std::string& name, Value record) {
    ASSERT_TRUE(node_call(node.port(), "fake_name", {{"name", name}, {"record", std::move(record)}}).is_string());
  }
  // Publishes the document at the hub for `name`, whose key is `signer`'s.
  void host(const std::string& name, const Signer& signer, const Value& document) {
    const std::string hex = commitment_hex(document);
    const core::Hash32 c = *core::parse_hash_hex(hex);
    const Value answer = hub.call("vumo_publish", Value::array({name, document, "0x" + signer.sign(
                                                                    core::resolver_publish_statement(name, c))}));
    ASSERT_EQ(answer, Value(hex));
  }

  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  RunningHub hub{node.url(), true};
};

// Builds the placeholder that the hub replaces with the document it names. With
// link_to({"song":"la"}) under "extra", a resolved answer shows {"extra":{"song":"la"}}.
Value link_to(const Value& document) { return Value{{"$commit", {{"hash", commitment_hex(document)}}}}; }

TEST_F(NameRoutes, ANameWithoutCommitmentIsAnsweredWithoutAnyLookup) {
  NameServer server(NameServer::documents({}));
  name("plain", {{"socket_addr_v4", server.addr()}, {"signing_pubkey", "sk"}, {"encryption_pubkey", "ek"}});
  // The encoded spaces are decoded and trimmed before the lookup: the answer below carries
  // "plain", and its hash is taken over those five letters without the spaces.
  const Response r = hub.get("/v1/names/%20plain%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  // Members in struct order, compact.
  EXPECT_EQ(r.body, fmt::format("{{\"name\":\"plain\",\"hash\":\"{}\",\"seq_id\":\"1\",\"commitment\":null,"
                                "\"socket_addr\":\"{}\",\"signing_key\":\"sk\",\"encryption_key\":\"ek\","
                                "\"status\":{{\"status\":\"none\"}},\"document\":null}}",
                                core::hex_encode_32(core::blake3_hash("plain")), server.addr()));
  // The record does publish this server's address, so an empty list shows that the missing
  // commitment stopped the lookup, not the lack of somewhere to ask.
  EXPECT_TRUE(server.asked().empty());
}

TEST_F(NameRoutes, AHostedDocumentIsTakenFromTheHubWithoutAFetch) {
  Signer owner;
  // This server holds no documents but is still listed in the record. If the hub preferred a fetch
  // to its own copy, the request would show up in asked().
  NameServer server(NameServer::documents({}));
  const Value document{{"bio", "hosted here"}};
  name("hosted", {{"signing_pubkey", owner.key_text()}, {"commitment", commitment_hex(document)},
                  {"socket_addr_v4", server.addr()}});
  host("hosted", owner, document);
  const Value answer = hub.name("hosted");
  EXPECT_EQ(answer["status"], Value::parse(R"({"status":"verified","source":{"kind":"resolver","url":"this resolver"}})"));
  EXPECT_EQ(answer["document"], document);
  EXPECT_TRUE(server.asked().empty());
}

// The record has no signing key, so nothing could be published for this name; a fetched document
// is accepted on its hash alone. The first lookup costs three requests and the second one, which
// brings the running total to four.
TEST_F(NameRoutes, AFetchedDocumentIsHeldAsFetchedAndUsedNextTime) {
  const Value linked{{"song", "la"}};
  const Value document{{"bio", "fetched"}, {"extra", link_to(linked)}};
  // This is what the server gives for [null], its own profile. It doesn't hash to the commitment,
  // which forces the hub on to the second question.
  const Value other{{"bio", "the server's own"}};
  const std::string hex = commitment_hex(document);
  NameServer server(NameServer::documents({document, linked}, other));
  name("fetched", {{"commitment", hex}, {"socket_addr_v4", server.addr()}});

  const Value first = hub.name("fetched");
  EXPECT_EQ(first["status"], (Value{{"status", "verified"}, {"source", {{"kind", "name_server"}, {"addr", server.addr()}}}}));
  EXPECT_EQ(first["document"], (Value{{"bio", "fetched"}, {"extra", linked}}));
  // [null] first (a mismatch), then the commitment, then the link.
  ASSERT_EQ(server.asked().size(), 3u);
  EXPECT_EQ(server.asked()[0], Value::parse("[null]"));
  EXPECT_EQ(server.asked()[1], Value::array({hex}));

  const Value second = hub.name("fetched");
  // The source changes from name_server to resolver because the root document now comes from the
  // hub's own map. Linked documents aren't put there, so the song has to be fetched again.
  EXPECT_EQ(second["status"], Value::parse(R"({"status":"verified","source":{"kind":"resolver","url":"this resolver"}})"));
  EXPECT_EQ(second["document"], first["document"]);
  // Only the linked data was fetched again.
  ASSERT_EQ(server.asked().size(), 4u);
  EXPECT_EQ(server.asked()[3], Value::array({commitment_hex(linked)}));

  // Served as fetched, links and all: the bytes hash to the key they are served under.
  const Response held = hub.get("/v1/commitments/" + hex);
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(core::hex_encode_32(core::blake3_hash(held.body)), hex);
  EXPECT_EQ(Value::parse(held.body), document);
}

// An unusable document is not an HTTP error: the lookup still answers 200, with status
// "unverified", a null document and one attempts entry for the source that was tried.
TEST_F(NameRoutes, FailedFetchesAreReportedInTheAnswer) {
  CountingListener closing;
  const Value document{{"bio", "wanted"}};
  NameServer wrong(NameServer::documents({}, Value{{"bio", "something else"}}));
  // Answers any request with a document that is not the one committed to.
  NameServer liar([](const Value& id, const Value&) { return rpc_reply(id, Value{{"bio", "lies"}}); });
  name("gone", {{"commitment", commitment_hex(document)}, {"socket_addr_v4", closing.addr()}});
  name("liar", {{"commitment", commitment_hex(document)}, {"socket_addr_v4", liar.addr()}});
  name("addressless", {{"commitment", commitment_hex(document)}});

  const Value gone = hub.name("gone");
  ASSERT_EQ(gone["status"]["status"], "unverified");
  // The size is asserted before the element is read, because operator[] on a const array doesn't
  // check its index.
  ASSERT_EQ(gone["status"]["attempts"].size(), 1u);
  EXPECT_EQ(gone["status"]["attempts"][0]["source"], (Value{{"kind", "name_server"}, {"addr", closing.addr()}}));
  EXPECT_TRUE(gone["status"]["attempts"][0]["outcome"].get<std::string>().starts_with(kUnreachablePrefix))
      << gone["status"];
  EXPECT_EQ(gone["document"], nullptr);
  EXPECT_EQ(closing.connections(), 1);  // not asked again with the commitment

  const Value lied = hub.name("liar");
  EXPECT_EQ(lied["status"], (Value{{"status", "unverified"},
                                   {"attempts", Value::array({{{"source", {{"kind", "name_server"}, {"addr", liar.addr()}}},
                                                               {"outcome", "sent data that doesn't match the name's on-chain commitment"}}})}}));
  // A wrong document for [null] doesn't end the attempt as a dead connection does. The hub asks
  // again with the commitment and gets the same reply, so two requests end up as one attempts
  // entry.
  EXPECT_EQ(liar.asked().size(), 2u);

  // Having no address still counts as an attempt, with "none" in place of the address, so a client
  // can read the reason in the same spot as for other failures.
  const Value addressless = hub.name("addressless");
  EXPECT_EQ(addressless["status"]["attempts"],
            Value::parse(R"([{"source":{"kind":"name_server","addr":"none"},"outcome":"the name publishes no address to fetch its data from"}])"));
}

TEST_F(NameRoutes, NamesThatCannotBeLookedUpAreHttpFailures) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A name the node doesn't know gives 404, while text that can't be a name gives 502. Trimming
  // comes before the check for control characters: the tab in "%20nobody%09" is dropped from the
  // end and the name is looked up, whereas the %01 inside "a%01b" is refused.
  const std::vector<Case> cases{
      {"/v1/names/nobody", 404, R"({"error":"no BitName called `nobody` is registered"})"},
      {"/v1/names/%20nobody%09", 404, R"({"error":"no BitName called `nobody` is registered"})"},
      {"/v1/names/nobody/pay", 404, R"({"error":"no BitName called `nobody` is registered"})"},
      {"/v1/names/%20", 502, R"({"error":"Enter a BitName."})"},
      {"/v1/names/a%01b", 502, R"({"error":"A BitName cannot contain control characters."})"},
  };
  for (const auto& c : cases) {
    const Response r = hub.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  // Only GET and HEAD, and only one segment before an optional "/pay".
  LoopbackClient post(hub.port());
  post.send(http_request("POST", "/v1/names/nobody", "{}"));
  const Response refused = post.response();
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(header_of(refused, "Allow"), "GET,HEAD");
  EXPECT_EQ(hub.get("/v1/names/a/b").status, 404);
  // An empty segment matches no route and gives 404, unlike "%20" above, which reaches the name
  // check and gives 502.
  EXPECT_EQ(hub.get("/v1/names//pay").status, 404);

  // A hub whose node doesn't answer still starts and writes its port file. The failure appears
  // when a name is looked up, as 502, so it can't be mistaken for an unregistered name.
  RunningHub orphan("http://127.0.0.1:" + std::to_string(vumo::test::unused_loopback_port()) + "/", true);
  const Response r = orphan.get("/v1/names/alice");
  EXPECT_EQ(r.status, 502);
  const Value body = Value::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body["error"].is_string()) << r.body;
  EXPECT_NE(body["error"].get<std::string>().find("cannot reach the BitNames node"), std::string::npos) << r.body;
}

TEST_F(NameRoutes, LinkedDataIsBoundedInCountAndDepth) {
  Signer owner;
  NameServer server(NameServer::documents({}));
  // Seventeen links: a held document costs no lookup, so sixteen are followed.
  std::vector<Value> targets;
  Value many = Value::object();
  // The two-digit keys make alphabetical order equal to numerical order, since "l02" sorts before
  // "l10". That is what makes l16 the link left over once sixteen have been followed.
  for (int i = 0; i < 17; ++i) {
    targets.push_back(Value{{"n", i}});
    many[fmt::format("l{:02}", i)] = link_to(targets.back());
  }
  // Four levels: the fourth is not followed.
  const Value d4{{"level", 4}};
  const Value d3{{"level", 3}, {"next", link_to(d4)}};
  const Value d2{{"level", 2}, {"next", link_to(d3)}};
  const Value d1{{"level", 1}, {"next", link_to(d2)}};
  const Value deep{{"next", link_to(d1)}};
  targets.insert(targets.end(), {d1, d2, d3, d4});
  NameServer links(NameServer::documents(targets));
  name("many", {{"signing_pubkey", owner.key_text()}, {"commitment", commitment_hex(many)}, {"socket_addr_v4", links.addr()}});
  name("deep", {{"signing_pubkey", owner.key_text()}, {"commitment", commitment_hex(deep)}, {"socket_addr_v4", links.addr()}});
  host("many", owner, many);
  host("deep", owner, deep);

  const Value got = hub.name("many")["document"];
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[fmt::format("l{:02}", i)], targets[static_cast<std::size_t>(i)]) << i;
  // Reaching the limit spoils just the link concerned: its place takes an $error object, and the
  // sixteen links resolved before it keep their data.
  EXPECT_EQ(got["l16"], (Value{{"$error", "too many lookups for one profile"}}));

  const Value nested = hub.name("deep")["document"];
  // Three steps lead from the root through d1 and d2 to d3, whose level is 3. Its own link to d4
  // would be the fourth step and becomes an error object, although the server has d4.
  EXPECT_EQ(nested["next"]["next"]["next"]["level"], 3);
  EXPECT_EQ(nested["next"]["next"]["next"]["next"], (Value{{"$error", "linked data is nested too deeply"}}));
  // Held documents are kept as published, whatever their links gave.
  EXPECT_EQ(Value::parse(hub.get("/v1/commitments/" + commitment_hex(deep)).body), deep);
}

TEST_F(NameRoutes, PayAnswersTheVerifiedPaymentMap) {
  Signer owner;
  const Value document{{"pay", {{"eth", "0xabc"}, {"btc", "bc1q"}}}, {"bio", "pays"}};
  name("alice", {{"signing_pubkey", owner.key_text()}, {"encryption_pubkey", "ek-alice"},
                 {"commitment", commitment_hex(document)}});
  host("alice", owner, document);
  // Bob's commitment is to a document with a payment entry, but he hosts nothing and publishes no
  // address. The hub can't verify it, so his answer has an empty pay map with verified false,
  // while the key from his record is still given.
  name("bob", {{"encryption_pubkey", "ek-bob"}, {"commitment", commitment_hex(Value{{"pay", {{"btc", "x"}}}})}});
  name("carol", Value::object());

  const Response alice = hub.get("/v1/names/alice/pay");
  ASSERT_EQ(alice.status, 200);
  EXPECT_EQ(header_of(alice, "Content-Type"), "application/json");
  // Members come out in alphabetical order here, unlike the struct order of the plain name route:
  // "btc" precedes "eth" although the document was written the other way round.
  EXPECT_EQ(alice.body, R"({"encryption_key":"ek-alice","name":"alice","pay":{"btc":"bc1q","eth":"0xabc"},"verified":true})");
  EXPECT_EQ(hub.get("/v1/names/bob/pay").body, R"({"encryption_key":"ek-bob","name":"bob","pay":{},"verified":false})");
  EXPECT_EQ(hub.get("/v1/names/carol/pay").body, R"({"encryption_key":null,"name":"carol","pay":{},"verified":false})");
}

TEST(NameRoutesLocalNetwork, LocalAddressesAreNotFollowedUnlessAllowed) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  const Value document{{"bio", "local"}};
  CountingListener local;
  ASSERT_TRUE(node_call(node.port(), "fake_name",
                        {{"name", "lan"}, {"record", {{"commitment", commitment_hex(document)}, {"socket_addr_v4", local.addr()}}}})
                  .is_string());
  {
    RunningHub strict(node.url(), false);
    const Value answer = strict.name("lan");
    EXPECT_EQ(answer["status"]["attempts"],
              (Value::array({{{"source", {{"kind", "name_server"}, {"addr", local.addr()}}},
                              {"outcome", "points to a local-network address, which Vumo doesn't follow by default"}}})));
    // A connection made in the background could be counted slightly late, so the test waits before
    // it reads zero.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(local.connections(), 0);
  }

  // Allowed, but a redirect is never followed: the secret behind it stays out of every answer.
  constexpr std::string_view kMarker = "secret-marker-7f3a";
  // This document hashes to the commitment of "moved". A hub that followed the redirect would
  // therefore accept it and show it, so the marker's absence can't be put down to a mismatch.
  NameServer secret([&](const Value& id, const Value&) { return rpc_reply(id, Value{{"bio", std::string(kMarker)}}); });
  NameServer redirecting([&](const Value&, const Value&) {
    HttpResponse r = HttpResponse::text(302, "text/plain", "moved");
    r.set("Location", "http://" + secret.addr() + "/");
    return r;
  });
  ASSERT_TRUE(node_call(node.port(), "fake_name",
                        {{"name", "moved"},
                         {"record", {{"commitment", commitment_hex(Value{{"bio", kMarker}})}, {"socket_addr_v4", redirecting.addr()}}}})
                  .is_string());
  RunningHub open(node.url(), true);
  const Response r = open.get("/v1/names/moved");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(kMarker), std::string::npos) << r.body;
  EXPECT_EQ(open.get("/v1/names/moved/pay").body.find(kMarker), std::string::npos);
  // A 302 counts as a reply, so the hub still goes on to its second question. Nothing was verified
  // and so nothing is held, which is why the pay request repeats both.
  EXPECT_EQ(redirecting.asked().size(), 4u);  // [null] and [commitment], twice
  EXPECT_TRUE(secret.asked().empty());
  EXPECT_EQ(Value::parse(r.body)["status"]["status"], "unverified");
}

// The map's ceiling and its never-replace rule, on a store opened in this process.
TEST(NameCache, ResolutionsFillTheMapUpToItsCeilingAndNeverReplace) {
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  HubConfig config;
  config.node_url = node.url();
  config.data_dir = dir.path();
  config.allow_private = true;
  auto opened = open_hub_store(config);
  ASSERT_TRUE(opened) << opened.error();
  // The reference points into what opened owns, so opened must live as long as store is used.
  HubStore& store = **opened;

  const Value first{{"bio", "first"}}, second{{"bio", "second"}}, third{{"bio", "third"}};
  NameServer server(NameServer::documents({first, second, third}));
  for (const auto& [n, d] : {std::pair{"first", first}, std::pair{"second", second}, std::pair{"third", third}})
    ASSERT_TRUE(node_call(node.port(), "fake_name",
                          {{"name", n}, {"record", {{"commitment", commitment_hex(d)}, {"socket_addr_v4", server.addr()}}}})
                    .is_string());

  // A held entry whose key is `third`'s commitment but whose document is not: used by nobody,
  // replaced by nobody.
  const Value stale{{"bio", "stale"}};
  store.documents.by_commitment.emplace(commitment_hex(third), stale);
  auto r3 = resolve_name_cached(store, "third");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status.source->kind, core::ProfileSource::Kind::NameServer);
  EXPECT_EQ(r3->document, third);
  // Resolving "third" found the held entry unfit, fetched the right document and returned it, yet
  // left the map as it was. An insert that overwrites would fail here.
  EXPECT_EQ(store.documents.by_commitment.at(commitment_hex(third)), stale);

  // The map starts with just the stale entry, so filler1 to filler49998 are added and the size
  // becomes 49,999, one short of the ceiling.
  for (std::size_t i = store.documents.by_commitment.size(); i < kMaxHeldDocuments - 1; ++i)
    store.documents.by_commitment.emplace(fmt::format("filler{}", i), Value::object());
  ASSERT_EQ(store.documents.by_commitment.size(), 49'999u);

  auto r1 = resolve_name_cached(store, "first");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->document, first);
  EXPECT_EQ(store.documents.by_commitment.size(), 50'000u);
  EXPECT_EQ(store.documents.by_commitment.at(commitment_hex(first)), first);

  auto r2 = resolve_name_cached(store, "second");
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->status.is_verified());
  EXPECT_EQ(r2->document, second);
  EXPECT_EQ(store.documents.by_commitment.size(), 50'000u);
  // A full map costs only the reuse: "second" was fetched, verified and returned as usual, but it
  // isn't kept and no older entry makes way for it.
  EXPECT_FALSE(store.documents.by_commitment.contains(commitment_hex(second)));
}

}  // namespace
}  // namespace vumo::hub::test
