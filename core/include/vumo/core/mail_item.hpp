#pragma once
// A sealed message as a hub holds it for its recipient: the envelope's values, the id the hub
// knows it by and when the hub stored it. The hub writes its mailbox files in this form and a
// client reads the fetched list with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/core/json_record.hpp"

namespace vumo::core {

struct Waiting {
  std::string id;  // the hub's id of the item, named again by the acknowledgement
  std::string from;
  std::string armored;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t stored_at_ms = 0;
  std::optional<std::string> attachment;  // never written as null
  bool operator==(const Waiting&) const = default;
};
// Written in this order, `attachment` left out when absent (null reads as absent); a list of
// five or six values reads in the same order.
const JsonRecord<Waiting>& json_record(JsonTag<Waiting>);

// The items of a fetch result: an array whose every element reads, else the first failure.
JsonResult<std::vector<Waiting>> deserialize_waiting(const Value& value);

// Bytes of the armored text and the attachment, the measure of a hub's size limit.
inline std::uint64_t waiting_text_bytes(const Waiting& w) {
  return w.armored.size() + (w.attachment ? w.attachment->size() : 0);
}

}  // namespace vumo::core
