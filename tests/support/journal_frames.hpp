#pragma once
// A chat journal cut into its parts as written, for tests that change or drop a record: the 24
// bytes before the records, then each record with its 4-byte little-endian length prefix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vumo::test {

struct JournalFrames {
  std::string preamble;
  std::vector<std::string> records;  // each with its length prefix
  std::string join() const {
    std::string out = preamble;
    for (const auto& r : records) out += r;
    return out;
  }
  // Where record `index` starts in the file.
  std::size_t offset_of(std::size_t index) const {
    std::size_t at = preamble.size();
    for (std::size_t r = 0; r < index && r < records.size(); ++r) at += records[r].size();
    return at;
  }
};

// A last record shorter than its length says is kept as it stands.
inline JournalFrames journal_frames_of(const std::string& file) {
  JournalFrames f;
  f.preamble = file.substr(0, 24);
  for (std::size_t at = 24; at + 4 <= file.size();) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + i])) << (8 * i);
    f.records.push_back(file.substr(at, 4 + n));
    at += 4 + n;
  }
  return f;
}

}  // namespace vumo::test
