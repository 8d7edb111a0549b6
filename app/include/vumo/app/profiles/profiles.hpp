#pragma once
// Profile documents over the network: publishing one (at a hosted resolver or at the user's own
// address) and committing to it on chain, and the backend's side of resolving what a name
// publishes (lookup settings from the user's settings, the resolver the core calls, the base of a
// republished profile) over the resolution the hub shares (vumo/services/profile_resolution.hpp).
// Every call runs in the caller's thread, one request at a time, and keeps nothing between calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vumo/app/names/names_store.hpp"
#include "vumo/app/state/settings.hpp"
#include "vumo/services/profile_resolution.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/node_access.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

using core::ProfileError;

// ---- publishing ----

// Where a published document is kept: {"kind":"resolver","url":…} or {"kind":"self_hosted","addr":…}.
struct Hosting {
  enum class Kind { Resolver, SelfHosted };
  Kind kind = Kind::Resolver;
  std::string url;         // Resolver
  Ipv4SocketAddr addr;     // SelfHosted
  static Hosting resolver(std::string url) { return {Kind::Resolver, std::move(url), {}}; }
  static Hosting self_hosted(Ipv4SocketAddr addr) { return {Kind::SelfHosted, {}, addr}; }
  bool operator==(const Hosting&) const = default;
};

// What a hosted resolver answers to `vumo_resolver_info`.
struct ResolverInfo {
  rpc::SocketAddrV4 bitname_commit_addr_v4;
};
core::JsonResult<ResolverInfo> deserialize_resolver_info(const core::Value& value);

// Stores the document at the resolver under a signature of the name's signing key; gives the
// address at which the resolver serves it.
Result<rpc::SocketAddrV4, ProfileError> publish_to_resolver(rpc::RpcClient& node, std::string_view url,
                                                            std::string_view name, const core::Value& document);

// Checks the document, puts it where `hosting` says and sends the name update that commits to
// it; the job the caller stores. Nothing is stored locally.
Result<ProfilePublish, ProfileError> publish_profile_doc(rpc::RpcClient& node, std::string_view name,
                                                         std::uint64_t started_at_ms, const core::Value& document,
                                                         const Hosting& hosting);

// ---- resolving (the shared part in vumo/services/profile_resolution.hpp) ----

ProfileLookupSettings profile_lookup_settings(const ProfileSettings& settings);

// What an own name's profile is changed from before it is published again: the verified document
// as fetched (before its links are expanded), an empty object when the name has no profile, and
// the resolution's reason when a profile exists but does not verify (so an unreachable server
// never wipes it).
Result<core::Value, ProfileError> own_profile_base(rpc::RpcClient& node, std::string_view name,
                                                   const ProfileLookupSettings& settings);

// Resolution for the core's features, with the settings read at each call.
class RpcProfileResolver final : public core::ProfileResolver {
 public:
  RpcProfileResolver(rpc::RpcClientRef node, ProfileSettings settings)
      : node_(std::move(node)), settings_(std::move(settings)) {}
  Result<core::ResolvedProfile, ProfileError> resolve_profile_doc(std::string_view name) override;

 private:
  rpc::RpcClientRef node_;
  ProfileSettings settings_;
};

}  // namespace vumo::app

template <>
struct vumo::core::JsonCodec<vumo::app::Hosting> {
  static JsonResult<vumo::app::Hosting> read(const JsonNode& n);
  static Doc write(const vumo::app::Hosting& h);
};
