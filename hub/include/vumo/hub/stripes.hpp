#pragma once
// A fixed table of mutexes shared by every folder of the hub. A mailbox, endpoint or channel
// takes the stripe its key hashes to, so work on one key runs one at a time while the memory
// used stays the same however many keys the hub sees. Two keys may share a stripe; that only
// makes them wait for each other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace vumo::hub {

class LockStripes {
 public:
  static constexpr std::size_t kCount = 4096;

  // The same key always gives the same mutex.
  std::mutex& for_key(std::string_view key) { return stripes_[index_of(key)]; }

  static std::size_t index_of(std::string_view key) {
    // FNV-1a: stable across runs and cheap for the short keys used here.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h % kCount);
  }

 private:
  std::array<std::mutex, kCount> stripes_;
};

}  // namespace vumo::hub
