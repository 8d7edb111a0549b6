/*
 * Decides who may post in a channel, encrypts and decrypts group posts, and reads channel
 * descriptions from profiles. A group key reaches a member as a copy wrapped for them:
 * unwrap_group_key recovers it, and group_post_seal and group_post_open take such a key for post
 * bodies. Descriptions sit inside a profile document under `channel`; channels_serialize puts one
 * there, and fetch_channel reads it back through profile_channel, from a verified document only.
 */
#include "vumo/core/channel_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {
bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Copies the key into the fixed-size type the cipher takes; other lengths give nullopt rather than
// being cut or padded. The callers wipe the copy.
std::optional<AeadKey> group_key_of(ByteView key) {
  if (key.size() != 32) return std::nullopt;
  AeadKey k{};
  std::copy(key.begin(), key.end(), k.begin());
  return k;
}
}  // namespace

std::string ChannelError::display() const {
  switch (kind) {
    case Kind::Other: return text;
    case Kind::NotAChannel: return fmt::format("`{}` is not a channel: its BitName publishes no channel description", name);
    case Kind::MayNotPost: return fmt::format("`{}` may not post to {}", name, channel);
    case Kind::NotAMember: return fmt::format("`{}` is not a member of {}, so there is no key for them", name, channel);
    case Kind::TooLong: return fmt::format("that post is too long ({} bytes; the limit is {})", length, kPostLimitBytes);
    case Kind::Profile: return profile ? profile->display() : std::string();
    case Kind::Hub:
    case Kind::Rpc: return text;
  }
  return {};
}

// The ban list is checked first, so it overrides every other role, even the channel's own name.
// After that a broadcast admits its own name and its authors, a group admits its members as well,
// and a community admits anyone.
bool channel_may_post(const Channel& channel, std::string_view name) {
  if (listed(channel.banned, name)) return false;
  switch (channel.kind) {
    case Kind::Broadcast: return name == channel.name || listed(channel.authors, name);
    case Kind::Group: return name == channel.name || listed(channel.members, name) || listed(channel.authors, name);
    case Kind::Community: return true;
  }
  return false;
}

// The body is base64 of the 24-byte nonce followed by the sealed bytes; group_post_open splits it
// at the same offset. The nonce is drawn afresh for each post because reusing one under the same
// key would break the encryption.
ChannelResult<std::string> group_post_seal(ByteView group_key, ByteView text) {
  auto key = group_key_of(group_key);
  if (!key) return Unexpected(ChannelError::other("that group key is the wrong size"));
  const AeadNonce nonce = random_array<24>();
  auto sealed = aead_seal(*key, nonce, text);
  secure_zero(*key);
  if (!sealed) return Unexpected(ChannelError::other("the post could not be encrypted"));
  Bytes body(nonce.begin(), nonce.end());
  body.insert(body.end(), sealed->begin(), sealed->end());
  return base64_encode(body);
}

std::optional<std::string> group_post_open(ByteView group_key, std::string_view body) {
  auto key = group_key_of(group_key);
  auto bytes = base64_decode(body);
  std::optional<Bytes> plain;
  // A body must hold at least the nonce, or copy_n and subspan would read past its end. Exactly 24
  // bytes leave an empty ciphertext for aead_open to judge.
  if (key && bytes && bytes->size() >= 24) {
    AeadNonce nonce{};
    std::copy_n(bytes->begin(), 24, nonce.begin());
    plain = aead_open(*key, nonce, ByteView(*bytes).subspan(24));
  }
  if (key) secure_zero(*key);
  if (!plain || !utf8_valid(as_chars(*plain))) return std::nullopt;
  return to_string(*plain);
}

ChannelResult<Hash32> unwrap_group_key(NodeAccess& node, const Channel& channel, std::string_view member) {
  const auto copy = channel.keys.find(member);
  if (copy == channel.keys.end()) return Unexpected(ChannelError::not_a_member(member, channel.name));
  // The member's record, found under the hash of the name, supplies the public key handed to
  // decrypt_msg. An error here is the node's; an empty value inside a good result means the name
  // is not registered.
  auto record = node.bitname_data(blake3_hash(as_bytes(member)));
  if (!record) return Unexpected(ChannelError::from_node(std::move(record).error()));
  if (!*record) return Unexpected(ChannelError::other(fmt::format("no BitName called `{}` is registered", member)));
  const auto& key_text = (*record)->encryption_pubkey;
  if (!key_text) return Unexpected(ChannelError::other(fmt::format("`{}` publishes no encryption key", member)));
  auto opened = node.decrypt_msg(*key_text, copy->second);
  if (!opened) return Unexpected(ChannelError::from_node(std::move(opened).error()));
  // Bytes that are not UTF-8 cannot be base64 text, whatever replaces them.
  std::optional<Bytes> key;
  if (utf8_valid(as_chars(*opened))) key = base64_decode(as_chars(*opened));
  secure_zero(*opened);
  if (!key || key->size() != 32) {
    if (key) secure_zero(*key);
    return Unexpected(ChannelError::other("that group key is damaged"));
  }
  Hash32 out{};
  std::copy(key->begin(), key->end(), out.begin());
  secure_zero(*key);
  return out;
}

std::optional<Channel> profile_channel(std::string_view publisher, const Value& document) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find("channel");
  if (it == document.end()) return std::nullopt;
  auto channel = channel_from_value(*it);
  if (!channel) return std::nullopt;
  // The publisher's name replaces the one in the document, so a profile cannot describe itself as
  // another's channel.
  channel->name = std::string(publisher);
  return std::move(*channel);
}

ChannelResult<Channel> fetch_channel(ProfileResolver& resolver, std::string_view name) {
  auto resolved = resolver.resolve_profile_doc(name);
  if (!resolved) return Unexpected(ChannelError::from_profile(std::move(resolved).error()));
  const Value* document = resolved->verified_document();
  if (!document) return Unexpected(ChannelError::not_a_channel(name));
  auto channel = profile_channel(name, *document);
  if (!channel) return Unexpected(ChannelError::not_a_channel(name));
  return std::move(*channel);
}

Value channels_serialize(const Value& document, const Channel& channel) {
  // Starts from the existing document so that its other entries survive; a value that is not an
  // object is replaced by a new one.
  Value out = document.is_object() ? document : Value::object();
  out["channel"] = channel_to_value(channel);
  return out;
}

ChannelResult<std::string> check_post_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return Unexpected(ChannelError::other("Write something first."));
  if (trimmed.size() > kPostLimitBytes) return Unexpected(ChannelError::too_long(trimmed.size()));
  return std::string(trimmed);
}

// Unlike check_post_text, this takes the body as it stands, without trimming, and lets an empty
// one pass.
ChannelResult<Ok> check_post_body(std::string_view body) {
  if (body.size() > kPostLimitBytes) return Unexpected(ChannelError::too_long(body.size()));
  return Ok{};
}

}  // namespace vumo::core
