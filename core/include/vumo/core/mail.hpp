#pragma once
// A mail item as a hub keeps it for its recipient, and the list a mailbox fetch answers with.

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
// Objects or arrays of five or six values; keys in any order, unknown ones ignored.
const JsonRecord<Waiting>& json_record(JsonTag<Waiting>);

// The items of a fetch result: an array whose every element reads, else the first failure.
JsonResult<std::vector<Waiting>> deserialize_waiting(const Value& value);

}  // namespace vumo::core
