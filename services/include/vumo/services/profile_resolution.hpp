#pragma once
// Resolving what a name publishes: the record from the node, the document by its commitment from
// the resolver and the name's own server, and the linked documents inside it. Every call runs in
// the caller's thread, one request at a time, and keeps nothing between calls.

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

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/node_access.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

using core::ProfileError;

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

core::Doc profile_source_doc(const core::ProfileSource& source);
core::Doc profile_check_doc(const core::ProfileCheck& check);
// name, hash, seq_id, commitment, socket_addr, signing_key, encryption_key, status, document
core::Doc profile_resolution_doc(const ProfileResolution& resolution);

}  // namespace vumo::app
