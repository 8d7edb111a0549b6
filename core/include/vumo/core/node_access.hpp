#pragma once
// What the core asks of the BitNames node and of profile resolution. The node client and the
// profile resolver are built on top of the core, so the core declares these small interfaces
// and they implement them; tests pass in-memory fakes.

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/node_failure.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

// The parts of a name's on-chain record the core reads.
struct NameRecord {
  std::string seq_id;
  std::optional<std::string> signing_pubkey;
  std::optional<std::string> encryption_pubkey;
};

class NodeAccess {
 public:
  virtual ~NodeAccess() = default;
  // Nothing when the node reports the name missing.
  virtual Result<std::optional<NameRecord>, NodeFailure> bitname_data(const Hash32& name_hash) = 0;
  virtual Result<std::string, NodeFailure> sign_arbitrary_msg(std::string_view verifying_key,
                                                              std::string_view message) = 0;
  virtual Result<Bytes, NodeFailure> decrypt_msg(std::string_view encryption_key, std::string_view ciphertext) = 0;
};

// One place a profile document can be fetched from.
struct ProfileSource {
  enum class Kind { Resolver, NameServer };
  Kind kind = Kind::NameServer;
  std::string where;  // Resolver: the URL as configured; NameServer: the address text, or "none"
  static ProfileSource resolver(std::string url) { return {Kind::Resolver, std::move(url)}; }
  static ProfileSource name_server(std::string addr) { return {Kind::NameServer, std::move(addr)}; }
  bool operator==(const ProfileSource&) const = default;
};

// A source that gave nothing usable, and why.
struct FetchAttempt {
  ProfileSource source;
  std::string outcome;
  bool operator==(const FetchAttempt&) const = default;
};

// The outcome of checking a fetched document against the name's on-chain commitment.
struct ProfileCheck {
  enum class Kind { None, Verified, Unverified };
  Kind kind = Kind::None;
  std::optional<ProfileSource> source;  // Verified: who served the matching document
  std::vector<FetchAttempt> attempts;   // Unverified: in the order the sources were tried
  static ProfileCheck none() { return {}; }
  static ProfileCheck verified(ProfileSource from) { return {Kind::Verified, std::move(from), {}}; }
  static ProfileCheck unverified(std::vector<FetchAttempt> tried) { return {Kind::Unverified, std::nullopt, std::move(tried)}; }
  bool is_verified() const { return kind == Kind::Verified; }
  bool operator==(const ProfileCheck&) const = default;
};

struct ResolvedProfile {
  // Verified only: the document with its links replaced by what they name (or "$error" objects).
  std::optional<Value> document;
  // Verified only: the document exactly as fetched, the one that hashes to the commitment.
  std::optional<Value> fetched;
  ProfileCheck check;
  // The expanded document, only when it was found and matches the chain.
  const Value* verified_document() const { return document && check.is_verified() ? &*document : nullptr; }
};

// What an own name's profile is republished from: the document as fetched (a republished
// expansion would commit its links' targets), an empty one when the name has no profile, and a
// failure when a profile exists but cannot be verified, so it is never replaced unseen.
Result<Value, ProfileError> profile_to_republish(const ResolvedProfile& resolved);

class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual Result<ResolvedProfile, ProfileError> resolve_profile_doc(std::string_view name) = 0;
};

}  // namespace vumo::core
