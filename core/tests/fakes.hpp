/*
 * Lets tests run against a node and a profile resolver that answer from maps filled in beforehand,
 * so no request leaves the process. The node notes each call by name in calls before it looks
 * anything up. A missing key becomes a failure there, while the resolver tries failures first,
 * then profiles, and falls back to an empty profile.
 */
#pragma once
// In-memory stand-ins for the node and the profile resolver.

#include <map>
#include <string>
#include <vector>

#include "vumo/core/blake3.hpp"
#include "vumo/core/node_access.hpp"

namespace vumo::test {

struct FakeNodeError {
  std::string message;
  std::string display() const { return "`node` failed: " + message + " (code -1)"; }
};

class FakeNode : public core::NodeAccess {
 public:
  std::map<std::string, core::NameRecord> names;
  std::map<std::pair<std::string, std::string>, core::Bytes> decryptions;  // (key, ciphertext) → plaintext
  std::map<std::string, std::string> signing;                              // verifying key → signature prefix
  bool fail = false;
  std::vector<std::string> calls;

  // The map is keyed by plain name but asked by hash, so names are hashed in turn until one
  // matches. An unknown hash is a success holding nullopt, unlike the failure that the fail flag
  // brings; the other two methods don't read that flag.
  vumo::Result<std::optional<core::NameRecord>, core::NodeFailure> bitname_data(const core::Hash32& hash) override {
    calls.push_back("bitname_data");
    if (fail) return vumo::Unexpected(core::NodeFailure::from(FakeNodeError{"unreachable"}));
    for (const auto& [name, record] : names)
      if (core::blake3_hash(core::as_bytes(name)) == hash) return std::optional<core::NameRecord>(record);
    return std::optional<core::NameRecord>();
  }
  vumo::Result<std::string, core::NodeFailure> sign_arbitrary_msg(std::string_view key, std::string_view message) override {
    calls.push_back("sign_arbitrary_msg");
    auto it = signing.find(std::string(key));
    if (it == signing.end()) return vumo::Unexpected(core::NodeFailure::from(FakeNodeError{"key does not exist"}));
    // Prefix, colon and BLAKE3 hex of the message: a test can compute the expected text itself,
    // and it changes with the message.
    return it->second + ":" + core::blake3_hex(core::as_bytes(message));
  }
  vumo::Result<core::Bytes, core::NodeFailure> decrypt_msg(std::string_view key, std::string_view ciphertext) override {
    calls.push_back("decrypt_msg");
    auto it = decryptions.find({std::string(key), std::string(ciphertext)});
    if (it == decryptions.end()) return vumo::Unexpected(core::NodeFailure::from(FakeNodeError{"key does not exist"}));
    return it->second;
  }
};

class FakeResolver : public core::ProfileResolver {
 public:
  std::map<std::string, core::ResolvedProfile> profiles;
  std::map<std::string, core::ProfileError> failures;

  vumo::Result<core::ResolvedProfile, core::ProfileError> resolve_profile_doc(std::string_view name) override {
    if (auto f = failures.find(std::string(name)); f != failures.end()) return vumo::Unexpected(f->second);
    if (auto p = profiles.find(std::string(name)); p != profiles.end()) return p->second;
    return core::ResolvedProfile{};
  }
  void verified(const std::string& name, core::Value doc) {
    // The document fills both of the first two members here, whereas unverified() leaves the
    // second one nullopt.
    profiles[name] = {doc, doc, core::ProfileCheck::verified(core::ProfileSource::resolver("https://resolver.test"))};
  }
  void unverified(const std::string& name, core::Value doc) {
    // What was fetched does not count: a resolver hands out no document it could not verify.
    profiles[name] = {std::move(doc), std::nullopt,
                      core::ProfileCheck::unverified({{core::ProfileSource::name_server("none"), "own server"}})};
  }
};

}  // namespace vumo::test
