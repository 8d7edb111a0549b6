#pragma once
// The encrypted-file container "VUMOENC1": a file key wrapped by the node for one BitName, and
// the file with its name, size, hash and optional signature sealed under that key.
//
//   "VUMOENC1" | u32 BE H | OuterHeader JSON (H bytes) | XChaCha20-Poly1305(inner plaintext)
//   inner plaintext: u32 BE N | InnerHeader JSON (N bytes) | the file's bytes

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/file_hash.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

inline constexpr std::string_view kContainerMagic = "VUMOENC1";
inline constexpr std::string_view kEncryptedFileSuffix = "bnenc";

struct OuterHeader {
  std::string recipient;    // the BitName the file is encrypted to
  std::string key;          // its encryption key text ("bn-enc…")
  std::string wrapped_key;  // the node's encrypt_msg of the base64 file key
  std::string nonce_b64;    // the 24-byte payload nonce
  bool operator==(const OuterHeader&) const = default;
};

struct InnerHeader {
  std::string file_name;  // last component of the source path; may be empty
  std::uint64_t size = 0;
  std::string blake3;     // 64 lower-case hex of the file's bytes
  std::optional<std::string> signer;
  std::optional<std::string> signing_key;  // as the Key line of a signed block
  std::optional<std::string> signature;    // as the signature of a signed block
  // Signed only with both the key and the signature; a signer alone means nothing.
  bool is_signed() const { return signing_key.has_value() && signature.has_value(); }
  bool operator==(const InnerHeader&) const = default;
};

const JsonRecord<OuterHeader>& json_record(JsonTag<OuterHeader>);
const JsonRecord<InnerHeader>& json_record(JsonTag<InnerHeader>);

// Compact JSON, members in declared order; absent signature members are left out.
std::string serialize_outer_header(const OuterHeader& header);
std::string serialize_inner_header(const InnerHeader& header);
JsonResult<OuterHeader> outer_header_from_json(std::string_view bytes);
// A failure is the damaged form of FileError with the reader's text.
Result<InnerHeader, FileError> inner_header_from_json(std::string_view bytes);

// The text a BitName signs to vouch for a file: "vumo file v1\nblake3:{hex}".
std::string file_statement(std::string_view blake3_hex);

// The unsigned inner header of a file: its name, size and hash.
InnerHeader file_inner_header(ByteView contents, std::string_view file_name);

// ---- the node's part, reached through functions backed by the node client ----

// The node's failure in decrypt_msg: its error wrapped as NotepadError Node, and whether the
// node said that its wallet holds no such key (its "does not exist" answer).
struct NodeDecryptError {
  NotepadError error;
  bool key_not_held = false;
};
// decrypt_msg(encryption key text, ciphertext text) → the decrypted bytes.
using DecryptMsg = std::function<Result<Bytes, NodeDecryptError>(std::string_view key, std::string_view ciphertext)>;
// encrypt_msg(encryption key text, message text) → the node's ciphertext text.
using EncryptMsg = std::function<Result<std::string, NotepadError>(std::string_view key, std::string_view message)>;
// The workbench's check of a signed text; Report is its verification report.
template <class Report>
using VerifyText = std::function<Result<Report, NotepadError>(std::string_view armored)>;

// Seals a file to one BitName: the caller fills the signature members of `inner` when it signs.
Result<Bytes, FileError> make_encrypted_file(const InnerHeader& inner, ByteView contents, std::string_view recipient,
                                             std::string_view key, const EncryptMsg& encrypt_msg);

// Room to leave before a file's contents so that its container can be built around them (the
// headers are far smaller).
inline constexpr std::size_t kContainerHeadroom = 64 * 1024;

// A container that sits at the end of its buffer, from `at` on.
struct BuiltContainer {
  Bytes buffer;
  std::size_t at = 0;
  ByteView bytes() const { return ByteView(buffer).subspan(at); }
};

// make_encrypted_file for a file read with read_file_padded(path, kContainerHeadroom, kAeadTagSize):
// the headers go into the room before the contents, which are sealed where they lie. Headers
// that do not fit take the copying way; the format is the same.
Result<BuiltContainer, FileError> make_encrypted_file_around(const InnerHeader& inner, PaddedFile file,
                                                             std::string_view recipient, std::string_view key,
                                                             const EncryptMsg& encrypt_msg);

// A container with its key unwrapped and its payload opened, before any signature check.
// The contents stay where they were opened inside the container's buffer (no copy of a large file).
struct UnsealedFile {
  OuterHeader outer;
  InnerHeader inner;
  Bytes buffer;
  std::size_t contents_at = 0;
  std::size_t contents_size = 0;
  ByteView contents() const { return ByteView(buffer).subspan(contents_at, contents_size); }
};

// Every step of opening but the signature check. Takes the container's bytes by value: the
// payload is opened in that buffer, which then holds the contents.
Result<UnsealedFile, FileError> unseal_encrypted_file(Bytes container, const DecryptMsg& decrypt_msg);

// The SIGNED MESSAGE block over the file statement of a signed inner header's hash (as written).
std::string inner_header_signed_block(const InnerHeader& inner);

template <class Report>
struct FileSignatureCheck {
  Report verification;
  std::string file_name;         // safe_file_name of the header's name
  std::string signed_file_name;  // the header's name as written
  bool content_matches = false;  // blake3_hex of the contents equals the header's text exactly
};

template <class Report>
struct OpenedFile {
  std::optional<FileSignatureCheck<Report>> signature;  // exactly when the header is signed
  std::string file_name;                                 // as written, not made safe
  Bytes buffer;                                          // the opened container
  std::size_t contents_at = 0;
  std::size_t contents_size = 0;
  std::string recipient;
  ByteView contents() const { return ByteView(buffer).subspan(contents_at, contents_size); }
};

// Whether the contents hash to the header's `blake3` text, compared case-sensitively.
bool contents_match_header(const InnerHeader& inner, ByteView contents);

template <class Report>
Result<OpenedFile<Report>, FileError> open_encrypted_file(Bytes container, const DecryptMsg& decrypt_msg,
                                                          const VerifyText<Report>& verify_text) {
  VUMO_TRY_ASSIGN(UnsealedFile file, unseal_encrypted_file(std::move(container), decrypt_msg));
  OpenedFile<Report> out;
  if (file.inner.is_signed()) {
    auto report = verify_text(inner_header_signed_block(file.inner));
    if (!report) return Unexpected(FileError::notepad_error(std::move(report).error()));
    out.signature = FileSignatureCheck<Report>{std::move(*report), safe_file_name(file.inner.file_name),
                                               file.inner.file_name, contents_match_header(file.inner, file.contents())};
  }
  out.file_name = std::move(file.inner.file_name);
  out.buffer = std::move(file.buffer);
  out.contents_at = file.contents_at;
  out.contents_size = file.contents_size;
  out.recipient = std::move(file.outer.recipient);
  return out;
}

// ---- containers streamed between files, through a small buffer ----

// The first pass over a file to be sealed: opened with the checks and limit of read_file_capped
// and hashed. The second pass (write_encrypted_file) seals the file only if it is still this one.
struct SourceSnapshot {
  SourceFile::Identity identity;
  std::string blake3;  // 64 lower-case hex
};
Result<SourceSnapshot, FileError> snapshot_source(const std::filesystem::path& path,
                                                  std::uint64_t limit = kFileSizeLimit);
// The snapshot of a file hashed already (hash_file, FileHashTask).
Result<SourceSnapshot, FileError> snapshot_of(Result<FileDigest, FileError> digest);

// make_encrypted_file for a file on disk: the container is written to a temporary file beside
// `out` and replaces `out` once it is whole and on disk. A source that no longer has the
// snapshot's size, time or hash is refused (file_changed_error) and nothing is written.
Result<Ok, FileError> write_encrypted_file(const std::filesystem::path& source, const SourceSnapshot& snapshot,
                                           const InnerHeader& inner, std::string_view recipient, std::string_view key,
                                           const EncryptMsg& encrypt_msg, const std::filesystem::path& out);

// A container opened from a file into a temporary file, its tag checked, before any signature
// check. The contents go under a name only with save_new; until then (and when this is dropped)
// nothing is visible but the temporary file, which is removed.
struct UnsealedFileOnDisk {
  OuterHeader outer;
  InnerHeader inner;
  std::uint64_t contents_size = 0;
  std::optional<std::string> contents_blake3;  // computed for a signed header only
  std::optional<StagedFile> staged;
  std::error_code staging_error;  // why the temporary file could not be written, if so

  // The contents as a new file in `folder` under the safe form of the recorded name (write_new_file_in).
  Result<std::filesystem::path, FileError> save_new(const std::filesystem::path& folder);
};

// Every step of opening but the signature check, reading the container from `path` with the
// limit of read_file_capped, in the order of unseal_encrypted_file. A failure to write the
// temporary file in `folder` is reported by save_new, after every check of the container.
Result<UnsealedFileOnDisk, FileError> unseal_encrypted_file_to(const std::filesystem::path& path,
                                                               const std::filesystem::path& folder,
                                                               const DecryptMsg& decrypt_msg);

template <class Report>
struct OpenedFileOnDisk {
  std::optional<FileSignatureCheck<Report>> signature;  // exactly when the header is signed
  std::string recipient;
  UnsealedFileOnDisk file;
};

// open_encrypted_file from a container file, the contents going to a temporary file in `folder`.
template <class Report>
Result<OpenedFileOnDisk<Report>, FileError> open_encrypted_file_to(const std::filesystem::path& path,
                                                                   const std::filesystem::path& folder,
                                                                   const DecryptMsg& decrypt_msg,
                                                                   const VerifyText<Report>& verify_text) {
  VUMO_TRY_ASSIGN(UnsealedFileOnDisk file, unseal_encrypted_file_to(path, folder, decrypt_msg));
  OpenedFileOnDisk<Report> out;
  if (file.inner.is_signed()) {
    auto report = verify_text(inner_header_signed_block(file.inner));
    if (!report) return Unexpected(FileError::notepad_error(std::move(report).error()));
    out.signature = FileSignatureCheck<Report>{std::move(*report), safe_file_name(file.inner.file_name),
                                               file.inner.file_name, file.contents_blake3 == file.inner.blake3};
  }
  out.recipient = file.outer.recipient;
  out.file = std::move(file);
  return out;
}

}  // namespace vumo::core
