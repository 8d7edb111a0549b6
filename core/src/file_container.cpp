#include "vumo/core/file_container.hpp"

#include <cstring>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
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

Result<UnsealedFile, FileError> unseal_encrypted_file(Bytes container, const DecryptMsg& decrypt_msg) {
  const std::size_t header_at = kContainerMagic.size() + kLengthSize;
  if (container.size() < header_at || as_chars(ByteView(container).first(kContainerMagic.size())) != kContainerMagic)
    return Unexpected(FileError::not_encrypted());
  const std::size_t h = read_be32(container.data() + kContainerMagic.size());
  if (h > container.size() - header_at) return Unexpected(FileError::damaged("the header is cut short"));

  auto outer = outer_header_from_json(as_chars(ByteView(container).subspan(header_at, h)));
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
  AeadKey k{};
  AeadNonce n{};
  std::memcpy(k.data(), file_key->data(), k.size());
  std::memcpy(n.data(), nonce->data(), n.size());
  secure_zero(*file_key);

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
  return UnsealedFile{std::move(*outer), std::move(inner), std::move(container), contents_at, contents_size};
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
