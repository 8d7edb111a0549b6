/*
 * Maps channels and their kinds to and from JSON. Two static tables, one of kind words and one of
 * the fields of Channel, drive the conversions in both directions, so a name is spelled in one
 * place. They are built on first use and returned by reference, valid for the life of the program.
 */
#include "vumo/core/channel.hpp"

namespace vumo::core {

const JsonVariants<Kind>& json_variants(JsonTag<Kind>) {
  static const JsonVariants<Kind> v = {
      {Kind::Broadcast, "broadcast"}, {Kind::Group, "group"}, {Kind::Community, "community"}};
  return v;
}

const JsonRecord<Channel>& json_record(JsonTag<Channel>) {
  using Text = std::optional<std::string>;
  // A local static is initialised once even when several threads make the first call together.
  static const auto r =
      JsonRecord<Channel>("struct Channel")
          .field("name", &Channel::name, kJsonDefault)
          .field("kind", &Channel::kind)
          .field("authors", &Channel::authors, kJsonDefault)
          .field("hubs", &Channel::hubs, kJsonDefault)
          .field("members", &Channel::members, kJsonDefault)
          .field("keys", &Channel::keys, kJsonDefault | kJsonOmitEmpty)
          .field("epoch", &Channel::epoch, kJsonDefault)
          .field("moderators", &Channel::moderators, kJsonDefault)
          .field("banned", &Channel::banned, kJsonDefault)
          .field<Text>("title", &Channel::title, kJsonDefault | kJsonOmitEmpty | kJsonNullIsDefault)
          .field<Text>("description", &Channel::description, kJsonDefault | kJsonOmitEmpty | kJsonNullIsDefault);
  return r;
}

std::string_view channel_kind_name(Kind kind) { return json_word(kind); }

std::optional<Kind> channel_kind_from_name(std::string_view name) {
  // Matching is exact and case-sensitive; a word outside the table, the empty string included,
  // gives nullopt.
  for (const auto& [kind, word] : json_variants(JsonTag<Kind>{}))
    if (word == name) return kind;
  return std::nullopt;
}

Value channel_to_value(const Channel& channel) { return json_value_from(json_node_from(json_doc(channel))); }

JsonResult<Channel> channel_from_value(const Value& value) { return json_from_value<Channel>(value); }

}  // namespace vumo::core
