#pragma once
// File rules shared by the workbench's file operations and saved attachments: capped reading,
// whole-file writing, safe names, free output names, and BLAKE3 checksum lists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/result.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

// The largest file the workbench reads whole (256 MiB).
inline constexpr std::uint64_t kFileSizeLimit = 268435456;

struct FileError {
  enum class Kind { Notepad, Other, Read, Write, TooLarge, NotEncrypted, Damaged };
  Kind kind = Kind::Other;
  std::string text;             // Other, Damaged
  std::filesystem::path path;   // Read, Write, TooLarge
  std::error_code error;        // Read, Write
  std::uint64_t size = 0;       // TooLarge
  NotepadError notepad;         // Notepad (a node error arrives as its Node variant)

  static FileError notepad_error(NotepadError error) {
    FileError e{Kind::Notepad, {}, {}, {}, 0, {}};
    e.notepad = std::move(error);
    return e;
  }
  static FileError other(std::string_view text) { return {Kind::Other, std::string(text), {}, {}, 0, {}}; }
  static FileError read(std::filesystem::path path, std::error_code error) {
    return {Kind::Read, {}, std::move(path), error, 0, {}};
  }
  static FileError write(std::filesystem::path path, std::error_code error) {
    return {Kind::Write, {}, std::move(path), error, 0, {}};
  }
  static FileError too_large(std::filesystem::path path, std::uint64_t size) {
    return {Kind::TooLarge, {}, std::move(path), {}, size, {}};
  }
  static FileError not_encrypted() { return {Kind::NotEncrypted, {}, {}, {}, 0, {}}; }
  static FileError damaged(std::string_view text) { return {Kind::Damaged, std::string(text), {}, {}, 0, {}}; }

  std::string display() const;
};

inline std::string file_error_display(const FileError& e) { return e.display(); }

// The whole file, refusing one above the limit before reading it. Only regular files are read.
Result<Bytes, FileError> read_file_capped(const std::filesystem::path& path, std::uint64_t limit = kFileSizeLimit);

// A file read whole with spare bytes before and after it, so that a format can be built around
// the contents where they lie. When `hasher` is given, each part is hashed just after it is read.
struct PaddedFile {
  Bytes buffer;  // headroom, the contents, tailroom
  std::size_t contents_at = 0;
  std::size_t contents_size = 0;
  ByteView contents() const { return ByteView(buffer).subspan(contents_at, contents_size); }
};
class Blake3Hasher;
Result<PaddedFile, FileError> read_file_padded(const std::filesystem::path& path, std::size_t headroom,
                                               std::size_t tailroom, Blake3Hasher* hasher = nullptr,
                                               std::uint64_t limit = kFileSizeLimit);

// A regular file opened for reading as a stream, with what the file system said of it when it
// was opened. Refuses what is not a regular file, and a file above `limit` bytes (none when 0),
// with the errors of read_file_capped.
class SourceFile {
 public:
  static Result<SourceFile, FileError> open(const std::filesystem::path& path, std::uint64_t limit = kFileSizeLimit);
  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  ~SourceFile();

  // Up to out.size() bytes, fewer only at the end of the file; 0 at the end.
  Result<std::size_t, FileError> read(std::span<std::uint8_t> out);
  // The same from `offset`, leaving the position of read() alone; safe from several threads.
  Result<std::size_t, FileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // What identifies one state of a file: a write or a replacement changes one of these.
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  Identity identity() const { return identity_; }
  // The file's state now, through the open descriptor.
  Result<Identity, FileError> identity_now() const;

 private:
  SourceFile(std::filesystem::path path, int fd, Identity identity);
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Identity identity_;
};

// The system error shown when a file changed between or during the reads of one operation.
std::error_code file_changed_error();

// A file written in pieces under a temporary name beside its final one. What is written is
// flushed towards the disk in the background as it grows, so the flush at the end is short; the
// file appears under its final name only when it is put in place, and is removed otherwise.
// A nameless file (O_TMPFILE) can be given a name only through its descriptor's entry in /proc,
// descriptor_path(fd), linked with AT_SYMLINK_FOLLOW.
bool nameless_files_can_be_named();
std::string descriptor_path(int fd);

class StagedFile {
 public:
  // A fresh temporary file in `folder`; `mode` as for open(2). What the program writes holds the
  // user's data, so it is the owner's alone unless told otherwise. Where the file system allows,
  // the file has no name until it is put in place, so a program killed while writing leaves
  // nothing behind; elsewhere it is a hidden file named after `base`.
  static Result<StagedFile, std::error_code> create(const std::filesystem::path& folder, std::string_view base,
                                                    unsigned mode = 0600);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  // Appends the bytes; after a failure every later call fails with the same error.
  Result<Ok, std::error_code> append(ByteView bytes);
  // Flushes the file to disk; nothing may be appended after.
  Result<Ok, std::error_code> finish();
  // Puts the finished file at `target`, replacing what is there, and flushes the folder.
  Result<Ok, FileError> replace(const std::filesystem::path& target);
  // Puts the finished file at `target` or the first free numbered name of unique_path, never
  // replacing anything, and flushes the folder. Gives the path used.
  Result<std::filesystem::path, FileError> place_new(const std::filesystem::path& target);
  // Another descriptor of the file, open for reading (-1 on failure): its flushes are its own.
  int open_again() const;

 private:
  StagedFile(std::filesystem::path folder, std::filesystem::path tmp, std::string base, int fd);
  void discard();
  // Gives the nameless file the name `target`; an existing name is refused (EEXIST).
  int link_as(const std::filesystem::path& target) const;
  Result<Ok, std::error_code> close_linked();
  std::filesystem::path folder_, tmp_;  // tmp_: empty while the file has no name
  std::string base_;
  int fd_ = -1;
  std::uint64_t written_ = 0, flushed_ = 0;
  std::error_code error_;
  bool finished_ = false;
};

// Writes the whole file through a temporary file beside it that then replaces the old one
// (flushed to disk before and after the rename). `mode` applies to a file that is created; one
// that is replaced keeps its owner's rights but none for others.
Result<Ok, FileError> write_file(const std::filesystem::path& path, ByteView bytes, unsigned mode = 0600);
inline Result<Ok, FileError> write_file(const std::filesystem::path& path, std::string_view text,
                                        unsigned mode = 0600) {
  return write_file(path, as_bytes(text), mode);
}

// Writes a new file at `path` or, when that name is taken, at the first free numbered name of
// unique_path; never replaces an existing file or follows a link. Gives the path written.
Result<std::filesystem::path, FileError> write_new_file(const std::filesystem::path& path, ByteView bytes,
                                                        unsigned mode = 0600);

// The last component of the path as text (invalid UTF-8 becoming U+FFFD); empty for a path that
// ends in ".." or is a bare root.
std::string file_name_of(const std::filesystem::path& path);

// The path whose file name is the old one, ".", and the suffix ("report.pdf" → "report.pdf.bnenc").
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The path itself when nothing is there (links count as something), else the first free
// "stem (n).ext" for n = 2 … 999; an error when all of them are taken. Names are first fitted
// to the file system's limit (fit_file_name).
Result<std::filesystem::path, FileError> unique_path(const std::filesystem::path& path);

// The longest name one folder entry may have, in bytes.
inline constexpr std::size_t kFileNameLimit = 255;

// The output name for candidate `n` of a name: the name itself for n = 1, "stem (n).ext" for
// n = 2 … 999. A name that would pass kFileNameLimit has its stem cut at a UTF-8 character
// boundary, short enough for every number up to 999, keeping the extension; an extension that
// leaves no room for even one character of the stem is cut with the rest.
std::string fit_file_name(std::string_view name, unsigned n = 1);

// A name for one file in one folder, from a name that came from a file or a peer: the last
// component after "/" or "\", trimmed, control characters replaced by "_", and "decrypted"
// for what is then empty, "." or "..".
std::string safe_file_name(std::string_view name);

// `folder` joined with safe_file_name(name): always a direct child of the folder.
std::filesystem::path safe_join(const std::filesystem::path& folder, std::string_view name);

// Saves bytes that arrived with a name (a decrypted file, an attachment) as a new file in the folder.
Result<std::filesystem::path, FileError> write_new_file_in(const std::filesystem::path& folder, std::string_view name,
                                                           ByteView bytes, unsigned mode = 0600);

// The signature text of a SIGNED MESSAGE block (what the node's signing gives back); empty for
// any other block or text.
std::string signed_block_signature(std::string_view armored);

// ---- checksum lists (the format b3sum writes and checks) ----

inline constexpr std::string_view kChecksumsExtension = "b3sums";

// The line of one file, ended by LF. A name holding a backslash or a line feed would read back as
// something else (or as two lines), so such a line is escaped as b3sum escapes it: it starts with
// a backslash, and in the name "\\" stands for a backslash and "\n" for a line feed. Other
// characters, a carriage return included, stay as they are.
std::string checksum_list_line(std::string_view blake3_hex, std::string_view name);

struct ListedFile {
  std::string hash;  // trimmed, lower case
  std::string name;  // trimmed, then unescaped for an escaped line
  bool escaped = false;
  // The name as the line holds it (unescaped), when white space at its ends was trimmed off.
  std::string exact_name{};
  bool operator==(const ListedFile&) const = default;
};
// A non-blank line of a list, white space around it allowed; nothing when it has no two spaces
// in a row.
std::optional<ListedFile> read_checksum_list_line(std::string_view line);

std::filesystem::path checksums_file_name(const std::filesystem::path& folder);

struct ChecksumsCreated {
  std::filesystem::path output_path;
  std::uint64_t files = 0;
};

enum class CheckOutcome { Ok, Changed, Missing, Unreadable };
std::string_view check_outcome_word(CheckOutcome outcome);

struct FileCheck {
  std::string file_name;  // as the list gives it, trimmed
  CheckOutcome outcome = CheckOutcome::Ok;
  bool operator==(const FileCheck&) const = default;
};

struct ChecksumReport {
  std::vector<FileCheck> checked;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
};

// The BLAKE3 hex of a file read as a stream, after checking that it is a regular file of at most
// `limit` bytes (none when limit is 0).
Result<std::string, FileError> file_blake3_hex(const std::filesystem::path& path, std::uint64_t limit);

Result<ChecksumsCreated, FileError> checksums_create_text(const std::vector<std::filesystem::path>& files,
                                                          const std::filesystem::path& output_path);
Result<ChecksumReport, FileError> checksums_verify_text(const std::filesystem::path& list_path);

}  // namespace vumo::core
