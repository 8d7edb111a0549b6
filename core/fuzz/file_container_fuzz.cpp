// libFuzzer target for the encrypted-file container, the file anyone can send: opened from memory
// and streamed from a file into a scratch folder, with the key unwrapped by a scripted node that
// answers as the real one does (the key, "not yours", or another failure; the first byte picks
// which). No input may crash either way; both ways agree on what opens and what it holds; and a
// refused container, or an opened one that is not saved, leaves nothing in the folder.
#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_support.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/key_text.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

namespace {

struct NodeFailure {
  std::string text;
  std::string display() const { return text; }
};

// The wrap is the identity: what encrypt_msg is given comes back from decrypt_msg.
const EncryptMsg kWrap = [](std::string_view, std::string_view message) -> Result<std::string, NotepadError> {
  return std::string(message);
};

DecryptMsg unwrap_answering(std::uint8_t script) {
  return [script](std::string_view, std::string_view ciphertext) -> Result<Bytes, NodeDecryptError> {
    switch (script % 3) {
      case 0: return Bytes(ciphertext.begin(), ciphertext.end());
      case 1:
        return Unexpected(NodeDecryptError{
            NotepadError::from_node(NodeFailure{"`decrypt_msg` failed: key does not exist (code -1)"}), true});
      default:
        return Unexpected(NodeDecryptError{NotepadError::from_node(NodeFailure{"the node is not reachable"}), false});
    }
  };
}

struct Report {
  std::string block;
};
const VerifyText<Report> kVerify = [](std::string_view armored) -> Result<Report, NotepadError> {
  return Report{std::string(armored)};
};

std::filesystem::path scratch;

std::string recipient_key() {
  Hash32 pub{};
  pub.fill(7);
  return key_text_encode(kEncryptionKeyPrefix, pub);
}

bool folder_empty(const std::filesystem::path& folder) {
  return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

std::vector<fuzz::Seed> make_seeds() {
  std::vector<fuzz::Seed> seeds;
  struct File {
    const char* name;
    std::string file_name;
    std::string contents;
    bool signed_;
  } files[] = {
      {"plain", "notes.txt", "a few lines\nof text\n", false},
      {"empty", "", "", false},
      {"signed", "report.pdf", std::string(300, 'r'), true},
      {"unicode-name", "caf\xc3\xa9 \xe2\x80\x94 menu.txt", "bonjour", false},
      {"path-in-name", "../../etc/passwd", "root", true},
  };
  for (const auto& f : files) {
    InnerHeader inner = file_inner_header(as_bytes(f.contents), f.file_name);
    if (f.signed_) {
      inner.signer = "alice";
      Hash32 k{};
      k.fill(3);
      inner.signing_key = key_text_encode(kVerifyingKeyPrefix, k);
      inner.signature = std::string(128, 'a');
    }
    auto container = make_encrypted_file(inner, as_bytes(f.contents), "bob", recipient_key(), kWrap);
    check(container.has_value());
    std::string bytes(1, '\0');
    bytes.append(container->begin(), container->end());
    seeds.push_back({f.name, bytes});
    if (std::string_view(f.name) == "plain") {
      bytes[0] = 1;
      seeds.push_back({"plain-not-yours", bytes});
      bytes[0] = 2;
      seeds.push_back({"plain-node-failing", bytes});
    }
  }
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked(make_seeds);
  // On tmpfs where there is one: the streamed way flushes every file it writes.
  char dir[] = "/dev/shm/vumo-fuzz-container-XXXXXX";
  char fallback[] = "/tmp/vumo-fuzz-container-XXXXXX";
  const char* made = std::filesystem::is_directory("/dev/shm") ? ::mkdtemp(dir) : nullptr;
  if (!made) made = ::mkdtemp(fallback);
  check(made != nullptr);
  scratch = made;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  });
  std::filesystem::create_directories(scratch / "out");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DecryptMsg unwrap = unwrap_answering(data[0]);
  const Bytes container(data + 1, data + size);

  auto opened = open_encrypted_file<Report>(container, unwrap, kVerify);
  if (opened) {
    check(opened->contents_at + opened->contents_size <= opened->buffer.size());
  }

  const auto in = scratch / "in.bnenc";
  const auto out = scratch / "out";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
    check(static_cast<bool>(f));
  }
  {
    auto streamed = open_encrypted_file_to<Report>(in, out, unwrap, kVerify);
    check(streamed.has_value() == opened.has_value());
    if (!streamed) {
      check(streamed.error().kind == opened.error().kind);
    } else {
      check(streamed->recipient == opened->recipient);
      check(streamed->file.inner.file_name == opened->file_name);
      check(streamed->file.contents_size == opened->contents_size);
      check(streamed->signature.has_value() == opened->signature.has_value());
      if (streamed->signature)
        check(streamed->signature->content_matches == opened->signature->content_matches &&
              streamed->signature->file_name == opened->signature->file_name);
      if (data[0] % 2 == 0) {
        auto saved = streamed->file.save_new(out);
        check(saved.has_value());
        std::ifstream f(*saved, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const ByteView want = opened->contents();
        check(got.size() == want.size() && std::equal(want.begin(), want.end(), got.begin()));
        std::filesystem::remove(*saved);
      }
    }
  }
  // Whatever happened, nothing of a refused or unsaved container stays behind.
  check(folder_empty(out));
  return 0;
}
