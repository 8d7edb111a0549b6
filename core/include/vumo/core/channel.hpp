#pragma once
// Channel declarations: who owns a channel, its kind, who may post, where posts are kept and,
// for a group, each member's sealed copy of the group key. Published as the member "channel"
// of the owner's profile document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/json_word.hpp"

namespace vumo::core {

enum class Kind : std::uint8_t { Broadcast, Group, Community };

const JsonVariants<Kind>& json_variants(JsonTag<Kind>);
template <>
struct JsonCodec<Kind> : JsonWordOrUnitMapCodec<Kind> {};

struct Channel {
  std::string name;
  Kind kind = Kind::Broadcast;
  std::vector<std::string> authors;
  std::vector<std::string> hubs;
  std::vector<std::string> members;
  std::map<std::string, std::string, std::less<>> keys;  // member name → sealed group key
  std::uint64_t epoch = 0;
  std::vector<std::string> moderators;
  std::vector<std::string> banned;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool operator==(const Channel&) const = default;
};

const JsonRecord<Channel>& json_record(JsonTag<Channel>);

std::string_view channel_kind_name(Kind kind);
// Only the three exact words.
std::optional<Kind> channel_kind_from_name(std::string_view name);

// A generic value: its members in byte order of their keys, "keys" only when there are any,
// "title" and "description" only when present.
Value channel_to_value(const Channel& channel);
// An object, or an array of at most eleven values in declared order (at least name and kind).
JsonResult<Channel> channel_from_value(const Value& value);

}  // namespace vumo::core
