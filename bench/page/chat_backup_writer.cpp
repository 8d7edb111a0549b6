// Writes a backup holding one long conversation, for the Chat view's paint and scroll budget:
//   bench_chat_backup_writer OUT PASSPHRASE PEER COUNT
// The messages alternate between the peer and this side, a minute apart, a few lines each.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "vumo/core/backup.hpp"
#include "vumo/services/files.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s OUT PASSPHRASE PEER COUNT\n", argv[0]);
    return 2;
  }
  const std::string_view count_text = argv[4];
  std::size_t count = 0;
  if (auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
      ec != std::errc() || end != count_text.data() + count_text.size() || count == 0) {
    std::fprintf(stderr, "COUNT must be a whole number above 0, not %s\n", argv[4]);
    return 2;
  }
  vumo::core::Bundle bundle;
  bundle.exported_at_ms = 1'790'000'000'000;
  auto& messages = bundle.history.conversations[argv[3]].messages;
  messages.reserve(count);
  const std::uint64_t start = bundle.exported_at_ms - count * 60'000;
  for (std::size_t i = 0; i < count; ++i) {
    vumo::core::Message m;
    m.id = "bench-" + std::to_string(i);
    m.from_me = i % 2 == 1;
    m.text = "Message " + std::to_string(i + 1) + " of the long conversation.\nA second line, so that bubbles differ" +
             std::string(i % 7 * 9, '.');
    m.at_ms = start + i * 60'000;
    m.sealed = true;
    messages.push_back(std::move(m));
  }
  auto sealed = vumo::core::write_backup(bundle, argv[2]);
  if (!sealed) {
    std::fprintf(stderr, "cannot write the backup: %s\n", sealed.error().display().c_str());
    return 1;
  }
  if (auto written = vumo::app::write_via_tmp(argv[1], std::string(sealed->begin(), sealed->end())); !written) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
