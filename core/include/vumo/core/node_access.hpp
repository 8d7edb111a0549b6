#pragma once
// What the core asks of the BitNames node and of profile resolution. The node client and the
// profile resolver are built on top of the core, so the core declares these small interfaces
// and they implement them; tests pass in-memory fakes.

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The outcome of checking a fetched document against the name's on-chain commitment.
struct ProfileCheck {
  enum class Kind { Verified, None, Unverified };
  Kind kind = Kind::None;
  std::string source;                 // Verified: who served the matching document
  std::vector<std::string> attempts;  // Unverified
  bool is_verified() const { return kind == Kind::Verified; }
};

struct ResolvedProfile {
  std::optional<Value> document;  // a JSON object, when one was found
  ProfileCheck check;
  // The document, only when it was found and matches the chain.
  const Value* verified_document() const { return document && check.is_verified() ? &*document : nullptr; }
};

class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual Result<ResolvedProfile, ProfileError> resolve_profile_doc(std::string_view name) = 0;
};

}  // namespace vumo::core
