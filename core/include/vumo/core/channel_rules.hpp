#pragma once
// Rules every side of a channel applies alike: who may post, the group key's sealed copies,
// group post bodies, and the channel declaration inside a profile document.

#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/channel.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/node_access.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

inline constexpr std::size_t kPostLimitBytes = 4096;

struct ChannelError {
  enum class Kind { Other, NotAChannel, MayNotPost, NotAMember, TooLong, Profile, Hub, Rpc };
  Kind kind = Kind::Other;
  std::string text;     // Other: the sentence; Hub, Rpc: the wrapped error's display text
  std::string name;     // NotAChannel, NotAMember: the name; MayNotPost: the author
  std::string channel;  // MayNotPost, NotAMember
  std::size_t length = 0;  // TooLong
  std::optional<ProfileError> profile;
  std::any wrapped;  // Hub: the hub error; Rpc: the node client's error

  static ChannelError other(std::string_view sentence) { return {Kind::Other, std::string(sentence), {}, {}, 0, {}, {}}; }
  static ChannelError not_a_channel(std::string_view name) { return {Kind::NotAChannel, {}, std::string(name), {}, 0, {}, {}}; }
  static ChannelError may_not_post(std::string_view author, std::string_view channel) {
    return {Kind::MayNotPost, {}, std::string(author), std::string(channel), 0, {}, {}};
  }
  static ChannelError not_a_member(std::string_view name, std::string_view channel) {
    return {Kind::NotAMember, {}, std::string(name), std::string(channel), 0, {}, {}};
  }
  static ChannelError too_long(std::size_t bytes) { return {Kind::TooLong, {}, {}, {}, bytes, {}, {}}; }
  static ChannelError from_profile(ProfileError e) { return {Kind::Profile, {}, {}, {}, 0, std::move(e), {}}; }
  static ChannelError from_node(NodeFailure f) { return {Kind::Rpc, f.text, {}, {}, 0, {}, std::move(f.error)}; }
  template <class HubErrorT>
  static ChannelError from_hub(HubErrorT e) {
    ChannelError c{Kind::Hub, e.display(), {}, {}, 0, {}, {}};
    c.wrapped = std::move(e);
    return c;
  }

  std::string display() const;
};

template <class T>
using ChannelResult = Result<T, ChannelError>;

bool channel_may_post(const Channel& channel, std::string_view name);

// base64(nonce ‖ XChaCha20-Poly1305 of the text under the group key, no associated data).
ChannelResult<std::string> group_post_seal(ByteView group_key, ByteView text);
// The post's text, or nothing for any failure (wrong key, damaged body, not UTF-8).
std::optional<std::string> group_post_open(ByteView group_key, std::string_view body);
// The length of the body group_post_seal gives for an n-byte text.
constexpr std::size_t group_post_body_length(std::size_t n) { return 4 * ((n + 40 + 2) / 3); }

ChannelResult<Hash32> unwrap_group_key(NodeAccess& node, const Channel& channel, std::string_view member);

std::optional<Channel> profile_channel(std::string_view publisher, const Value& document);
ChannelResult<Channel> fetch_channel(ProfileResolver& resolver, std::string_view name);
Value channels_serialize(const Value& document, const Channel& channel);

// The posting checks on a text, in their order: trimmed, not empty, within the limit. Gives the
// trimmed text to post.
ChannelResult<std::string> check_post_text(std::string_view text);
// A sealed group body must itself fit the hub's limit, which counts the body it is handed.
ChannelResult<Ok> check_post_body(std::string_view body);

}  // namespace vumo::core
