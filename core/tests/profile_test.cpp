/*
 * Tests the functions that read, change and check a profile document, together with the errors
 * they report, the test for local network addresses and the choice of the document a republication
 * starts from. Profiles are written as JSON text, parsed by profile_json and compared as whole
 * values, so a member that is lost or added by mistake shows up. The readers pass over parts of
 * the wrong type, while check_profile_document refuses a bad `pay` outright. The writers return a
 * changed copy and keep the members they are not concerned with.
 */
#include "vumo/core/profile.hpp"

#include <gtest/gtest.h>

#include "vumo/core/canonical_json.hpp"
#include "vumo/core/node_access.hpp"

namespace vumo::core {
namespace {

using Strings = std::vector<std::string>;

Value profile_json(std::string_view text) { return json_parse_value(text).value(); }

TEST(ProfileReaders, Endpoints) {
  // Entries are trimmed first and compared afterwards, and the single `endpoint` is added at the
  // end if it is new. In the first row ` a ` becomes `a`, the later `a` is a repeat, 7 and the
  // empty string are dropped, and `c` is added. A plain string under `endpoints` does not count as
  // a list of one.
  struct Case {
    const char* doc;
    Strings endpoints;
  } cases[] = {
      {R"({"chat":{"endpoints":[" a ","b","a",7,""],"endpoint":"c"}})", {"a", "b", "c"}},
      {R"({"chat":{"endpoints":[" a ","b","a"],"endpoint":"b"}})", {"a", "b"}},
      {R"({"chat":{"endpoints":"a","endpoint":" d "}})", {"d"}},
      {R"({"chat":"x"})", {}},
      {R"({"chat":{"endpoint":null}})", {}},
      {R"([1])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_chat_endpoints(profile_json(c.doc)), c.endpoints) << c.doc;
}

TEST(ProfileReaders, HubsPrekeyAndPay) {
  const Value doc = profile_json(R"({"chat":{"hubs":[" https://h/ ","",3,"https://h/"],"prekey":"  ab  "}})");
  // Hubs are trimmed and blank ones dropped, but unlike endpoints they may repeat.
  EXPECT_EQ(profile_chat_hubs(doc), (Strings{"https://h/", "https://h/"}));
  EXPECT_EQ(profile_chat_prekey(doc), "ab");
  // A prekey of white space only counts as no prekey, the same as one of the wrong type.
  EXPECT_EQ(profile_chat_prekey(profile_json(R"({"chat":{"prekey":" \t "}})")), std::nullopt);
  EXPECT_EQ(profile_chat_prekey(profile_json(R"({"chat":{"prekey":5}})")), std::nullopt);
  EXPECT_TRUE(profile_chat_hubs(profile_json(R"({"chat":"s"})")).empty());

  const Value pay = profile_json(R"({"pay":{"b":"addr-b","a":1,"c":" addr-c "}})");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Entries whose value is not a string are skipped, and addresses are returned exactly as
  // written, spaces included.
  EXPECT_EQ(profile_pay_map(pay), (Pairs{{"b", "addr-b"}, {"c", " addr-c "}}));
  EXPECT_TRUE(profile_pay_map(profile_json(R"({"pay":["x"]})")).empty());
}

TEST(ProfileWriters, SetPrekey) {
  const Value doc = profile_json(R"({"name":"x","chat":"junk"})");
  const Value out = profile_set_prekey(doc, "k1");
  // A `chat` that is not an object is replaced by one, and members next to it stay.
  EXPECT_EQ(out, profile_json(R"({"name":"x","chat":{"prekey":"k1"}})"));
  EXPECT_EQ(doc, profile_json(R"({"name":"x","chat":"junk"})"));  // the input is not changed
  // The writer stores the key as given. The leading space stays here, although the reader trims
  // it.
  EXPECT_EQ(profile_set_prekey(profile_json(R"({"chat":{"prekey":"old","other":1}})"), " k2"),
            profile_json(R"({"chat":{"prekey":" k2","other":1}})"));
  EXPECT_EQ(profile_set_prekey(Value(), "k"), profile_json(R"({"chat":{"prekey":"k"}})"));
}

TEST(ProfileWriters, SetChatEndpoint) {
  const Value doc = profile_json(R"({"chat":{"endpoints":["a","b","c","d"],"hubs":["h"],"prekey":"p","x":1}})");
  // The new endpoint goes to the front and the list holds at most four: adding `e` to a, b, c, d
  // pushes out `d`. An endpoint that is already listed moves to the front, so `c` costs no other
  // entry its place. OnlyThisDevice::Yes drops all the others.
  struct Case {
    const char* endpoint;
    OnlyThisDevice only;
    Strings expect;
  } cases[] = {
      {"e", OnlyThisDevice::No, {"e", "a", "b", "c"}},
      {"c", OnlyThisDevice::No, {"c", "a", "b", "d"}},
      {"e", OnlyThisDevice::Yes, {"e"}},
  };
  for (const auto& c : cases) {
    const Value out = profile_set_chat_endpoint(doc, c.endpoint, std::nullopt, c.only);
    EXPECT_EQ(out["chat"]["endpoints"], Value(c.expect)) << c.endpoint;
    // The single `endpoint` must always name the one just set, which is also first in the list.
    EXPECT_EQ(out["chat"]["endpoint"], c.endpoint);
    // Passing no hubs means leaving them alone, which is different from passing an empty list.
    EXPECT_EQ(out["chat"]["hubs"], profile_json(R"(["h"])"));
    EXPECT_EQ(out["chat"]["prekey"], "p");
    EXPECT_EQ(out["chat"]["x"], 1);
  }
  const Value hubs = profile_set_chat_endpoint(doc, "e", Strings{"h2", " h3"}, OnlyThisDevice::No);
  EXPECT_EQ(hubs["chat"]["hubs"], profile_json(R"(["h2"," h3"])"));
  // Even hubs of the wrong type are left as they are when none are passed.
  const Value odd = profile_set_chat_endpoint(profile_json(R"({"chat":{"hubs":5}})"), "e", std::nullopt, OnlyThisDevice::No);
  EXPECT_EQ(odd, profile_json(R"({"chat":{"hubs":5,"endpoints":["e"],"endpoint":"e"}})"));
}

TEST(ProfileCheck, SizeAndPay) {
  const std::string pay_text = "`pay` must map payment types to addresses, e.g. {\"bitcoin\": \"bc1\u2026\"}.";
  auto check = [](const Value& v) -> std::string {
    auto r = check_profile_document(v);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(check(profile_json(R"({"name":"x"})")), "ok");
  EXPECT_EQ(check(profile_json(R"({"pay":{}})")), "ok");
  // One value that is not a string is enough to refuse the whole document, whereas profile_pay_map
  // just skips such an entry when reading.
  EXPECT_EQ(check(profile_json(R"({"pay":{"b":"x","a":1}})")), pay_text);
  EXPECT_EQ(check(profile_json(R"({"pay":["x"]})")), pay_text);
  EXPECT_EQ(check(profile_json(R"({"pay":"x"})")), pay_text);
  EXPECT_EQ(check(profile_json(R"({"chat":[1,2,null]})")), "ok");

  // {"a":"…"} is 8 bytes around the filler.
  Value exact = Value::object();
  exact["a"] = std::string(65'536 - 8, 'x');
  // Makes sure the sum above is right before the limit is tested: this document is exactly as long
  // as allowed.
  ASSERT_EQ(canonical_json(exact).size(), 65'536u);
  EXPECT_EQ(check(exact), "ok");
  exact["a"] = std::string(65'536 - 7, 'x');
  exact["pay"] = 1;  // the size is reported first
  // The filler makes 65537 bytes and `,"pay":1` adds 8, which gives 65545. The bad `pay` would be
  // refused too, so the row shows which check runs first.
  EXPECT_EQ(check(exact), "The profile is 65545 bytes; the limit is 65536.");
  Value one_over = Value::object();
  one_over["a"] = std::string(65'536 - 7, 'x');
  EXPECT_EQ(check(one_over), "The profile is 65537 bytes; the limit is 65536.");
}

TEST(ProfileError, DisplayTexts) {
  EXPECT_EQ(ProfileError{ProfileError::NotRegistered{"x"}}.display(), "no BitName called `x` is registered");
  EXPECT_EQ(ProfileError{ProfileError::NotHeld{"x"}}.display(), "`x` is not held by this wallet");
  EXPECT_EQ(ProfileError{ProfileError::NoSigningKey{"x"}}.display(),
            "`x` has no signing key, which a hosted resolver needs to accept its profile");
  EXPECT_EQ(profile_error_display({ProfileError::ResolverRefused{"busy"}}), "the resolver refused the profile: busy");
  EXPECT_EQ(ProfileError{ProfileError::NoSeed{}}.display(), "your wallet is not set up yet (it has no seed)");
}

// A node error type made up for the test. Both the type and its text have to survive the way
// through NotepadError into ProfileError.
struct ProfileNodeError {
  std::string message;
  std::string display() const { return "node: " + message; }
};

TEST(ProfileError, FromNotepadError) {
  const ProfileError node = profile_error_from(NotepadError::from_node(ProfileNodeError{"down"}));
  ASSERT_TRUE(std::holds_alternative<ProfileError::Node>(node.value));
  EXPECT_EQ(std::get<ProfileError::Node>(node.value).as<ProfileNodeError>()->message, "down");
  EXPECT_EQ(node.display(), "node: down");
  EXPECT_TRUE(std::holds_alternative<ProfileError::NotRegistered>(profile_error_from(NotepadError::not_registered("x")).value));
  EXPECT_TRUE(std::holds_alternative<ProfileError::NoSeed>(profile_error_from(NotepadError::no_seed()).value));
  // An error that has no kind of its own in ProfileError ends up as Other and keeps its wording.
  const ProfileError other = profile_error_from(NotepadError::not_published("x", kLacksEncryptionKey));
  ASSERT_TRUE(std::holds_alternative<ProfileError::Other>(other.value));
  EXPECT_EQ(other.display(), "`x` has not published an encryption key");
}

TEST(LocalAddresses, Table) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"0.0.0.0", true},          {"0.0.0.1", false},         {"255.255.255.255", true},
      {"255.255.255.254", false}, {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},        {"127.0.0.1", true},        {"127.255.0.9", true},
      {"172.15.255.255", false},  {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},      {"192.168.0.1", true},      {"192.169.0.1", false},
      {"169.254.1.1", true},      {"169.253.1.1", false},     {"100.63.255.255", false},
      {"100.64.0.0", true},       {"100.127.255.255", true},  {"100.128.0.0", false},
      {"198.18.0.1", false},      {"224.0.0.1", false},       {"8.8.8.8", false},
      {"::", true},               {"::1", true},              {"::2", false},
      {"fc00::1", true},          {"fdff::1", true},          {"fe00::1", false},
      {"fe80::1", true},          {"febf::1", true},          {"fec0::1", false},
      {"ff02::1", false},         {"::ffff:10.1.2.3", true},  {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},  {"::10.1.2.3", false},      {"::ffff:0.0.0.0", true},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_address(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(is_local_network_address(*ip), c.local) << c.address;
  }
  // Only a bare address is accepted: no host name, brackets or zone, and no leading zero, which
  // some parsers read as octal.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "localhost", "[::1]", "fe80::1%eth0", "01.2.3.4"})
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
}

// A republication starts from what hashes to the commitment, never from the expanded document.
TEST(ProfileToRepublish, StartsFromTheDocumentAsFetched) {
  const Value fetched = profile_json(R"({"bio":"b","more":{"$commit":{"hash":"00"}}})");
  // Here the `$commit` link has been followed and replaced by its outcome, an error. Publishing
  // this form would put the error text into the profile in place of the link.
  const Value expanded = profile_json(R"({"bio":"b","more":{"$error":"the link has no valid `hash`"}})");
  const ProfileSource own = ProfileSource::name_server("203.0.113.5:80");
  // With no profile at all the base is an empty object, so a first publication can go ahead. With
  // an unverified one there is no base, and the reason given is that of the name server entry, not
  // that of the resolver listed before it.
  struct Case {
    const char* what;
    ResolvedProfile resolved;
    std::optional<Value> base;  // none: refused
    std::string reason;
  } cases[] = {
      {"no profile at all", {std::nullopt, std::nullopt, ProfileCheck::none()}, Value::object(), ""},
      {"verified", {expanded, fetched, ProfileCheck::verified(own)}, fetched, ""},
      {"unverified", {std::nullopt, std::nullopt,
                      ProfileCheck::unverified({{ProfileSource::resolver("http://r"), "sent a different document"},
                                                {own, "unreachable (x)"}})},
       std::nullopt, "unreachable (x)"},
  };
  for (const auto& c : cases) {
    auto base = profile_to_republish(c.resolved);
    if (c.base) {
      ASSERT_TRUE(base.has_value()) << c.what;
      EXPECT_EQ(*base, *c.base) << c.what;
    } else {
      ASSERT_FALSE(base.has_value()) << c.what;
      EXPECT_EQ(base.error().display(), c.reason) << c.what;
    }
  }
  const ResolvedProfile verified{expanded, fetched, ProfileCheck::verified(own)};
  ASSERT_NE(verified.verified_document(), nullptr);
  // For reading, the verified document is the expanded one; only republishing goes back to the
  // fetched form.
  EXPECT_EQ(*verified.verified_document(), expanded);
}

}  // namespace
}  // namespace vumo::core
