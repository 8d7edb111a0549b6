#pragma once
// Profile documents over the network: publishing one (at a hosted resolver or at the user's own
// address) and committing to it on chain, and resolving what a name publishes: the record from
// the node, the document by its commitment from the resolver and the name's own server, and the
// linked documents inside it. Every call runs in the caller's thread, one request at a time, and
// keeps nothing between calls.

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

// ---- resolving ----

inline constexpr std::chrono::seconds kLookupTimeout{6};
inline constexpr std::uint64_t kLookupMaxBytes = 131'072;
inline constexpr std::uint32_t kLookupsPerResolution = 16;
inline constexpr std::uint8_t kMaxLinkDepth = 3;

struct ProfileLookupSettings {
  std::optional<std::string> resolver_url;  // absent when the setting is blank; otherwise as stored
  std::chrono::nanoseconds timeout = kLookupTimeout;
  bool allow_private = false;
  // When set and true, lookups under way end and further ones fail (a server that stops).
  std::shared_ptr<const std::atomic<bool>> cancel;
};
ProfileLookupSettings profile_lookup_settings(const ProfileSettings& settings);

// Shared by every lookup of one resolution, linked data included.
struct LookupContext {
  ProfileLookupSettings settings;
  std::uint32_t lookups = 0;
};

// A numeric socket address: "a.b.c.d:port" or "[v6]:port".
using SocketAddr = std::variant<rpc::SocketAddrV4, rpc::SocketAddrV6>;
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
std::string socket_addr_text(const SocketAddr& addr);
bool is_local_network_socket(const SocketAddr& addr);

// One `bitname_commit` request on a client of its own; the document or why there is none.
Result<core::Value, std::string> lookup_via_resolver(LookupContext& context, std::string_view url,
                                                     const std::optional<std::string>& parameter);

struct FetchOutcome {
  std::optional<core::Value> document;  // found: it hashes to the commitment
  core::ProfileSource source;           // found: where
  std::vector<core::FetchAttempt> attempts;  // not found: every source tried, in order
  bool found() const { return document.has_value(); }
};
// The resolver when one is set, then the server at `address`. Never fails.
FetchOutcome fetch_by_commitment(const std::optional<SocketAddr>& address, LookupContext& context,
                                 const core::Hash32& commitment, bool top_level);

// Replaces, in place and in key order, every link among the member values by the document it
// names or by {"$error": reason}. Never fails.
void resolve_map_links(core::Value& object, const std::optional<SocketAddr>& default_address,
                       LookupContext& context, std::uint8_t depth);
void resolve_link_value(core::Value& value, const std::optional<SocketAddr>& default_address,
                        LookupContext& context, std::uint8_t depth);

struct ProfileResolution {
  std::string name;
  core::Hash32 hash{};
  std::string seq_id;
  std::optional<std::string> commitment;
  std::optional<std::string> socket_addr;
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  core::ProfileCheck status;
  std::optional<core::Value> document;  // verified: links expanded
  std::optional<core::Value> fetched;   // verified: as fetched (kept out of the reply)
};

// Fails only when the name cannot be looked up.
Result<ProfileResolution, ProfileError> resolve_profile_doc(rpc::RpcClient& node, std::string_view name,
                                                            const ProfileLookupSettings& settings);

// A document already held for a commitment, and the source to credit when it is used.
struct KnownDocument {
  core::Value document;
  core::ProfileSource source;
};
// Asked once, with the name's commitment as 64 lower-case hex digits, before any lookup.
using KnownDocumentProbe = std::function<std::optional<KnownDocument>(const std::string& commitment)>;
// As above; a held document that hashes to the commitment is taken without fetching it (its links
// are still fetched), one that does not is dropped without a lookup.
Result<ProfileResolution, ProfileError> resolve_profile_doc(rpc::RpcClient& node, std::string_view name,
                                                            const ProfileLookupSettings& settings,
                                                            const KnownDocumentProbe& known);

// What an own name's profile is changed from before it is published again: the verified document
// as fetched (before its links are expanded), an empty object when the name has no profile, and
// the resolution's reason when a profile exists but does not verify (so an unreachable server
// never wipes it).
Result<core::Value, ProfileError> own_profile_base(rpc::RpcClient& node, std::string_view name,
                                                   const ProfileLookupSettings& settings);

core::Doc profile_source_doc(const core::ProfileSource& source);
core::Doc profile_check_doc(const core::ProfileCheck& check);
// name, hash, seq_id, commitment, socket_addr, signing_key, encryption_key, status, document
core::Doc profile_resolution_doc(const ProfileResolution& resolution);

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
