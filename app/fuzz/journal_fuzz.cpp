// libFuzzer target for the chat history's journal after damage, as a property: a valid journal
// (made at start by the history store itself: chat.vault, then four changes) gets bytes appended
// to it or bytes changed at some offset, and is opened as the next start opens it. Every record
// before the first damaged one must be taken, and nothing after it: the history read is exactly
// chat.vault with the intact records replayed. Input: a first byte (even: append, odd: change), a
// two-byte offset for a change, then the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../core/fuzz/fuzz_support.hpp"
#include "vumo/app/storage/history_store.hpp"

using namespace vumo;
namespace fs = std::filesystem;
using vumo::fuzz::check;

namespace {

struct Made {
  fs::path dir;
  app::VaultKey key{};
  std::string vault;                     // chat.vault's bytes
  std::string journal;                   // the valid journal's bytes
  std::vector<std::size_t> record_ends;  // where each record ends (the header is record 0)
  std::vector<core::History> after;      // the history with the first k changes replayed
};
Made made;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

core::Message message(std::string id, bool mine, std::string text, std::uint64_t at) {
  core::Message m;
  m.id = std::move(id);
  m.from_me = mine;
  m.text = std::move(text);
  m.at_ms = at;
  return m;
}

void make_journal() {
  // On tmpfs where there is one: every save flushes.
  char dir[] = "/dev/shm/vumo-fuzz-journal-XXXXXX";
  char fallback[] = "/tmp/vumo-fuzz-journal-XXXXXX";
  const char* at = fs::is_directory("/dev/shm") ? ::mkdtemp(dir) : nullptr;
  if (!at) at = ::mkdtemp(fallback);
  check(at != nullptr);
  made.dir = at;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(made.dir, ec);
  });
  made.key.fill(5);
  app::HistoryStore store(made.dir / "chat.vault", made.dir / "chat.journal");
  check(store.open(made.key).has_value());
  core::History h;
  core::history_record(h, "ann", message("s-0", true, "before the journal", 1));
  check(store.rewrite(made.key, h).has_value());
  made.after.push_back(h);
  const char* texts[] = {"one", "two \xc3\xa9", "", "four"};
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {
      core::history_mark_read(h, "ann");
      check(store.save_read(made.key, "ann", h).has_value());
    } else {
      const std::string peer = i == 3 ? "bob" : "ann";
      core::history_record_received(h, peer, message("r-" + std::to_string(i), false, texts[i], 10u + i));
      check(store.save_appended(made.key, peer, h.conversations.at(peer).messages.back(), h).has_value());
    }
    made.after.push_back(h);
  }
  made.vault = read_all(made.dir / "chat.vault");
  made.journal = read_all(made.dir / "chat.journal");
  for (std::size_t pos = 24; pos + 4 <= made.journal.size();) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(made.journal[pos + i])) << (8 * i);
    pos += 4 + n;
    made.record_ends.push_back(pos);
  }
  check(made.record_ends.size() == 5 && made.record_ends.back() == made.journal.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    return std::vector<fuzz::Seed>{
        {"append-zeros", std::string(1, '\0') + std::string(16, '\0')},
        {"append-text", std::string(1, '\0') + std::string("\x20\x00\x00\x00", 4) + " not a record at all"},
        {"change-in-a-record", std::string("\x01\x00\xa0", 3) + "x"},
        {"change-the-header", std::string("\x01\x00\x0a", 3) + "yy"},
        {"change-the-end", std::string("\x01\xff\xff", 3) + "zzzz"},
    };
  });
  make_journal();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes = made.journal;
  // Where the file first differs from the valid journal.
  std::size_t first_change = bytes.size();
  if (data[0] % 2 == 0) {
    bytes.append(fuzz::text_of(data + 1, size - 1));
  } else {
    if (size < 3) return 0;
    const std::size_t offset = ((std::size_t{data[1]} << 8) | data[2]) % bytes.size();
    const auto with = fuzz::text_of(data + 3, size - 3);
    if (offset + with.size() > bytes.size()) bytes.resize(offset + with.size());
    bytes.replace(offset, with.size(), with);
    for (std::size_t i = offset; i < made.journal.size(); ++i)
      if (bytes[i] != made.journal[i]) {
        first_change = i;
        break;
      }
  }
  // Each input starts from the files as made: whatever an earlier one set aside or folded goes.
  for (const auto& entry : fs::directory_iterator(made.dir)) fs::remove_all(entry.path());
  for (const auto& [name, content] : {std::pair<const char*, const std::string&>{"chat.vault", made.vault},
                                      std::pair<const char*, const std::string&>{"chat.journal", bytes}}) {
    std::ofstream f(made.dir / name, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(static_cast<bool>(f));
  }
  // The records that lie wholly before the first changed byte are intact (the header is record 0);
  // a change inside the file's first 24 bytes (its magic and name) damages every record.
  std::size_t whole = 0;
  if (first_change >= 24)
    while (whole < made.record_ends.size() && made.record_ends[whole] <= first_change) ++whole;
  const std::size_t intact = whole == 0 ? 0 : whole - 1;

  app::HistoryStore store(made.dir / "chat.vault", made.dir / "chat.journal");
  const auto opened = store.open(made.key);
  check(opened.has_value() && opened->has_value());
  check(**opened == made.after[intact]);
  return 0;
}
