/*
 * Builds the texts that hub requests, endpoint records, channel posts and resolver publications
 * are stated in, derives ids by hashing, and gets statements signed through a node. Each statement
 * opens with a line naming its purpose and version, and reads_as_hub_statement knows those same
 * lines, so the two have to change together. sign_hub_request goes from a name to its hash, from
 * there to the record held by the node, and then has the node sign with the key in that record. A
 * failure at any of these steps comes back as a HubError, which display turns into a sentence.
 */
#include "vumo/core/hub.hpp"

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// Ids use only the first 16 of the hash's 32 bytes.
std::string id_of(const Hash32& hash) { return hex_encode(ByteView(hash.data(), 16)); }
}  // namespace

std::string mailbox_fetch_statement(std::string_view name, std::uint64_t at) {
  return fmt::format("vumo mailbox fetch v1\nname: {}\nat: {}", name, at);
}

std::string mailbox_ack_statement(std::string_view name, std::uint64_t at, const std::vector<std::string>& ids) {
  return fmt::format("vumo mailbox ack v1\nname: {}\nat: {}\nids: {}", name, at, join(ids));
}

std::string mailbox_deposit_statement(std::string_view to, std::string_view from, std::uint64_t at,
                                      std::string_view armored, const std::optional<std::string>& attachment) {
  // One running hash covers the armored text and then the attachment, so the statement carries a
  // fixed-size digest however large the envelope is.
  Blake3Hasher h;
  h.update(as_bytes(armored));
  if (attachment) h.update(as_bytes(*attachment));
  return fmt::format("vumo mailbox deposit v1\nto: {}\nfrom: {}\nat: {}\nenvelope: {}", to, from, at,
                     hex_encode_32(h.finalize()));
}

std::string endpoint_record_statement(std::string_view endpoint_id, std::uint64_t at,
                                      const std::vector<std::string>& addresses,
                                      const std::optional<std::string>& relay) {
  // The relay line is present even without a relay, with "-" as its value, so the layout keeps the
  // same four fields.
  return fmt::format("vumo endpoint record v1\nendpoint: {}\nat: {}\naddresses: {}\nrelay: {}", endpoint_id, at,
                     join(addresses), relay ? std::string_view(*relay) : std::string_view("-"));
}

std::string channel_post_body(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped: "a\r\nb" becomes "a\nb",
    // while "a\rb" keeps its return.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    body += text[i];
  }
  body.resize(trim_end(body).size());
  return body;
}

std::string channel_post_statement(std::string_view channel, std::string_view author, std::uint64_t at,
                                   std::string_view text) {
  // The body is normalised here, so a post gives the same statement, and through channel_post_id
  // the same id, whether its lines ended in CRLF or LF.
  return fmt::format("vumo channel post v1\nchannel: {}\nauthor: {}\nat: {}\n\n{}", channel, author, at,
                     channel_post_body(text));
}

std::string resolver_publish_statement(std::string_view name, const Hash32& commitment) {
  return fmt::format("vumo-resolver publish v1\nname: {}\ncommitment: {}", name, hex_encode_32(commitment));
}

bool reads_as_hub_statement(std::string_view text) {
  // Each statement's first line, with the line break a whole statement always has after it.
  static constexpr std::string_view kHeads[] = {
      "vumo mailbox fetch v1\n",   "vumo mailbox ack v1\n", "vumo mailbox deposit v1\n",
      "vumo endpoint record v1\n", "vumo channel post v1\n", "vumo-resolver publish v1\n",
  };
  for (const auto head : kHeads)
    if (text.starts_with(head)) return true;
  return false;
}

std::string hash_label(const Hash32& hash) { return "hash:" + hex_encode_32(hash); }

// Text with the "hash:" prefix, the form hash_label writes, is parsed instead of hashed. If its
// hex part does not parse, the result is empty; it is not hashed as a name.
std::optional<Hash32> bitname_hash_text(std::string_view text) {
  if (!text.starts_with("hash:")) return blake3_hash(text);
  auto parsed = parse_hex32(text.substr(5));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string mail_item_id(std::string_view armored, std::uint64_t sent_at_ms,
                         const std::optional<std::string>& attachment) {
  std::uint8_t be[8];
  // Writes the time most significant byte first, so the id does not depend on the machine's byte
  // order: 0x0102 gives six zero bytes, then 01, 02.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(sent_at_ms >> (56 - 8 * i));
  Blake3Hasher h;
  h.update(ByteView(be, 8));
  h.update(as_bytes(armored));
  if (attachment) h.update(as_bytes(*attachment));
  return id_of(h.finalize());
}

std::string channel_post_id(std::string_view channel, std::string_view author, std::uint64_t at,
                            std::string_view text) {
  return id_of(blake3_hash(channel_post_statement(channel, author, at, text)));
}

std::string HubError::display() const {
  // The meaning of text depends on the kind: a reason for Unreachable, the whole message for
  // Refused, a name for NotRegistered and NoSigningKey.
  switch (kind) {
    case Kind::BadAddress: return fmt::format("`{}` is not a usable hub address", url);
    case Kind::Unreachable: return fmt::format("cannot reach the hub at {} ({})", url, text);
    case Kind::Refused: return text;
    case Kind::NoMailbox: return fmt::format("the hub at {} does not run a mailbox", url);
    case Kind::NotRegistered: return fmt::format("no BitName called `{}` is registered", text);
    case Kind::NoSigningKey: return fmt::format("`{}` publishes no signing key, so it can't prove itself to a hub", text);
    case Kind::Node: return node.display();
  }
  return {};
}

Result<Hash32, HubError> bitname_hash(std::string_view text) {
  auto hash = bitname_hash_text(text);
  if (!hash) return Unexpected(HubError::not_registered(text));
  return *hash;
}

Result<std::string, HubError> sign_hub_request(NodeAccess& node, std::string_view name, std::string_view statement) {
  VUMO_TRY_ASSIGN(Hash32 hash, bitname_hash(name));
  auto record = node.bitname_data(hash);
  // The outer check is for a failed lookup, the next for a lookup that worked but found no record.
  // Both must pass before the key can be read.
  if (!record) return Unexpected(HubError::from_node(std::move(record).error()));
  if (!*record) return Unexpected(HubError::not_registered(name));
  if (!(*record)->signing_pubkey) return Unexpected(HubError::no_signing_key(name));
  auto signature = node.sign_arbitrary_msg(*(*record)->signing_pubkey, statement);
  if (!signature) return Unexpected(HubError::from_node(std::move(signature).error()));
  return std::move(*signature);
}

}  // namespace vumo::core
