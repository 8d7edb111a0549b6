#pragma once
// Armored text blocks: the BEGIN/END framed texts in which messages and signatures travel.
// Header values and bodies are written unchanged and returned as read; what they hold is the
// business of the callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vumo/core/armor_error.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

inline constexpr std::string_view kSealedBegin = "-----BEGIN BITNAMES SEALED MESSAGE-----";
inline constexpr std::string_view kSealedEnd = "-----END BITNAMES SEALED MESSAGE-----";
inline constexpr std::string_view kEncryptedBegin = "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----";
inline constexpr std::string_view kEncryptedEnd = "-----END BITNAMES ENCRYPTED MESSAGE-----";
inline constexpr std::string_view kPasswordBegin = "-----BEGIN BITNAMES PASSWORD MESSAGE-----";
inline constexpr std::string_view kPasswordEnd = "-----END BITNAMES PASSWORD MESSAGE-----";
inline constexpr std::string_view kSignedBegin = "-----BEGIN BITNAMES SIGNED MESSAGE-----";
inline constexpr std::string_view kSignatureBegin = "-----BEGIN BITNAMES SIGNATURE-----";
inline constexpr std::string_view kSignatureEnd = "-----END BITNAMES SIGNATURE-----";
inline constexpr std::string_view kFileSignatureBegin = "-----BEGIN BITNAMES FILE SIGNATURE-----";
inline constexpr std::string_view kFileSignatureEnd = "-----END BITNAMES FILE SIGNATURE-----";

// Message blocks only; FILE SIGNATURE blocks have no kind.
enum class ArmorKind { Signed, Encrypted, Sealed, Password };

struct SealedBlock {
  std::optional<std::string> to;
  std::string ratchet;
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
  std::optional<std::string> ephemeral;
  std::optional<std::string> prekey;
  std::string ciphertext;
  bool operator==(const SealedBlock&) const = default;
};

struct EncryptedBlock {
  std::optional<std::string> to;
  std::string key;
  std::string ciphertext;
  bool operator==(const EncryptedBlock&) const = default;
};

// "Params": Argon2id memory in KiB (m), passes (t), lanes (p). The "KDF" header is written, not kept.
struct PasswordBlock {
  std::string salt;
  std::string nonce;
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string ciphertext;
  bool operator==(const PasswordBlock&) const = default;
};

struct SignedBlock {
  std::string text;  // canonical form (armor_signed_body)
  std::optional<std::string> signer;
  std::string key;
  std::string signature;
  bool operator==(const SignedBlock&) const = default;
};

struct FileSignatureBlock {
  std::optional<std::string> signer;
  std::string key;
  std::string file;  // empty when the header is absent
  std::uint64_t size = 0;
  std::string blake3;
  std::string signature;
  bool operator==(const FileSignatureBlock&) const = default;
};

// Alternatives in the order of ArmorKind.
using ArmorBlock = std::variant<SignedBlock, EncryptedBlock, SealedBlock, PasswordBlock>;

inline ArmorKind armor_block_kind(const ArmorBlock& block) { return static_cast<ArmorKind>(block.index()); }

// Writers: LF line ends, bodies in lines of 64 characters, no LF after the END line. Never fail.
std::string armor_sealed_message(const SealedBlock& block);
std::string armor_encrypted_message(const EncryptedBlock& block);
std::string armor_password_message(const PasswordBlock& block);
std::string armor_signed_message(const SignedBlock& block);
std::string armor_file_signature(const FileSignatureBlock& block);

// The kind of the earliest message block in the text.
std::optional<ArmorKind> armor_kind(std::string_view text);
// The earliest message block; later blocks and any surrounding text are ignored.
Result<ArmorBlock, ArmorError> armor_parse(std::string_view text);
Result<FileSignatureBlock, ArmorError> armor_read_file_signature(std::string_view text);
// Every complete message block, each as its own text, in order; stops at the first block without
// its END line.
std::vector<std::string> armor_normalize(std::string_view text);
// The canonical form of a clear text: LF line ends, no trailing spaces or tabs on a line, no
// trailing line ends. It is what gets signed and what the reader returns.
std::string armor_signed_body(std::string_view text);

// CR LF, then any lone CR, become LF.
std::string armor_normalize_line_ends(std::string_view text);

}  // namespace vumo::core
