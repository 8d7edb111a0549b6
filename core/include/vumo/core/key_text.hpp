#pragma once
// Texts of names' keys, 32-byte hashes, signatures and BitNames addresses.

#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

struct KeyTextError {
  enum class Kind { BadHex, BadBech32 };
  Kind kind;
  std::string text;
  std::string key_kind;  // "verifying key" / "encryption key" (BadBech32 only)
  std::string prefix;    // "bn-svk" / "bn-enc" (BadBech32 only)

  static KeyTextError bad_hex(std::string_view text) { return {Kind::BadHex, std::string(text), {}, {}}; }
  std::string display() const;
  bool operator==(const KeyTextError&) const = default;
};

inline constexpr std::string_view kVerifyingKeyPrefix = "bn-svk";
inline constexpr std::string_view kEncryptionKeyPrefix = "bn-enc";

// The trimmed key text when it is the canonical lower-case Bech32m text of 32 bytes with the prefix.
Result<std::string, KeyTextError> parse_verifying_key(std::string_view text);
Result<std::string, KeyTextError> parse_encryption_key(std::string_view text);
// The 32 key bytes of a text that passed one of the parsers above.
std::optional<Hash32> key_text_bytes(std::string_view key_text, std::string_view prefix);
// The canonical text of 32 key bytes.
std::string key_text_encode(std::string_view prefix, const Hash32& key);

// 64 hex digits of either case, with or without "0x", after trimming; the error quotes the text as passed.
Result<Hash32, KeyTextError> parse_hex32(std::string_view text);
inline Result<Hash32, KeyTextError> parse_hash_hex(std::string_view text) { return parse_hex32(text); }

// "0x" and 128 lower-case digits.
Result<std::string, KeyTextError> normalize_signature_hex(std::string_view text);

// The trimmed text when it is base58 of exactly 20 bytes.
std::optional<std::string> bitnames_address_text(std::string_view text);
inline constexpr std::string_view kNotAnAddress = "that is not a BitNames address";

}  // namespace vumo::core
