#include "vumo/core/file_container.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/aead_threaded.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_hash.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"

namespace vumo::core {

namespace {

constexpr std::size_t kLengthSize = 4;

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint8_t* put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
  return p + 4;
}

std::uint8_t* put(std::uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The writer of a record whose texts are all valid UTF-8 cannot fail; should one not be, the
// invalid bytes are replaced rather than the header lost.
template <class T>
std::string compact(const T& header) {
  if (auto text = json_text(header)) return std::move(*text);
  Doc doc = json_doc(header);
  std::string out = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return out;
}

}  // namespace

const JsonRecord<OuterHeader>& json_record(JsonTag<OuterHeader>) {
  static const auto r = JsonRecord<OuterHeader>("struct OuterHeader")
                            .field("recipient", &OuterHeader::recipient)
                            .field("key", &OuterHeader::key)
                            .field("wrapped_key", &OuterHeader::wrapped_key)
                            .field("nonce_b64", &OuterHeader::nonce_b64);
  return r;
}

const JsonRecord<InnerHeader>& json_record(JsonTag<InnerHeader>) {
  // The signature members may be left off the end of the list form too, hence kJsonDefault.
  static const auto r = JsonRecord<InnerHeader>("struct InnerHeader")
                            .field("file_name", &InnerHeader::file_name)
                            .field("size", &InnerHeader::size)
                            .field("blake3", &InnerHeader::blake3)
                            .field("signer", &InnerHeader::signer, kJsonDefault | kJsonOmitEmpty)
                            .field("signing_key", &InnerHeader::signing_key, kJsonDefault | kJsonOmitEmpty)
                            .field("signature", &InnerHeader::signature, kJsonDefault | kJsonOmitEmpty);
  return r;
}

std::string serialize_outer_header(const OuterHeader& header) { return compact(header); }
std::string serialize_inner_header(const InnerHeader& header) { return compact(header); }

JsonResult<OuterHeader> outer_header_from_json(std::string_view bytes) { return json_from_text<OuterHeader>(bytes); }

Result<InnerHeader, FileError> inner_header_from_json(std::string_view bytes) {
  auto header = json_from_text<InnerHeader>(bytes);
  if (!header) return Unexpected(FileError::damaged(header.error().display()));
  return std::move(*header);
}

std::string file_statement(std::string_view blake3_hex) { return fmt::format("vumo file v1\nblake3:{}", blake3_hex); }

InnerHeader file_inner_header(ByteView contents, std::string_view file_name) {
  InnerHeader h;
  h.file_name = std::string(file_name);
  h.size = contents.size();
  h.blake3 = blake3_hex(contents);
  return h;
}

namespace {

// Everything of a container but its payload: the headers' texts and the file key under which the
// payload is sealed (wiped when this goes).
struct ContainerParts {
  std::string outer_json;
  std::string inner_json;
  AeadKey file_key{};
  AeadNonce nonce{};
  ContainerParts() = default;
  ContainerParts(const ContainerParts&) = delete;
  ContainerParts& operator=(const ContainerParts&) = delete;
  ~ContainerParts() { secure_zero(file_key); }
  std::size_t header_size() const { return kContainerMagic.size() + kLengthSize + outer_json.size(); }
  std::size_t inner_prefix_size() const { return kLengthSize + inner_json.size(); }
};

Result<Ok, FileError> container_parts(ContainerParts& parts, const InnerHeader& inner, std::string_view recipient,
                                      std::string_view key, const EncryptMsg& encrypt_msg) {
  parts.inner_json = serialize_inner_header(inner);
  parts.file_key = random_array<32>();
  parts.nonce = random_array<24>();
  std::string key_b64 = base64_encode(parts.file_key);
  auto wrapped = encrypt_msg(key, key_b64);
  secure_zero(key_b64);
  if (!wrapped) return Unexpected(FileError::notepad_error(std::move(wrapped).error()));
  const OuterHeader outer{std::string(recipient), std::string(key), std::move(*wrapped), base64_encode(parts.nonce)};
  parts.outer_json = serialize_outer_header(outer);
  return Ok{};
}

// Writes the headers into the `parts.header_size() + parts.inner_prefix_size()` bytes at p.
void put_headers(std::uint8_t* p, const ContainerParts& parts) {
  p = put(p, kContainerMagic);
  p = put_be32(p, static_cast<std::uint32_t>(parts.outer_json.size()));
  p = put(p, parts.outer_json);
  p = put_be32(p, static_cast<std::uint32_t>(parts.inner_json.size()));
  put(p, parts.inner_json);
}

Result<Ok, FileError> seal_payload(const ContainerParts& parts, std::span<std::uint8_t> payload) {
  if (!aead_seal_in_place(parts.file_key, parts.nonce, payload))
    return Unexpected(FileError::other("the file could not be encrypted"));
  return Ok{};
}

// One buffer for the whole container; the inner plaintext is sealed where it lies.
Result<Bytes, FileError> copy_into_container(const ContainerParts& parts, ByteView contents) {
  const std::size_t payload_at = parts.header_size();
  Bytes out = zeroed_bytes(payload_at + parts.inner_prefix_size() + contents.size() + kAeadTagSize);
  put_headers(out.data(), parts);
  if (!contents.empty()) std::memcpy(out.data() + payload_at + parts.inner_prefix_size(), contents.data(), contents.size());
  VUMO_TRY(seal_payload(parts, std::span(out).subspan(payload_at)));
  return out;
}

}  // namespace

Result<Bytes, FileError> make_encrypted_file(const InnerHeader& inner, ByteView contents, std::string_view recipient,
                                             std::string_view key, const EncryptMsg& encrypt_msg) {
  ContainerParts parts;
  VUMO_TRY(container_parts(parts, inner, recipient, key, encrypt_msg));
  return copy_into_container(parts, contents);
}

Result<BuiltContainer, FileError> make_encrypted_file_around(const InnerHeader& inner, PaddedFile file,
                                                             std::string_view recipient, std::string_view key,
                                                             const EncryptMsg& encrypt_msg) {
  ContainerParts parts;
  VUMO_TRY(container_parts(parts, inner, recipient, key, encrypt_msg));
  const std::size_t before = parts.header_size() + parts.inner_prefix_size();
  const std::size_t contents_end = file.contents_at + file.contents_size;
  if (before > file.contents_at || file.buffer.size() < contents_end + kAeadTagSize) {
    VUMO_TRY_ASSIGN(Bytes copied, copy_into_container(parts, file.contents()));
    return BuiltContainer{std::move(copied), 0};
  }
  const std::size_t at = file.contents_at - before;
  put_headers(file.buffer.data() + at, parts);
  file.buffer.resize(contents_end + kAeadTagSize);
  VUMO_TRY(seal_payload(parts, std::span(file.buffer).subspan(at + parts.header_size())));
  return BuiltContainer{std::move(file.buffer), at};
}

namespace {

// The outer header read, and the file key unwrapped by the node, in the order of their checks.
struct OpenedOuterHeader {
  OuterHeader outer;
  AeadKey key;
  AeadNonce nonce;
};
Result<OpenedOuterHeader, FileError> open_outer_header(std::string_view outer_text, const DecryptMsg& decrypt_msg) {
  auto outer = outer_header_from_json(outer_text);
  if (!outer) return Unexpected(FileError::damaged(outer.error().display()));
  auto key = parse_encryption_key(outer->key);
  if (!key) return Unexpected(FileError::damaged(key.error().display()));

  auto unwrapped = decrypt_msg(*key, outer->wrapped_key);
  if (!unwrapped) {
    if (unwrapped.error().key_not_held)
      return Unexpected(FileError::notepad_error(NotepadError::not_your_key(fmt::format(
          "This file was encrypted for {}, and your wallet doesn't hold that key.", outer->recipient))));
    return Unexpected(FileError::notepad_error(std::move(unwrapped).error().error));
  }
  std::string key_text = lossy_utf8(as_chars(*unwrapped));
  secure_zero(*unwrapped);
  auto file_key = base64_decode(key_text);
  secure_zero(key_text);
  if (!file_key) return Unexpected(FileError::damaged("the file key is damaged"));
  const auto nonce = base64_decode(outer->nonce_b64);
  if (!nonce) {
    secure_zero(*file_key);
    return Unexpected(FileError::damaged("the nonce is damaged"));
  }
  if (file_key->size() != AeadKey{}.size() || nonce->size() != AeadNonce{}.size()) {
    secure_zero(*file_key);
    return Unexpected(FileError::damaged("the file key is the wrong size"));
  }
  OpenedOuterHeader opened{std::move(*outer), {}, {}};
  std::memcpy(opened.key.data(), file_key->data(), opened.key.size());
  std::memcpy(opened.nonce.data(), nonce->data(), opened.nonce.size());
  secure_zero(*file_key);
  return opened;
}

}  // namespace

Result<UnsealedFile, FileError> unseal_encrypted_file(Bytes container, const DecryptMsg& decrypt_msg) {
  const std::size_t header_at = kContainerMagic.size() + kLengthSize;
  if (container.size() < header_at || as_chars(ByteView(container).first(kContainerMagic.size())) != kContainerMagic)
    return Unexpected(FileError::not_encrypted());
  const std::size_t h = read_be32(container.data() + kContainerMagic.size());
  if (h > container.size() - header_at) return Unexpected(FileError::damaged("the header is cut short"));

  VUMO_TRY_ASSIGN(OpenedOuterHeader header,
                  open_outer_header(as_chars(ByteView(container).subspan(header_at, h)), decrypt_msg));
  AeadKey k = header.key;
  AeadNonce n = header.nonce;
  secure_zero(header.key);

  const std::size_t payload_at = header_at + h;
  const auto opened = aead_open_in_place(k, n, std::span(container).subspan(payload_at));
  secure_zero(k);
  if (!opened) return Unexpected(FileError::damaged("the contents don't match their checksum"));

  // From here the buffer holds the inner plaintext at payload_at.
  const ByteView plain = ByteView(container).subspan(payload_at, *opened);
  if (plain.size() < kLengthSize) return Unexpected(FileError::damaged("no header"));
  const std::size_t inner_size = read_be32(plain.data());
  if (inner_size > plain.size() - kLengthSize) return Unexpected(FileError::damaged("the inner header is cut short"));
  VUMO_TRY_ASSIGN(InnerHeader inner, inner_header_from_json(as_chars(plain.subspan(kLengthSize, inner_size))));

  const std::size_t contents_at = payload_at + kLengthSize + inner_size;
  const std::size_t contents_size = *opened - kLengthSize - inner_size;
  return UnsealedFile{std::move(header.outer), std::move(inner), std::move(container), contents_at, contents_size};
}

std::string inner_header_signed_block(const InnerHeader& inner) {
  SignedBlock block;
  block.text = file_statement(inner.blake3);
  block.signer = inner.signer;
  block.key = inner.signing_key.value_or("");
  block.signature = inner.signature.value_or("");
  return armor_signed_message(block);
}

bool contents_match_header(const InnerHeader& inner, ByteView contents) { return blake3_hex(contents) == inner.blake3; }

}  // namespace vumo::core

// ---- streamed containers ----

namespace vumo::core {

namespace {

namespace fs = std::filesystem;

// The piece that goes through read, hash, cipher and write while it stays in the cache.
constexpr std::size_t kStreamPiece = 512 * 1024;

FileError source_changed(const fs::path& path) { return FileError::read(path, file_changed_error()); }

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Bytes piece_buffer() { return Bytes(kStreamPiece); }

// The buffers of one stage of a stream, in one mapping that the system may back with huge
// pages: a few faults instead of one per page, and no zeroing by hand of memory that is about
// to be overwritten. The pipeline's first pieces wait for these buffers, so this is start-up time.
class PieceMemory {
 public:
  explicit PieceMemory(std::size_t pieces) : size_(pieces * kStreamPiece) {
    constexpr std::size_t kHuge = 2 << 20;
    mapped_size_ = size_ + kHuge;
    void* p = ::mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      fallback_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
      base_ = fallback_.get();
      return;
    }
    mapped_ = static_cast<std::uint8_t*>(p);
    const auto at = reinterpret_cast<std::uintptr_t>(mapped_);
    base_ = mapped_ + ((kHuge - at % kHuge) % kHuge);
    ::madvise(base_, size_, MADV_HUGEPAGE);
  }
  ~PieceMemory() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
  }
  PieceMemory(const PieceMemory&) = delete;
  PieceMemory& operator=(const PieceMemory&) = delete;

  std::span<std::uint8_t> piece(std::size_t i) const { return {base_ + i * kStreamPiece, kStreamPiece}; }

 private:
  std::size_t size_, mapped_size_ = 0;
  std::uint8_t* mapped_ = nullptr;
  std::unique_ptr<std::uint8_t[]> fallback_;
  std::uint8_t* base_ = nullptr;
};

// Pieces of a file read in turn on a thread of their own, ahead of the caller, who takes them
// in order and gives each buffer back once done with it. Up to `limit` bytes are read; a piece
// shorter than a buffer comes only at the end of the file or at the limit. On the reading thread,
// `seen` gets each piece as soon as it is read, and `reuse` each buffer before it is read into
// again or goes (the hash of the contents, which is still reading a buffer given back).
class ReadAhead {
 public:
  using Seen = std::function<void(std::size_t buffer, ByteView piece)>;
  using Reuse = std::function<void(std::size_t buffer)>;
  ReadAhead(SourceFile& file, std::size_t buffers, std::uint64_t limit, Seen seen = {}, Reuse reuse = {})
      : file_(file), limit_(limit), seen_(std::move(seen)), reuse_(std::move(reuse)), memory_(buffers), slots_(buffers) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].buffer = memory_.piece(i);
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece: its bytes, none at the end or the limit, or the error of its read. There is
  // no piece after one that was empty or failed.
  Result<ByteView, FileError> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > taken_; });
    const Slot& slot = slots_[taken_++ % slots_.size()];
    if (slot.error) return Unexpected(*slot.error);
    return ByteView(slot.buffer).first(slot.size);
  }
  // The buffer of the piece next() gave last may be read into again.
  void done() {
    {
      std::lock_guard lock(mutex_);
      ++released_;
    }
    changed_.notify_all();
  }
  // The reading ends; the file's position is past the last piece read.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (reuse_)
      for (std::size_t i = 0; i < slots_.size(); ++i) reuse_(i);
  }

 private:
  struct Slot {
    std::span<std::uint8_t> buffer;
    std::size_t size = 0;
    std::optional<FileError> error;
  };

  void run() {
    std::uint64_t total = 0;
    for (std::uint64_t turn = 0;; ++turn) {
      const std::size_t i = turn % slots_.size();
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || turn - released_ < slots_.size(); });
        if (stopping_) return;
      }
      Slot& slot = slots_[i];
      if (turn >= slots_.size() && reuse_) reuse_(i);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(slot.buffer.size(), limit_ - total));
      slot.size = 0;
      slot.error.reset();
      if (want > 0) {
        if (auto n = file_.read(slot.buffer.first(want)); n) {
          slot.size = *n;
          total += *n;
          if (*n > 0 && seen_) seen_(i, ByteView(slot.buffer).first(*n));
        } else {
          slot.error = std::move(n).error();
        }
      }
      {
        std::lock_guard lock(mutex_);
        ++filled_;
      }
      changed_.notify_all();
      if (slot.size == 0) return;
    }
  }

  SourceFile& file_;
  std::uint64_t limit_;
  Seen seen_;
  Reuse reuse_;
  PieceMemory memory_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0, taken_ = 0, released_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Asks the disk to make a growing file durable while it is still being written: on a disk
// that caches writes (a virtual machine's, typically), the flush at the end otherwise waits for
// every byte at once. Another descriptor of the temporary file is flushed, so that an error it
// meets is still reported to the writer's own final flush, which stays the one that counts.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(const StagedFile& file) : file_(file) {}
  ~BackgroundFlush() { stop(); }
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // `n` more bytes were appended (always on the same thread).
  void appended(std::size_t n) {
    appended_ += n;
    if (appended_ < kFirst || appended_ - requested_ < kStep) return;
    if (!started_) {
      started_ = true;
      fd_ = file_.open_again();
      if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    if (!thread_.joinable()) return;
    requested_ = appended_;
    {
      std::lock_guard lock(mutex_);
      wanted_ = true;
    }
    wake_.notify_one();
  }
  // Waits for a flush under way; none is started after.
  void stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Flushes start once the file is this large, and follow every this many bytes after.
  static constexpr std::uint64_t kFirst = 16 << 20, kStep = 16 << 20;
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || wanted_; });
      if (stopping_) return;
      wanted_ = false;
      lock.unlock();
      ::fdatasync(fd_);
      lock.lock();
    }
  }
  const StagedFile& file_;
  std::uint64_t appended_ = 0, requested_ = 0;
  bool started_ = false;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false, stopping_ = false;
  std::thread thread_;
};

// Pieces appended to a staged file in order on a thread of its own, while the caller reads and
// ciphers the next ones into the other buffers. The file is the writer's until finish().
class PieceWriter {
 public:
  PieceWriter(StagedFile& file, std::size_t buffers)
      : file_(file), memory_(buffers), buffers_(buffers), spans_(buffers) {
    for (std::size_t i = 0; i < buffers_.size(); ++i) buffers_[i] = memory_.piece(i);
    thread_ = std::thread([this] { run(); });
  }
  ~PieceWriter() { (void)finish(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // The buffer to fill next, once the writer has given it back.
  std::span<std::uint8_t> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return given_ - written_ < buffers_.size(); });
    return buffers_[given_ % buffers_.size()];
  }
  // Bytes [from, from + n) of the buffer next() gave are the next bytes of the file.
  void submit(std::size_t from, std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      const std::size_t i = given_ % buffers_.size();
      spans_[i] = ByteView(buffers_[i]).subspan(from, n);
      ++given_;
    }
    changed_.notify_all();
  }
  // Waits for every piece given; the first error of any append, if one failed.
  std::error_code drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ == given_; });
    return error_;
  }
  // drain(), then the writer's thread ends and the file is the caller's again.
  std::error_code finish() {
    const std::error_code error = drain();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    flusher_.stop();
    return error;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || written_ < given_; });
      if (written_ == given_) return;  // stopping, nothing left
      const ByteView piece = spans_[written_ % buffers_.size()];
      lock.unlock();
      auto appended = file_.append(piece);
      if (appended) flusher_.appended(piece.size());
      lock.lock();
      if (!appended && !error_) error_ = appended.error();
      ++written_;
      changed_.notify_all();
    }
  }

  StagedFile& file_;
  BackgroundFlush flusher_{file_};
  PieceMemory memory_;
  std::vector<std::span<std::uint8_t>> buffers_;
  std::vector<ByteView> spans_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t given_ = 0, written_ = 0;
  std::error_code error_;
  bool stopping_ = false;
  std::thread thread_;
};

// Threads for the keystream of a file of `size` bytes; a small file is ciphered in one.
unsigned cipher_workers(std::uint64_t size) {
  return size >= 4 * kStreamPiece ? ParallelBlake3::workers_for_machine(3) : 0;
}

// The cached pages of a file about to be replaced are given back before its successor is
// written: the new pages then come from memory just freed instead of memory the system must
// first find (on a virtual machine, often memory its host has to hand back). The file itself is
// untouched; a reader only finds it slower to read until it goes.
void release_cached_pages(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Buffers between the reader and the cipher.
constexpr std::size_t kReadBuffers = 4;

// Buffers between the cipher and the writer: enough to ride out a slow write.
constexpr std::size_t kWriterBuffers = 4;

}  // namespace

Result<SourceSnapshot, FileError> snapshot_of(Result<FileDigest, FileError> digest) {
  if (!digest) return Unexpected(std::move(digest).error());
  return SourceSnapshot{digest->identity, hex_encode_32(digest->blake3)};
}

Result<SourceSnapshot, FileError> snapshot_source(const fs::path& path, std::uint64_t limit) {
  return snapshot_of(hash_file(path, limit));
}

Result<Ok, FileError> write_encrypted_file(const fs::path& source, const SourceSnapshot& snapshot,
                                           const InnerHeader& inner, std::string_view recipient, std::string_view key,
                                           const EncryptMsg& encrypt_msg, const fs::path& out) {
  ContainerParts parts;
  VUMO_TRY(container_parts(parts, inner, recipient, key, encrypt_msg));

  VUMO_TRY_ASSIGN(SourceFile file, SourceFile::open(source, 0));
  if (file.identity() != snapshot.identity) return Unexpected(source_changed(source));

  // A container that is replaced keeps its owner's rights, as write_file does.
  unsigned mode = 0600;
  struct stat st{};
  if (::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0700;
    release_cached_pages(out);
  }
  auto staged = StagedFile::create(folder_of(out), lossy_utf8(out.filename().native()), mode);
  if (!staged) return Unexpected(FileError::write(out, staged.error()));
  const auto append = [&](ByteView bytes) -> Result<Ok, FileError> {
    if (auto w = staged->append(bytes); !w) return Unexpected(FileError::write(out, w.error()));
    return Ok{};
  };

  Bytes buffer(parts.header_size() + parts.inner_prefix_size());
  put_headers(buffer.data(), parts);
  const std::uint64_t size = snapshot.identity.size;
  ThreadedAeadStream aead(parts.file_key, parts.nonce, AeadStream::Mode::Seal, {}, cipher_workers(size));
  std::uint8_t* const prefix = buffer.data() + parts.header_size();
  if (!aead.update(prefix, prefix, parts.inner_prefix_size()))
    return Unexpected(FileError::other("the file could not be encrypted"));
  VUMO_TRY(append(buffer));

  // The contents are hashed again while they are sealed, on other threads: the bytes sealed
  // must be the bytes the first pass hashed. What is sealed is written on another thread still;
  // a write that failed is reported before any later finding, as if written in turn.
  PieceWriter writer(*staged, kWriterBuffers);
  const auto fail = [&](FileError error) -> Result<Ok, FileError> {
    if (const std::error_code e = writer.drain()) return Unexpected(FileError::write(out, e));
    return Unexpected(std::move(error));
  };
  const FileError cannot_seal = FileError::other("the file could not be encrypted");
  // The contents are read ahead on a thread that also hands each piece to the hash.
  ParallelBlake3 hasher(size >= 4 * kStreamPiece ? ParallelBlake3::workers_for_machine(2) : 0, kStreamPiece);
  std::vector<std::uint64_t> tickets(kReadBuffers, 0);
  ReadAhead reader(
      file, kReadBuffers, std::numeric_limits<std::uint64_t>::max(),
      [&](std::size_t i, ByteView piece) { tickets[i] = hasher.update(piece); },
      [&](std::size_t i) { hasher.wait(tickets[i]); });
  std::uint64_t total = 0;
  for (;;) {
    auto plain = reader.next();
    if (!plain) return fail(std::move(plain).error());
    const std::size_t n = plain->size();
    if (n == 0) break;
    total += n;
    if (total > size) return fail(source_changed(source));
    const std::span<std::uint8_t> sealed = writer.next();
    if (!aead.update(plain->data(), sealed.data(), n)) return fail(cannot_seal);
    reader.done();
    writer.submit(0, n);
  }
  reader.stop();
  if (const std::error_code e = writer.finish()) return Unexpected(FileError::write(out, e));
  std::uint8_t tag[kAeadTagSize];
  if (!aead.seal_final(tag)) return Unexpected(cannot_seal);
  VUMO_TRY_ASSIGN(SourceFile::Identity now, file.identity_now());
  if (total != size || now != snapshot.identity || hex_encode_32(hasher.finalize()) != snapshot.blake3)
    return Unexpected(source_changed(source));
  VUMO_TRY(append(ByteView(tag, kAeadTagSize)));
  return staged->replace(out);
}

Result<fs::path, FileError> UnsealedFileOnDisk::save_new(const fs::path& folder) {
  const fs::path target = safe_join(folder, inner.file_name);
  if (!staged) return Unexpected(FileError::write(target, staging_error));
  auto placed = staged->place_new(target);
  staged.reset();
  return placed;
}

namespace {

// Where the bytes of an inner plaintext go as they are opened: the length and the header into
// memory, the contents to the temporary file (and the hasher once the header asks for it).
class PlaintextSink {
 public:
  PlaintextSink(std::uint64_t plain_size, UnsealedFileOnDisk& file) : plain_size_(plain_size), file_(file) {}

  // The plaintext's next bytes; gives the part of them that belongs to the contents.
  ByteView take(ByteView bytes) {
    while (!bytes.empty()) {
      if (at_ < kLengthSize) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), kLengthSize - at_);
        std::memcpy(length_ + at_, bytes.data(), n);
        consumed(bytes, n);
        if (at_ == kLengthSize) {
          inner_size_ = read_be32(length_);
          fits_ = inner_size_ <= plain_size_ - kLengthSize;
          if (fits_) header_.reserve(inner_size_);
          if (fits_ && inner_size_ == 0) start_contents();
        }
        continue;
      }
      if (!fits_) return {};  // cut short: only the tag is still of interest
      if (at_ < kLengthSize + inner_size_) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), kLengthSize + inner_size_ - at_);
        header_.append(reinterpret_cast<const char*>(bytes.data()), n);
        consumed(bytes, n);
        if (at_ == kLengthSize + inner_size_) start_contents();
        continue;
      }
      if (hasher_) hasher_->update(bytes);
      at_ += bytes.size();
      return bytes;
    }
    return {};
  }

  // After the tag checked out: the steps of reading the inner plaintext, in order.
  Result<Ok, FileError> finish() {
    if (plain_size_ < kLengthSize) return Unexpected(FileError::damaged("no header"));
    if (!fits_) return Unexpected(FileError::damaged("the inner header is cut short"));
    VUMO_TRY_ASSIGN(file_.inner, inner_header_from_json(header_));
    file_.contents_size = plain_size_ - kLengthSize - inner_size_;
    if (hasher_) file_.contents_blake3 = hex_encode_32(hasher_->finalize());
    return Ok{};
  }

 private:
  void consumed(ByteView& bytes, std::size_t n) {
    bytes = bytes.subspan(n);
    at_ += n;
  }
  // The header is not verified yet; it only decides whether the contents are hashed.
  void start_contents() {
    if (hasher_) return;
    auto header = json_from_text<InnerHeader>(header_);
    if (header && header->is_signed()) hasher_.emplace();
  }

  std::uint64_t plain_size_;
  UnsealedFileOnDisk& file_;
  std::uint64_t at_ = 0;
  std::uint8_t length_[kLengthSize] = {};
  std::uint64_t inner_size_ = 0;
  bool fits_ = false;
  std::string header_;
  std::optional<Blake3Hasher> hasher_;
};

}  // namespace

Result<UnsealedFileOnDisk, FileError> unseal_encrypted_file_to(const fs::path& path, const fs::path& folder,
                                                               const DecryptMsg& decrypt_msg) {
  VUMO_TRY_ASSIGN(SourceFile file, SourceFile::open(path, kFileSizeLimit));
  const std::size_t header_at = kContainerMagic.size() + kLengthSize;
  std::uint8_t start[kContainerMagic.size() + kLengthSize];
  VUMO_TRY_ASSIGN(std::size_t got, file.read(start));
  if (got < header_at || as_chars(ByteView(start, kContainerMagic.size())) != kContainerMagic)
    return Unexpected(FileError::not_encrypted());
  const std::uint64_t size = std::max<std::uint64_t>(file.size(), header_at);
  const std::size_t h = read_be32(start + kContainerMagic.size());
  if (h > size - header_at) return Unexpected(FileError::damaged("the header is cut short"));
  std::string outer_text(h, '\0');
  VUMO_TRY_ASSIGN(std::size_t outer_got, file.read(std::span(reinterpret_cast<std::uint8_t*>(outer_text.data()), h)));
  if (outer_got != h) return Unexpected(FileError::damaged("the header is cut short"));

  UnsealedFileOnDisk out;
  VUMO_TRY_ASSIGN(OpenedOuterHeader opened, open_outer_header(outer_text, decrypt_msg));
  AeadKey k = opened.key;
  AeadNonce n = opened.nonce;
  secure_zero(opened.key);
  out.outer = std::move(opened.outer);

  const FileError damaged = FileError::damaged("the contents don't match their checksum");
  const std::uint64_t payload_size = size - header_at - h;
  if (payload_size < kAeadTagSize) {
    secure_zero(k);
    return Unexpected(damaged);
  }
  const std::uint64_t plain_size = payload_size - kAeadTagSize;

  // The temporary file is made before the payload is read; if that fails, the payload is still
  // checked, so that a damaged container is reported as such first.
  auto staged = StagedFile::create(folder, lossy_utf8(path.filename().native()));
  if (staged)
    out.staged.emplace(std::move(*staged));
  else
    out.staging_error = staged.error();

  ThreadedAeadStream aead(k, n, AeadStream::Mode::Open, {}, cipher_workers(plain_size));
  secure_zero(k);
  PlaintextSink sink(plain_size, out);
  // The ciphertext is read into one buffer and opened into the writer's, which writes the
  // contents to the temporary file on its own thread. A failed write shows when the file is saved.
  std::optional<PieceWriter> writer;
  if (out.staged) writer.emplace(*out.staged, kWriterBuffers);
  Bytes scratch = writer ? Bytes() : piece_buffer();
  ReadAhead reader(file, kReadBuffers, plain_size);
  std::uint64_t left = plain_size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamPiece));
    VUMO_TRY_ASSIGN(ByteView sealed, reader.next());
    if (sealed.size() != want) return Unexpected(damaged);
    const std::span<std::uint8_t> plain = writer ? writer->next() : std::span<std::uint8_t>(scratch);
    if (!aead.update(sealed.data(), plain.data(), want)) return Unexpected(damaged);
    reader.done();
    const ByteView contents = sink.take(ByteView(plain).first(want));
    if (writer && !contents.empty())
      writer->submit(static_cast<std::size_t>(contents.data() - plain.data()), contents.size());
    left -= want;
  }
  reader.stop();
  if (writer) (void)writer->finish();
  std::uint8_t tag[kAeadTagSize + 1];
  VUMO_TRY_ASSIGN(std::size_t tag_got, file.read(std::span(tag, sizeof tag)));
  // A container that grew or shrank while it was read is not the one that was sealed.
  if (tag_got != kAeadTagSize || !aead.open_final(tag)) return Unexpected(damaged);
  VUMO_TRY(sink.finish());
  return out;
}

}  // namespace vumo::core
