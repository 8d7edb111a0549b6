// The address that pays a name, with profiles handed in by an in-memory resolver and the holding
// output found on the fake node as a process.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_node_fixture.hpp"
#include "vumo/app/wallet/wallet_ops.hpp"

namespace {

using namespace vumo;
using core::Value;

// Answers every name with one outcome.
class OneProfile : public core::ProfileResolver {
 public:
  explicit OneProfile(Result<core::ResolvedProfile, core::ProfileError> outcome) : outcome_(std::move(outcome)) {}
  // Returns a copy of the outcome, so asking again would give the same answer, and notes each name
  // in the order asked.
  Result<core::ResolvedProfile, core::ProfileError> resolve_profile_doc(std::string_view name) override {
    asked.emplace_back(name);
    return outcome_;
  }
  std::vector<std::string> asked;

 private:
  Result<core::ResolvedProfile, core::ProfileError> outcome_;
};

// Builds a profile whose document has "pay" as its only key. The pay value is taken as it comes,
// so a case can pass an array where an object is expected.
core::ResolvedProfile profile(Value pay, core::ProfileCheck::Kind check) {
  core::ResolvedProfile p;
  p.document = Value{{"pay", std::move(pay)}};
  p.check.kind = check;
  // Only a verified check gets a source; the other kinds keep the default one.
  if (check == core::ProfileCheck::Kind::Verified) p.check.source = core::ProfileSource::resolver("https://resolver.example");
  return p;
}

class NameAddress : public rpc::test_fixture::FakeNodeTest {};

TEST_F(NameAddress, AVerifiedBitNamesEntryWinsElseTheHolderIsPaid) {
  // Two wallet paths supply the two possible answers: "/holder" has the name's holding output,
  // "/published" the address that a profile names. The address returned then shows which route was
  // taken.
  const std::string holder = control("fake_wallet", {{"path", "/holder"}})[0].get<std::string>();
  control("fake_name", {{"name", "alice"}, {"path", "/holder"}});
  const std::string published = control("fake_wallet", {{"path", "/published"}})[0].get<std::string>();
  using K = core::ProfileCheck::Kind;
  struct Case {
    std::string label;
    Result<core::ResolvedProfile, core::ProfileError> outcome;
    std::string address;
    bool from_profile;
  };
  const std::vector<Case> cases = {
      {"verified, spaces around", profile({{"bitnames", " " + published + "\n"}}, K::Verified), published, true},
      {"first bitnames entry", profile({{"bitcoin", "bc1q"}, {"bitnames", published}}, K::Verified), published, true},
      {"other letter case", profile({{"BitNames", published}}, K::Verified), holder, false},
      {"trailing space in the key", profile({{"bitnames ", published}}, K::Verified), holder, false},
      {"a number", profile({{"bitnames", 12345}}, K::Verified), holder, false},
      {"not an address", profile({{"bitnames", "0OIl"}}, K::Verified), holder, false},
      {"pay not an object", profile(Value::array({published}), K::Verified), holder, false},
      {"unverified", profile({{"bitnames", published}}, K::Unverified), holder, false},
      {"no profile", profile({{"bitnames", published}}, K::None), holder, false},
      {"resolver unreachable",
       Unexpected(core::ProfileError{core::ProfileError::ResolverRefused{"cannot reach the resolver"}}), holder, false},
  };
  // The client works on a third wallet, "/w", so neither expected address belongs to the caller's
  // own wallet path.
  auto client = client_at(url("/w"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new resolver for each case starts with an empty list of asked names.
    OneProfile resolver(c.outcome);
    // Marks the end of the node's log before the call, so the count below covers this case alone.
    const std::size_t from = log_size();
    auto got = app::name_payment_address(*client, "alice", &resolver);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->name, "alice");
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->from_profile, c.from_profile);
    // One question per call, with the bare name, even where the answer is then passed over for the
    // holder.
    EXPECT_EQ(resolver.asked, std::vector<std::string>{"alice"});
    // A profile's address costs no node call; the holder costs the record and the list.
    EXPECT_EQ(calls_since(from).size(), c.from_profile ? 0u : 2u);
  }
  // With no resolver at all the holder is paid, as when a resolver fails.
  auto without = app::name_payment_address(*client, "alice", nullptr);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->address, holder);
}

TEST(Sums, SaturateAtTheTop) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b, sum;
  };
  // The edges around the top: top - 5 plus 5 reaches it exactly, while plus 6 would wrap to 0.
  // Twice top / 2 + 1 is 2^64, which would also wrap to 0.
  for (const auto& c : std::vector<Case>{{1, 2, 3}, {top, 0, top}, {top, 5, top}, {top - 5, 5, top},
                                         {top - 5, 6, top}, {top / 2 + 1, top / 2 + 1, top}}) {
    EXPECT_EQ(app::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    // The same sum with the operands swapped, so a check that looks at only one of them is caught.
    EXPECT_EQ(app::saturating_add(c.b, c.a), c.sum);
  }
}

}  // namespace
