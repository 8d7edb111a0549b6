/*
 * Handles peer-to-peer endpoint ids and the signed records that say where an endpoint can be
 * reached. An id is the Ed25519 public key of a 32-byte secret, read from hex or base-32.
 * make_endpoint_record signs a statement over the id, time, addresses and relay;
 * check_endpoint_record rebuilds that statement from a received record and verifies it against the
 * id before handing out addresses. Both sides rest on endpoint_record_statement, so a change to
 * its output makes existing signatures fail.
 */
#include "vumo/core/endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cctype>

#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/log.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

constexpr std::string_view kLogTarget = "vumo_chat";

// sodium_init returns 1 when it has already run, so anything not negative counts as ready. The
// static keeps the first answer for later calls.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// RFC 4648 base-32 without padding; the text is upper-cased first. Trailing bits must be zero.
std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char raw : text) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // For `MY` the values 12 and 24 make 408 in ten bits: 408 >> 2 is the byte 0x66, and the two
    // bits left are zero.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // Five or more bits left over mean a last character that added nothing to the output, as with a
  // lone `A`. `MZ` leaves 409 & 3 = 1 and fails too, so a byte string has one spelling apart from
  // case.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// libsodium also refuses points of small order or outside the main subgroup, so 32 arbitrary bytes
// may well fail here.
bool is_valid_point(const Key32& key) {
  return sodium_ready() && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // `0` passes, but `080` and `65536` do not. The five-digit limit above keeps the sum far from
  // overflow.
  return value <= 65535 && (text.size() == 1 || text[0] != '0');
}

// scheme "://" host, no white space or control characters.
bool is_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  const auto rest = text.substr(sep + 3);
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  // A part such as `:80` has a port but no host, and one starting with `@` has empty user info.
  if (host.empty() || host.front() == ':' || host.front() == '@') return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return utf8_valid(text);
}

}  // namespace

std::string ChatError::display() const {
  switch (kind) {
    case Kind::CannotStart: return fmt::format("cannot start peer-to-peer networking: {}", text);
    case Kind::BadEndpoint: return fmt::format("`{}` is not a valid endpoint id", text);
    case Kind::Unreachable: return fmt::format("could not reach them: {}", text);
    case Kind::Undelivered: return fmt::format("the message could not be delivered: {}", text);
    case Kind::TooLarge: return fmt::format("the message is too large ({} bytes)", bytes);
  }
  return text;
}

std::string endpoint_id_text(const Key32& id) { return hex_encode(ByteView(id.data(), id.size())); }

std::optional<Key32> read_endpoint_id(std::string_view text) {
  text = trim(text);
  std::optional<Bytes> bytes;
  // Length decides the form: 32 bytes take 64 hex digits but 52 base-32 characters, so the two
  // cannot be confused. Upper-case hex leaves `bytes` empty and is refused.
  if (text.size() == 64) {
    if (is_lower_hex(text)) bytes = hex_decode(text);
  } else {
    bytes = base32_decode(text);
  }
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!is_valid_point(key)) return std::nullopt;
  return key;
}

Result<Key32, ChatError> endpoint_id_from_str(std::string_view text) {
  if (auto key = read_endpoint_id(text)) return *key;
  return Unexpected(ChatError::bad_endpoint(text));
}

Key32 endpoint_public_key(const Key32& secret) {
  sodium_ready();
  Key32 pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
  // libsodium's secret key holds the seed as its first half, so the stack copy is wiped.
  sodium_memzero(sk, sizeof sk);
  return pk;
}

Key32 new_secret_key() {
  sodium_ready();
  Key32 key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

const JsonRecord<EndpointRecord>& json_record(JsonTag<EndpointRecord>) {
  // Declared in byte order of the keys, the order hubs write them in.
  static const auto r = JsonRecord<EndpointRecord>("struct EndpointRecord")
                            .field("addresses", &EndpointRecord::addresses)
                            .field("at_ms", &EndpointRecord::at_ms)
                            .field("endpoint_id", &EndpointRecord::endpoint_id)
                            .field("relay_url", &EndpointRecord::relay_url)
                            .field("signature", &EndpointRecord::signature);
  return r;
}

Value endpoint_record_value(const EndpointRecord& record) {
  Value v = Value::object();
  v["addresses"] = record.addresses;
  v["at_ms"] = record.at_ms;
  v["endpoint_id"] = record.endpoint_id;
  // An absent relay is written as null, so the object has the same five keys either way.
  v["relay_url"] = record.relay_url ? Value(*record.relay_url) : Value(nullptr);
  v["signature"] = record.signature;
  return v;
}

bool is_socket_address(std::string_view text) {
  std::string host;
  std::string_view port;
  int family;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    // In `[h]:80` the `]:` is at 2, so the host is one character from 1 and the port starts at 4.
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    family = AF_INET6;
  } else {
    // An IPv6 address without brackets also lands here; its host part still holds a colon, which
    // inet_pton refuses for AF_INET.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    family = AF_INET;
  }
  if (!is_port(port) || host.find('%') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(family, host.c_str(), buf) == 1;
}

EndpointRecord make_endpoint_record(const Key32& secret, const std::vector<std::string>& addresses,
                                    const std::vector<std::string>& relays, std::uint64_t at_ms) {
  sodium_ready();
  EndpointRecord record;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  record.endpoint_id = hex_encode(ByteView(pk, sizeof pk));
  // The cap counts accepted addresses, so malformed entries take up no place.
  for (const auto& a : addresses)
    if (is_socket_address(a) && record.addresses.size() < kMaxRecordAddresses) record.addresses.push_back(a);
  if (!relays.empty()) record.relay_url = relays.front();
  record.at_ms = at_ms;
  // Built from the record's fields after filtering, not from the arguments, because the receiver
  // rebuilds the text from what the record holds.
  const auto text = endpoint_record_statement(record.endpoint_id, at_ms, record.addresses, record.relay_url);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
  sodium_memzero(sk, sizeof sk);
  record.signature = hex_encode(ByteView(sig, sizeof sig));
  return record;
}

bool verify_endpoint_signature(std::string_view endpoint_id, std::string_view message, std::string_view signature) {
  const auto key = read_endpoint_id(endpoint_id);
  if (!key) return false;
  while (signature.starts_with("0x")) signature.remove_prefix(2);
  if (signature.size() % 2 != 0) return false;
  const auto sig = hex_decode(signature);
  // The length must be checked before verifying: libsodium takes a bare pointer and reads 64 bytes
  // from it.
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

std::optional<PeerAddress> check_endpoint_record(const EndpointRecord& record) {
  const auto key = read_endpoint_id(record.endpoint_id);
  if (!key) return std::nullopt;
  // The statement uses the addresses as received. Dropping malformed ones first would change the
  // text and make a genuine signature fail.
  const auto text = endpoint_record_statement(record.endpoint_id, record.at_ms, record.addresses, record.relay_url);
  if (!verify_endpoint_signature(record.endpoint_id, text, record.signature)) {
    log_warn(kLogTarget, "a directory returned an unsigned record", {{"endpoint", record.endpoint_id}});
    return std::nullopt;
  }
  PeerAddress peer;
  peer.endpoint_id = *key;
  for (const auto& a : record.addresses)
    if (is_socket_address(a)) peer.addresses.push_back(a);
  if (record.relay_url && is_url(*record.relay_url)) peer.relays.push_back(*record.relay_url);
  // A verified record that leaves nowhere to connect to counts as no record.
  if (peer.addresses.empty() && peer.relays.empty()) return std::nullopt;
  return peer;
}

}  // namespace vumo::core
