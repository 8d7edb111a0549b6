/*
 * Ties the JSON keys of a hub's self-description to the members of HubInfo in one table, which
 * deserialization through json_from_value relies on.
 */
#include "vumo/core/hub_info.hpp"

namespace vumo::core {

// The unnamed tag only selects this overload by type. The static table is built once, on the first
// call, so the returned reference stays usable for later callers.
const JsonRecord<HubInfo>& json_record(JsonTag<HubInfo>) {
  // Text members read null as absent; the list and the counts refuse null.
  static const auto r = JsonRecord<HubInfo>("struct HubInfo")
                            .field("name", &HubInfo::name, kJsonDefault)
                            .field("roles", &HubInfo::roles, kJsonDefault)
                            .field("relay_url", &HubInfo::relay_url, kJsonDefault)
                            .field("retention_days", &HubInfo::retention_days, kJsonDefault)
                            .field("max_envelope_bytes", &HubInfo::max_envelope_bytes, kJsonDefault)
                            .field("max_envelopes_per_name", &HubInfo::max_envelopes_per_name, kJsonDefault)
                            .field("version", &HubInfo::version, kJsonDefault);
  return r;
}

JsonResult<HubInfo> deserialize_hub_info(const Value& value) { return json_from_value<HubInfo>(value); }

}  // namespace vumo::core
