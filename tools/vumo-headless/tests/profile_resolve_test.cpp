// Resolving profiles through vumo-headless: the sources in order, the local-network rule, the
// reply cap, redirects, unreachable servers, and the linked documents with their depth and the
// lookup budget of one resolution.

#include <string>
#include <vector>

#include "profile_fixture.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;

// Compared as a whole string in two places: as the outcome of a name server attempt, and as the
// `$error` that replaces a link whose `at` is refused. Both must use the same wording.
constexpr const char* kLocal = "points to a local-network address, which Vumo doesn't follow by default";

// The static helpers build the complete expected `status`, so a comparison also catches an extra
// attempt or a wrong source, not just a wrong status word.
class ProfileResolve : public ProfileCommands {
 protected:
  // Uses EXPECT, so after a rejected call the test goes on with the error value and its later
  // comparisons fail as well. Calls that are meant to be rejected go through `call` directly.
  Value resolve(const std::string& n) {
    const Reply r = call("resolve_profile", {{"name", n}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
  static Value attempt(const std::string& addr, const std::string& outcome) {
    return {{"source", {{"kind", "name_server"}, {"addr", addr}}}, {"outcome", outcome}};
  }
  // The attempts are compared in order and in number: a source that was tried but isn't listed
  // here makes the comparison fail.
  static Value unverified(std::vector<Value> attempts) {
    return {{"status", "unverified"}, {"attempts", Value(std::move(attempts))}};
  }
  static Value verified_at(const std::string& addr) {
    return {{"status", "verified"}, {"source", {{"kind", "name_server"}, {"addr", addr}}}};
  }
};

// A blank `resolver_url` counts as no resolver: the expected attempts hold the name server alone.
// With private addresses refused, no case here may open a connection.
TEST_F(ProfileResolve, WhatANameCommitsToDecidesWhatIsAsked) {
  CountingListener local;
  const std::string hex = doc({{"bio", "x"}});
  // Has an address but no commitment, so there is nothing to verify: the status is "none" with no
  // attempts, yet the address is still reported.
  name("nocommit", {{"socket_addr_v4", fake_addr()}});
  name("noaddr", {{"commitment", hex}});
  name("local", {{"commitment", hex}, {"socket_addr_v4", local.addr()}});
  name("both", {{"commitment", hex}, {"socket_addr_v4", local.addr()}, {"socket_addr_v6", "[::1]:9"}});
  name("six", {{"commitment", hex}, {"socket_addr_v6", "[::1]:9"}});
  start({{"resolver_url", "  "}, {"allow_private", false}});

  const Value none = resolve("nocommit");
  EXPECT_EQ(none["status"], (Value{{"status", "none"}}));
  EXPECT_TRUE(none["document"].is_null());
  EXPECT_TRUE(none["commitment"].is_null());
  EXPECT_EQ(none["socket_addr"], fake_addr());

  // Without an address the attempt is still recorded, with the word "none" in place of `addr`.
  EXPECT_EQ(resolve("noaddr")["status"],
            unverified({attempt("none", "the name publishes no address to fetch its data from")}));
  const Value refused = resolve("local");
  EXPECT_EQ(refused["status"], unverified({attempt(local.addr(), kLocal)}));
  EXPECT_EQ(refused["commitment"], hex);
  // IPv4 wins when both are published; IPv6 is used when it is the only one.
  const Value both = resolve("both");
  EXPECT_EQ(both["socket_addr"], local.addr());
  EXPECT_EQ(both["status"], unverified({attempt(local.addr(), kLocal)}));
  EXPECT_EQ(resolve("six")["status"], unverified({attempt("[::1]:9", kLocal)}));

  // The rule has to apply before connecting: neither the fake nor the listener may see any
  // traffic, even for names whose result lists an attempt.
  EXPECT_TRUE(params_of("bitname_commit").empty());
  EXPECT_EQ(local.connections(), 0);
}

// One lookup can take two requests to the same server: first with null, then, when that is
// refused, with the commitment. The link has no `at` and no resolver is set, so its document comes
// from the name's server too, which gives null, `hex`, `inner`.
TEST_F(ProfileResolve, AllowedPrivateAddressesAreFetchedNullFirstThenByHash) {
  const std::string inner = doc({{"title", "linked"}});
  const Value top{{"bio", "top"}, {"more", link(inner)}};
  const std::string hex = doc(top);
  name("dave", {{"commitment", hex}, {"socket_addr_v4", fake_addr()}});
  start({{"resolver_url", nullptr}, {"allow_private", true}});

  const Value r = resolve("dave");
  EXPECT_EQ(r["status"], verified_at(fake_addr()));
  EXPECT_EQ(r["document"], (Value{{"bio", "top"}, {"more", {{"title", "linked"}}}}));
  // The fake holds many names' documents and refuses the null form; links ask by hash only.
  EXPECT_EQ(params_of("bitname_commit"), (std::vector<Value>{Value::array({nullptr}), Value::array({hex}),
                                                              Value::array({inner})}));
  for (const auto& c : calls()) {
    if (c[0] == "bitname_commit") {
      EXPECT_EQ(c[2], 1);  // a client per lookup
    }
  }
}

TEST_F(ProfileResolve, ANameServerThatAnswersTheNullFormIsAskedOnce) {
  // The second argument of `doc` makes the fake answer the null form with this document. Without
  // it, as in the test above, a second request by hash would follow.
  const std::string hex = doc({{"bio", "own server"}}, true);
  name("dave", {{"commitment", hex}, {"socket_addr_v4", fake_addr()}});
  start({{"resolver_url", nullptr}, {"allow_private", true}});
  EXPECT_EQ(resolve("dave")["status"], verified_at(fake_addr()));
  EXPECT_EQ(params_of("bitname_commit"), std::vector<Value>{Value::array({nullptr})});
}

TEST_F(ProfileResolve, FailingNameServersAreRecordedWithTheirReason) {
  CountingListener closing;   // takes connections and closes them unanswered
  CountingListener redirect;  // the Location a 302 names
  // The reply around the text takes 42 bytes: 33 for `{"id":1,"jsonrpc":"2.0","result":`, 8 for
  // `{"p":""}` and 1 for the last brace. 131,030 + 42 = 131,072.
  const Value document{{"p", std::string(131'030, 'x')}};  // a reply of exactly 131,072 bytes
  const Value bigger{{"p", std::string(131'031, 'x')}};
  const std::string fits = core::hex_encode_32(core::canonical_commitment(document));
  const std::string too_big = core::hex_encode_32(core::canonical_commitment(bigger));
  const auto reply_of = [](const Value& d) { return Value{{"jsonrpc", "2.0"}, {"id", 1}, {"result", d}}.dump(); };
  // Guards the arithmetic above: if the framing changed size, the two cap cases would no longer
  // sit on either side of the limit.
  ASSERT_EQ(reply_of(document).size(), 131'072u);

  // A case is checked either by its whole status or by a piece of its outcome; the second form
  // suits outcomes that end in variable error text.
  struct Case {
    const char* what;
    std::string commitment;
    std::string addr;
    Value rule;             // fake_script for bitname_commit, or null
    Value status;           // whole status, or null to check `outcome_has`
    std::string outcome_has;
    std::size_t requests;   // bitname_commit requests the fake saw
  };
  const Value redirect_rule{
      {"http", {{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "http://" + redirect.addr() + "/"}}}}}};
  // `times` is 1 because the null form already brings the right document. The failing rules have
  // no such count, so they answer the null request and the one by hash alike.
  const Value exact_rule{
      {"times", 1}, {"http", {{"status", 200}, {"content_type", "application/json"}, {"body", reply_of(document)}}}};
  const Value over_rule{{"http", {{"status", 200}, {"content_type", "application/json"}, {"body", reply_of(bigger)}}}};
  const Value other_rule{{"result", {{"p", "other"}}}};
  const Value list_rule{{"result", Value::array({1})}};
  const Value mismatch =
      unverified({attempt(fake_addr(), "sent data that doesn't match the name's on-chain commitment")});
  // Two requests mean that a bad answer to the null form is followed by the form by hash. An
  // unreachable server gets no second try, and the fake sees 0 requests because the address
  // belongs to `closing`.
  const std::vector<Case> cases = {
      Case{"unreachable: asked once", fits, closing.addr(), Value(), Value(), "unreachable (", 0},
      Case{"a 302 is not followed", fits, fake_addr(), redirect_rule, Value(), "HTTP 302", 2},
      Case{"131,072 bytes are read", fits, fake_addr(), exact_rule, verified_at(fake_addr()), "", 1},
      Case{"one byte more is refused", too_big, fake_addr(), over_rule, Value(), "sent more than 131072 bytes", 2},
      Case{"another document", fits, fake_addr(), other_rule, mismatch, "", 2},
      Case{"not an object", fits, fake_addr(), list_rule, Value(), "`bitname_commit` returned an unexpected shape: ", 2},
  };
  start({{"resolver_url", nullptr}, {"allow_private", true}});
  for (const auto& c : cases) {
    // One process serves all cases, so the fake is cleared first; the name and the rule must be
    // set after this, or the reset would take them away.
    control("fake_reset", Value::array());
    name("dave", {{"commitment", c.commitment}, {"socket_addr_v4", c.addr}});
    if (!c.rule.is_null()) {
      Value rule = c.rule;
      rule["method"] = "bitname_commit";
      script(rule);
    }
    // Marks where this case's part of the log begins, so the count checked below isn't a sum over
    // the cases.
    log_start_ = log_size();
    const Value r = resolve("dave");
    if (!c.status.is_null()) {
      EXPECT_EQ(r["status"], c.status) << c.what;
    } else {
      // Both requests to one server make a single attempt. ASSERT, because the next line reads
      // element 0.
      ASSERT_EQ(r["status"]["attempts"].size(), 1u) << c.what << ": " << r;
      const std::string outcome = r["status"]["attempts"][0]["outcome"].get<std::string>();
      EXPECT_NE(outcome.find(c.outcome_has), std::string::npos) << c.what << ": " << outcome;
    }
    EXPECT_EQ(params_of("bitname_commit").size(), c.requests) << c.what;
  }
  EXPECT_EQ(closing.connections(), 1);
  EXPECT_EQ(redirect.connections(), 0);
}

TEST_F(ProfileResolve, LinksAreReplacedByTheirDocumentsOrByTheReason) {
  CountingListener local;
  const std::string found = doc({{"kind", "found"}});
  // Well formed as a hash, so `g_loopback_at` gets past the hash check and is stopped by its
  // address.
  const std::string missing(64, 'a');
  // `f_both_bad` fixes the order of the checks: the hash is judged before the address.
  // `h_not_a_link` has a second key beside `$commit`, which makes it plain data that comes back
  // unchanged.
  const Value top{
      {"a_found", link(found)},
      {"b_prefixed", link("0x" + found)},
      {"c_short_hash", link("abc")},
      {"d_body_text", Value{{"$commit", "not an object"}}},
      {"e_host_name", link(found, "example.com:80")},
      {"f_both_bad", link("abc", "example.com:80")},
      {"g_loopback_at", link(missing, local.addr())},
      {"h_not_a_link", Value{{"$commit", {{"hash", found}}}, {"other", 1}}},
      {"i_in_a_list", Value::array({1, link(found)})},
  };
  const std::string hex = doc(top);
  // The document comes from the resolver; the links' `at` and the name's address are loopback.
  name("dave", {{"commitment", hex}, {"socket_addr_v4", fake_addr()}});
  start({{"resolver_url", resolver_url()}, {"allow_private", false}});

  const Value r = resolve("dave");
  ASSERT_EQ(r["status"]["status"], "verified") << r;
  const Value& d = r["document"];
  const Value found_doc{{"kind", "found"}};
  EXPECT_EQ(d["a_found"], found_doc);
  EXPECT_EQ(d["b_prefixed"], found_doc);
  EXPECT_EQ(d["c_short_hash"], (Value{{"$error", "the link has no valid `hash`"}}));
  EXPECT_EQ(d["d_body_text"], (Value{{"$error", "the link has no valid `hash`"}}));
  EXPECT_EQ(d["e_host_name"], (Value{{"$error", "bad address `example.com:80`"}}));
  EXPECT_EQ(d["f_both_bad"], (Value{{"$error", "the link has no valid `hash`"}}));
  EXPECT_EQ(d["g_loopback_at"], (Value{{"$error", kLocal}}));
  EXPECT_EQ(d["h_not_a_link"], top["h_not_a_link"]);
  EXPECT_EQ(d["i_in_a_list"], (Value::array({1, found_doc})));
  EXPECT_EQ(local.connections(), 0);
}

TEST_F(ProfileResolve, LinksStopThreeDeep) {
  // Built from the inside out, since a document must exist before its hash can be put in a link.
  // The fourth is known to the fake, so its error can't come from a missing document.
  const std::string fourth = doc({{"level", 4}});
  const std::string third = doc({{"level", 3}, {"next", link(fourth)}});
  const std::string second = doc({{"level", 2}, {"next", link(third)}});
  const std::string first = doc({{"level", 1}, {"next", link(second)}});
  const std::string hex = doc({{"level", 0}, {"next", link(first)}}, true);
  name("dave", {{"commitment", hex}, {"socket_addr_v4", fake_addr()}});
  start({{"resolver_url", nullptr}, {"allow_private", true}});

  const Value r = resolve("dave");
  const Value expected = parse(R"({"level":0,"next":{"level":1,"next":{"level":2,"next":{"level":3,
      "next":{"$error":"linked data is nested too deeply"}}}}})");
  EXPECT_EQ(r["document"], expected);
  // Levels 0 to 3 take one request each; the link to level 4 is replaced without asking.
  EXPECT_EQ(params_of("bitname_commit").size(), 4u);
}

TEST_F(ProfileResolve, OneResolutionMakesSixteenLookupsAtMost) {
  Value top = Value::object();
  for (int i = 0; i < 20; ++i) {
    // Padding to two digits makes key order match number order; otherwise "l10" would sort before
    // "l2" and the budget would run out at other entries.
    const std::string key = (i < 10 ? "l0" : "l") + std::to_string(i);
    top[key] = link(doc({{"n", i}}));
  }
  // Answering the null form keeps the profile at one request, so the 16 requests counted below
  // equal 16 lookups.
  const std::string hex = doc(top, true);
  name("dave", {{"commitment", hex}, {"socket_addr_v4", fake_addr()}});
  start({{"resolver_url", nullptr}, {"allow_private", true}});

  const Value r = resolve("dave");
  ASSERT_EQ(r["status"]["status"], "verified") << r;
  EXPECT_EQ(params_of("bitname_commit").size(), 16u);
  // One lookup for the profile, fifteen links in key order, then the budget is spent.
  for (int i = 0; i < 20; ++i) {
    const std::string key = (i < 10 ? "l0" : "l") + std::to_string(i);
    // The edge lies between `l14`, which gives `{"n":14}`, and `l15`, the seventeenth lookup,
    // which gives the error.
    const Value expected = i < 15 ? Value{{"n", i}} : Value{{"$error", "too many lookups for one profile"}};
    EXPECT_EQ(r["document"][key], expected) << key;
  }
  // Every resolution has a budget of its own.
  EXPECT_EQ(resolve("dave")["document"], r["document"]);
}

TEST_F(ProfileResolve, FailuresAndRecentNames) {
  const std::string hex = doc({{"bio", "x"}}, true);
  name("dave", {{"commitment", hex}, {"socket_addr_v4", fake_addr()}});
  start({{"resolver_url", nullptr}, {"allow_private", true}});

  // Spaces around the name are dropped before the lookup: the result carries "dave" and the hash
  // of "dave".
  const Value ok = resolve("  dave ");
  EXPECT_EQ(ok["name"], "dave");
  EXPECT_EQ(ok["hash"], hash_hex("dave"));

  const Reply missing = call("resolve_profile", {{"name", "nobody"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, error_value("not_found", "no BitName called `nobody` is registered"));
  // Blanks alone leave an empty name, which is refused as bad input and not reported as an
  // unregistered name.
  const Reply empty = call("resolve_profile", {{"name", "  "}});
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.value["kind"], "invalid_input");

  // Just the successful resolution is remembered, in its trimmed form; "nobody" and the blank name
  // leave no entry.
  const Reply suggestions = call("name_suggestions", Value::object());
  ASSERT_TRUE(suggestions.ok);
  EXPECT_EQ(suggestions.value, Value::array({"dave"}));
}

}  // namespace
}  // namespace vumo::headless::testing
