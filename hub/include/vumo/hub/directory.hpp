#pragma once
// The endpoint directory: one file per endpoint key in the hub's "endpoints" folder, holding the
// newest fresh record signed by that key. A put and the removal of an expired record of one key
// run one at a time under its lock stripe, so a stale read never removes a fresh put and the
// record with the greatest `at_ms` is the one left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/endpoint.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/hub/stripes.hpp"

namespace vumo::hub {

// A held record is dropped once it is this much older than the hub's clock.
inline constexpr std::uint64_t kEndpointMaxAgeMs = 86'400'000;

struct EndpointDirectory {
  std::filesystem::path folder;
  LockStripes* stripes = nullptr;
};

// The endpoint's file (named by the key's 64 lower-case hex digits), or none for a text that is
// no endpoint id.
std::optional<std::filesystem::path> directory_file_for(const std::filesystem::path& folder, std::string_view id);

// The held record, when it is fresh; an expired file is removed.
std::optional<core::EndpointRecord> endpoint_get(const EndpointDirectory& directory, std::string_view id,
                                                 std::uint64_t now_ms);

// Checks the record (id, freshness, address count, signature, order) and stores it. The failure
// is the text for the client.
Result<Ok, std::string> endpoint_put(const EndpointDirectory& directory, const core::EndpointRecord& record,
                                     std::uint64_t now_ms);

}  // namespace vumo::hub
