/*
 * Turns keys, signatures and addresses typed as text into checked values, and 32-byte keys back
 * into text. Key text is Bech32m with a prefix naming the key's kind, while hashes and signatures
 * are hex. The parsers trim first and return either a normalized value or a KeyTextError that
 * quotes the input, while the optional-returning functions give no reason for a refusal.
 */
#include "vumo/core/key_text.hpp"

#include <fmt/format.h>

#include "vumo/core/bech32.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

std::string KeyTextError::display() const {
  if (kind == Kind::BadHex) return fmt::format("expected 64 hex characters, got `{}`", text);
  return fmt::format("`{}` is not a valid {} (expected `{}1\u2026`)", text, key_kind, prefix);
}

namespace {

// Returns the trimmed text itself, not the decoded bytes. Every refusal gives the same BadBech32
// error, so a wrong prefix, a bad checksum and a wrong length look alike to the caller.
Result<std::string, KeyTextError> parse_key(std::string_view text, std::string_view kind, std::string_view prefix) {
  const std::string_view t = trim(text);
  auto refuse = [&] {
    return Unexpected(KeyTextError{KeyTextError::Kind::BadBech32, std::string(t), std::string(kind), std::string(prefix)});
  };
  auto decoded = bech32_decode(t);
  if (!decoded) return refuse();
  auto payload = convert_bits(decoded->data, 5, 8, false);
  if (!payload) return refuse();
  // Encoding the decoded data again as Bech32m and comparing it with the input refuses text that
  // decodes but is not spelled exactly as the encoder would write it.
  const std::string again = bech32_encode(Bech32Encoding::Bech32m, decoded->hrp, decoded->data);
  if (decoded->hrp != prefix || payload->size() != 32 || again != t) return refuse();
  return std::string(t);
}

}  // namespace

Result<std::string, KeyTextError> parse_verifying_key(std::string_view text) {
  return parse_key(text, "verifying key", kVerifyingKeyPrefix);
}

Result<std::string, KeyTextError> parse_encryption_key(std::string_view text) {
  return parse_key(text, "encryption key", kEncryptionKeyPrefix);
}

std::optional<Hash32> key_text_bytes(std::string_view key_text, std::string_view prefix) {
  auto decoded = bech32_decode(trim(key_text));
  if (!decoded || decoded->hrp != prefix) return std::nullopt;
  auto payload = convert_bits(decoded->data, 5, 8, false);
  if (!payload || payload->size() != 32) return std::nullopt;
  Hash32 out{};
  std::copy(payload->begin(), payload->end(), out.begin());
  return out;
}

std::string key_text_encode(std::string_view prefix, const Hash32& key) {
  // Padding is on because 256 bits do not divide by 5: 51 full groups leave one bit, which needs a
  // 52nd group.
  auto groups = convert_bits(key, 8, 5, true);
  return bech32_encode(Bech32Encoding::Bech32m, prefix, *groups);
}

namespace {
// The 0x is optional and not counted, so 32 bytes take 64 digits, or 66 characters with it.
std::optional<Bytes> fixed_hex(std::string_view text, std::size_t bytes) {
  const std::string_view t = trim(text);
  if (t.size() < 2) return std::nullopt;
  const std::string_view digits = t.starts_with("0x") ? t.substr(2) : t;
  if (digits.size() != bytes * 2) return std::nullopt;
  return hex_decode(digits);
}
}  // namespace

Result<Hash32, KeyTextError> parse_hex32(std::string_view text) {
  auto bytes = fixed_hex(text, 32);
  if (!bytes) return Unexpected(KeyTextError::bad_hex(text));
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::string, KeyTextError> normalize_signature_hex(std::string_view text) {
  auto bytes = fixed_hex(text, 64);
  if (!bytes) return Unexpected(KeyTextError::bad_hex(text));
  return "0x" + hex_encode(*bytes);
}

std::optional<std::string> bitnames_address_text(std::string_view text) {
  const std::string_view t = trim(text);
  auto bytes = base58_decode(t);
  if (!bytes || bytes->size() != 20) return std::nullopt;
  return std::string(t);
}

}  // namespace vumo::core
