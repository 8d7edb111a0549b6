#pragma once
// A hub's description of itself, as `vumo_hub_info` answers it. Every member may be missing;
// the client passes the values on as the hub sent them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/core/json_record.hpp"

namespace vumo::core {

struct HubInfo {
  std::optional<std::string> name;
  std::vector<std::string> roles;
  std::optional<std::string> relay_url;
  std::uint64_t retention_days = 0;
  std::uint64_t max_envelope_bytes = 0;
  std::uint64_t max_envelopes_per_name = 0;
  std::optional<std::string> version;
  bool operator==(const HubInfo&) const = default;
};

// Also read from a list of the values in member order; a shorter list defaults the rest.
const JsonRecord<HubInfo>& json_record(JsonTag<HubInfo>);
JsonResult<HubInfo> deserialize_hub_info(const Value& value);

}  // namespace vumo::core
