// Publishing profiles through vumo-headless: at the fake's hosted resolver and self-hosted, the
// calls made in order, the commitment, the size limit, the refusals, and the two other profile
// commands (settings, receiving address).

#include <string>
#include <vector>

#include "profile_fixture.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;

// Drives the publish command, the profile settings and the receive address through a headless
// process whose node, resolver and wallets are all played by one fake. A typical test registers a
// name at the fake, starts the program with a profiles section, issues a command, and then checks
// both the reply and the node calls logged since the start. The log position kept by the fixture
// separates those calls from the setup, so tests that loop over cases move it forward before each
// command. Stored jobs and settings are checked by reading the files on disk.
class ProfilePublish : public ProfileCommands {};

TEST_F(ProfilePublish, HostedSignsStoresAndCommitsAndAnotherWalletVerifiesIt) {
  // The key is made before start(), which records the log position, so this call does not appear
  // in the sequence compared below.
  const std::string key = new_key();
  name("dave", {{"signing_pubkey", key}});
  start({{"resolver_url", resolver_url()}, {"allow_private", false}});
  const Value document{{"bio", "hi"}, {"display_name", "Dave"}};

  // The blanks around the name must be trimmed, and a null hosting selects the resolver from the
  // settings.
  const Reply r = call("publish_profile", {{"name", " dave "}, {"document", document}, {"hosting", nullptr}});
  ASSERT_TRUE(r.ok) << r.value;
  // The fake works out the commitment for the same document, giving an expected value that does
  // not come from the program under test.
  const std::string commitment = control("fake_doc", {{"document", document}}).get<std::string>();
  EXPECT_EQ(r.value["name"], "dave");
  EXPECT_EQ(r.value["commitment"], commitment);
  EXPECT_EQ(r.value["socket_addr"], fake_addr());  // the resolver's lookup address, not its URL
  EXPECT_EQ(r.value["stage"], "pending");

  // The order matters: the statement is signed before the resolver is contacted, and the
  // transaction is signed and submitted only after the resolver has been given the document. A
  // failure at the resolver thus leaves nothing submitted.
  const std::vector<std::string> expected = {"bitname_data",      "bitname_data",     "sign_arbitrary_msg",
                                             "vumo_resolver_info", "vumo_publish",     "get_wallet_utxos",
                                             "sign_transaction",   "submit_transaction"};
  std::vector<std::string> got = methods();
  // Calls after the eighth are cut off, so later activity does not disturb the comparison. A
  // shorter list is not padded and still fails.
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected);
  // The signed text ties the name to the commitment, so a change to its wording, line breaks or
  // order breaks this check.
  const std::string statement = "vumo-resolver publish v1\nname: dave\ncommitment: " + commitment;
  EXPECT_EQ(params_of("sign_arbitrary_msg").at(0), Value::array({key, statement}));
  // The resolver is a client of its own: its calls are 1 and 2.
  for (const auto& c : calls()) {
    if (c[0] == "vumo_resolver_info") {
      EXPECT_EQ(c[2], 1);
    } else if (c[0] == "vumo_publish") {
      EXPECT_EQ(c[2], 2);
    }
  }
  EXPECT_EQ(params_of("vumo_publish").at(0)[0], "dave");
  EXPECT_EQ(params_of("vumo_publish").at(0)[1], document);
  const Value tx = params_of("sign_transaction").at(0)[0];
  const std::string tx_text = tx.dump();
  // The address returned to the caller must also be inside the transaction, since that is what
  // other wallets will read.
  EXPECT_NE(tx_text.find(fake_addr()), std::string::npos) << tx_text;

  control("fake_mine", Value::array());
  // Another wallet, another installation, reading from the same resolver.
  start({{"resolver_url", resolver_url()}, {"allow_private", false}}, "/other", true);
  // The second installation has its own folder and wallet path, so it can't answer from files the
  // publisher left behind.
  const Reply seen = call("resolve_profile", {{"name", "dave"}});
  ASSERT_TRUE(seen.ok) << seen.value;
  EXPECT_EQ(seen.value["status"], (Value{{"status", "verified"}, {"source", {{"kind", "resolver"}, {"url", resolver_url()}}}}));
  EXPECT_EQ(seen.value["document"], document);
  EXPECT_EQ(seen.value["commitment"], commitment);

  // The resolver now hands out something else: nothing verifies, and the name's own address
  // (the fake, on loopback) is not followed.
  script({{"method", "bitname_commit"}, {"result", {{"bio", "changed"}}}});
  const Reply changed = call("resolve_profile", {{"name", "dave"}});
  ASSERT_TRUE(changed.ok) << changed.value;
  // Attempts are listed in the order they were made, the resolver first and then the name's own
  // server, each with its own reason.
  EXPECT_EQ(changed.value["status"],
            (Value{{"status", "unverified"},
                   {"attempts",
                    {{{"source", {{"kind", "resolver"}, {"url", resolver_url()}}}, {"outcome", "sent a different document"}},
                     {{"source", {{"kind", "name_server"}, {"addr", fake_addr()}}},
                      {"outcome", "points to a local-network address, which Vumo doesn't follow by default"}}}}}));
  // The document that failed verification must not be passed on to the caller.
  EXPECT_TRUE(changed.value["document"].is_null());
}

TEST_F(ProfilePublish, SelfHostedCommitsToTheCanonicalFormWithoutSigning) {
  name("erin", Value::object());  // no signing key is needed
  start({{"resolver_url", nullptr}, {"allow_private", false}});
  // Keys in UTF-16 order, an astral-plane key last; numbers in their shortest ECMAScript form.
  const Value document = parse(R"({"b":true,"aa":"x","a":0.000001,"B":1e21,"😀":"astral"})");
  // Keys sort by code unit: "B" (0x42), "a" (0x61), "aa", "b" (0x62), then the emoji, whose first
  // surrogate is 0xD83D. 1e21 is written 1e+21, while 0.000001 keeps its decimal form.
  const std::string canonical = R"({"B":1e+21,"a":0.000001,"aa":"x","b":true,"😀":"astral"})";

  const Reply r = call("publish_profile",
                       {{"name", "erin"}, {"document", document}, {"hosting", {{"kind", "self_hosted"}, {"addr", "203.0.113.5:4000"}}}});
  ASSERT_TRUE(r.ok) << r.value;
  // Hashing the hand-written canonical text here checks the program's ordering and number
  // formatting as well as its hash; any differing byte changes the result.
  EXPECT_EQ(r.value["commitment"], core::blake3_hex(core::as_bytes(canonical)));
  EXPECT_EQ(r.value["socket_addr"], "203.0.113.5:4000");
  for (const auto& m : methods()) {
    // Self-hosting involves neither a signed statement nor a resolver, so a name without a signing
    // key can be published this way.
    EXPECT_NE(m, "sign_arbitrary_msg");
    EXPECT_FALSE(m.starts_with("vumo_")) << m;
  }
  // The job is stored for the runner.
  const Value names = parse(test::read_file(dir_ / "data/names.json"));
  ASSERT_EQ(names["profiles"].size(), 1u);
  EXPECT_EQ(names["profiles"][0]["commitment"], r.value["commitment"]);
}

TEST_F(ProfilePublish, DocumentChecksComeBeforeAnyNodeCall) {
  name("erin", Value::object());
  // A resolver URL of nothing but blanks counts as not set, which the last case below relies on.
  start({{"resolver_url", "   "}, {"allow_private", false}});
  const Value self{{"kind", "self_hosted"}, {"addr", "203.0.113.5:4000"}};
  // {"p":"…"} is 8 bytes around the text.
  const Value at_limit{{"p", std::string(65'528, 'x')}};
  // 8 + 65,529 makes 65,537 bytes, the smallest size over the limit of 65,536.
  const Value over_limit{{"p", std::string(65'529, 'x')}};
  const std::string pay_text = "`pay` must map payment types to addresses, e.g. {\"bitcoin\": \"bc1…\"}.";

  struct Case {
    const char* what;
    Value document;
    Value hosting;
    Value error;  // null: published
  };
  // The last case is wrong in two ways, with no resolver and a document that is too big. Expecting
  // the config error fixes which check runs first.
  const std::vector<Case> cases = {
      {"65,536 canonical bytes", at_limit, self, nullptr},
      {"one byte more", over_limit, self, error_value("invalid_input", "The profile is 65537 bytes; the limit is 65536.")},
      {"a number in pay", {{"pay", {{"bitcoin", 5}}}}, self, error_value("invalid_input", pay_text)},
      {"pay as text", {{"pay", "bc1"}}, self, error_value("invalid_input", pay_text)},
      {"no hosting, blank resolver: the settings first", over_limit, nullptr,
       error_value("config", "Set a hosted resolver in Settings, or choose to host the profile yourself.")},
  };
  for (const auto& c : cases) {
    // The first case really publishes and makes node calls; without moving the mark, those would
    // be counted against the refusals that follow.
    log_start_ = log_size();
    const Reply r = call("publish_profile", {{"name", "erin"}, {"document", c.document}, {"hosting", c.hosting}});
    if (c.error.is_null()) {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.value;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.value, c.error) << c.what;
    EXPECT_TRUE(calls().empty()) << c.what << ": " << Value(calls());
  }
}

TEST_F(ProfilePublish, RefusalsNameTheirCauseAndStopWhereTheyShould) {
  // Serves as the self-hosted address in the last case; its count shows whether the program ever
  // connected there.
  CountingListener nobody;
  // Nothing listens on this port, so connecting fails. The rest of that error varies with the
  // system, which is why its case compares just the start of the message.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/";
  const Value document{{"bio", "x"}};
  start({{"resolver_url", resolver_url()}, {"allow_private", false}});

  struct Case {
    const char* what;
    Value record;
    bool held;
    Value hosting;
    Value script;                      // a fake_script rule set first, or null
    std::string kind;
    std::string message;               // exact, or the start of it when `prefix`
    bool prefix;
    std::vector<std::string> never;    // methods that must not be called
  };
  const std::vector<Case> cases = {
      {"no signing key", Value::object(), true, nullptr, nullptr, "not_your_key",
       "`dave` has no signing key, which a hosted resolver needs to accept its profile", false,
       {"sign_arbitrary_msg", "vumo_resolver_info", "vumo_publish"}},
      {"a signing key the wallet lacks", {{"signing_pubkey", "foreign"}}, true, nullptr, nullptr, "not_your_key",
       "`dave` is not held by this wallet", false, {"vumo_resolver_info", "vumo_publish", "submit_transaction"}},
      {"upper-case commitment back", {{"signing_pubkey", ""}}, true, nullptr, Value{{"method", "vumo_publish"}, {"result", "UPPER"}},
       "resolver", "the resolver refused the profile: it stored a different document", false, {"submit_transaction"}},
      {"unreachable resolver", {{"signing_pubkey", ""}}, true, {{"kind", "resolver"}, {"url", unreachable}}, nullptr, "resolver",
       "the resolver refused the profile: cannot reach", true, {"submit_transaction"}},
      {"resolver answering an error", {{"signing_pubkey", ""}}, true, nullptr,
       Value{{"method", "vumo_resolver_info"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}, "resolver",
       "the resolver refused the profile: `vumo_resolver_info` failed: Method not found (code -32601)", false,
       {"vumo_publish", "submit_transaction"}},
      {"self-hosted, not held", Value::object(), false, {{"kind", "self_hosted"}, {"addr", nobody.addr()}}, nullptr,
       "not_your_key", "`dave` is not held by this wallet", false, {"sign_arbitrary_msg", "sign_transaction"}},
  };
  for (const auto& c : cases) {
    control("fake_reset", Value::array());
    // The cases are const and hold placeholders for the key, so a copy is filled in with a real
    // one made at the fake.
    Value record = c.record;
    // "": a key of this wallet; "foreign": one of another wallet.
    if (record.contains("signing_pubkey"))
      record["signing_pubkey"] = new_key(record["signing_pubkey"] == "foreign" ? "/other" : kWallet);
    // An empty holder leaves the path out of the registration, so the name exists without being
    // assigned to this wallet.
    name("dave", record, c.held ? kWallet : "");
    if (!c.script.is_null()) {
      Value rule = c.script;
      // The commitment isn't known until run time, so "UPPER" stands in for it. The same hex
      // digits in capitals must be refused, meaning the resolver's answer is compared exactly and
      // not case-blind.
      if (rule.contains("result") && rule["result"] == "UPPER") {
        std::string upper = control("fake_doc", {{"document", document}}).get<std::string>();
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        rule["result"] = upper;
      }
      script(rule);
    }
    // Set after the key has been made, as that is itself a node call; from here on the log belongs
    // to the publish command.
    log_start_ = log_size();
    const Reply r = call("publish_profile", {{"name", "dave"}, {"document", document}, {"hosting", c.hosting}});
    ASSERT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.value["kind"], c.kind) << c.what << ": " << r.value;
    const std::string message = r.value["message"].is_string() ? r.value["message"].get<std::string>() : "";
    if (c.prefix)
      EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
    else
      EXPECT_EQ(message, c.message) << c.what;
    // Beyond the right message, this checks how far the command got: a refusal by the resolver,
    // for instance, must come before any transaction is submitted.
    for (const auto& m : methods())
      for (const auto& banned : c.never) EXPECT_NE(m, banned) << c.what;
  }
  EXPECT_EQ(nobody.connections(), 0);
  // Nothing failed was stored as a job.
  std::error_code ec;
  // The file need not exist when no job was ever stored; if it does, its list of profiles must be
  // absent or empty.
  if (std::filesystem::exists(dir_ / "data/names.json", ec)) {
    const Value names = parse(test::read_file(dir_ / "data/names.json"));
    EXPECT_TRUE(!names.contains("profiles") || names["profiles"].empty()) << names;
  }
}

TEST_F(ProfilePublish, ArgumentsThatDoNotFitAreRefusedBeforeTheBody) {
  start({{"resolver_url", resolver_url()}, {"allow_private", false}});
  struct Case {
    Value args;
    std::string contains;
  };
  // These cover a document of the wrong type, a missing document, a host name where a socket
  // address is needed, and a hosting variant spelled with a capital.
  const std::vector<Case> cases = {
      {{{"name", "dave"}, {"document", Value::array({1})}}, "invalid args `document` for command `publish_profile`"},
      {{{"name", "dave"}, {"document", "text"}}, "expected a map"},
      {{{"name", "dave"}}, "command publish_profile missing required key document"},
      {{{"name", "dave"}, {"document", Value::object()}, {"hosting", {{"kind", "self_hosted"}, {"addr", "example.com:80"}}}},
       "invalid args `hosting` for command `publish_profile`"},
      {{{"name", "dave"}, {"document", Value::object()}, {"hosting", Value::array({"Resolver", "http://x"})}},
       "unknown variant `Resolver`"},
  };
  for (const auto& c : cases) {
    const Reply r = call("publish_profile", c.args);
    ASSERT_FALSE(r.ok) << c.args;
    // Errors in the arguments come back as a plain string, unlike the object with kind and message
    // that the command itself returns.
    ASSERT_TRUE(r.value.is_string()) << r.value;
    EXPECT_NE(r.value.get<std::string>().find(c.contains), std::string::npos) << r.value;
  }
  // The mark has not moved since start(), so this covers all the cases at once.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ProfilePublish, SettingsAreCheckedBeforeTheyAreStored) {
  start({{"resolver_url", nullptr}, {"allow_private", false}});
  // Compared as raw text after the refused save, so a partial write, such as allow_private alone
  // being changed, would be caught.
  const std::string before = test::read_file(settings_path());
  const Reply ftp = call("save_profile_settings", {{"profiles", {{"resolver_url", "ftp://resolver.example"}, {"allow_private", true}}}});
  ASSERT_FALSE(ftp.ok);
  EXPECT_EQ(ftp.value["kind"], "config") << ftp.value;
  EXPECT_EQ(test::read_file(settings_path()), before);

  const Reply saved = call("save_profile_settings", {{"profiles", {{"resolver_url", " http://127.0.0.1:9/ "}, {"allow_private", true}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // The blanks around the URL are accepted by the check but kept as typed, in the reply and in the
  // file alike.
  EXPECT_EQ(saved.value, (Value{{"resolver_url", " http://127.0.0.1:9/ "}, {"allow_private", true}}));
  EXPECT_EQ(parse(test::read_file(settings_path()))["profiles"], saved.value);

  const Reply cleared = call("save_profile_settings", {{"profiles", {{"resolver_url", nullptr}, {"allow_private", false}}}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_TRUE(parse(test::read_file(settings_path()))["profiles"]["resolver_url"].is_null());
}

TEST_F(ProfilePublish, ReceivingAddressNeedsASeed) {
  start({{"resolver_url", nullptr}, {"allow_private", false}});
  const Reply first = call("new_receive_address", Value::object());
  const Reply second = call("new_receive_address", Value::object());
  ASSERT_TRUE(first.ok && second.ok) << first.value << second.value;
  // Each request must give a fresh address, not repeat the previous one.
  EXPECT_NE(first.value, second.value);
  // The seed is taken away while the program is running, so the third request has to notice the
  // wallet's present state and not rely on the two earlier successes.
  control("fake_wallet", {{"path", kWallet}, {"seed", false}});
  const Reply none = call("new_receive_address", Value::object());
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value, error_value("wallet_not_set_up", "Your wallet has no seed yet."));
}

}  // namespace
}  // namespace vumo::headless::testing
