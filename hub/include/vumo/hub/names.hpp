#pragma once
// Public answers about a BitName: its record from the hub's node and its profile document checked
// against the on-chain commitment. Documents the hub holds are used without a fetch; verified
// documents fetched from elsewhere are kept, as fetched, in the same map, for later resolutions
// and for the commitment lookups the hub serves.

#include <cstddef>
#include <string>
#include <string_view>

#include "vumo/services/profile_resolution.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/hub/http_server.hpp"
#include "vumo/hub/store.hpp"

namespace vumo::hub {

// Resolutions add documents only while the map holds fewer than this, hosted ones included.
inline constexpr std::size_t kMaxHeldDocuments = 50'000;
// Any text hashes to a name, but no name anyone registers comes near this many bytes (the "hash:"
// form is 69). A longer one is refused as unknown before it costs a worker or a node call.
inline constexpr std::size_t kLongestBitName = 1024;
bool could_be_bitname(std::string_view name);

// The source a document the hub holds is credited to.
inline constexpr std::string_view kThisResolver = "this resolver";

// A resolution that has no answer: 404 for a name the chain does not know, 502 for the rest.
struct NameFailure {
  unsigned status = 502;
  std::string text;
};

// No resolver, the per-lookup time-out, the hub's local-network flag; lookups end when the hub stops.
app::ProfileLookupSettings hub_lookup_settings(const HubStore& store);

// Adds a document that hashes to `commitment` while the map has room; an entry already held is
// never replaced. True when it was added. The caller holds the documents lock for writing.
bool hold_document(DocumentStore& documents, const std::string& commitment, core::Value document);

Result<app::ProfileResolution, NameFailure> resolve_name_cached(HubStore& store, std::string_view name);

// name, encryption_key, the verified document's payment map ({} otherwise) and verified, sorted.
core::Value name_pay_info(const app::ProfileResolution& resolution);

// The answer of GET /v1/names/{name} (pay false) or /v1/names/{name}/pay, for the decoded name.
HttpResponse name_route_answer(HubStore& store, std::string_view name, bool pay);

}  // namespace vumo::hub
