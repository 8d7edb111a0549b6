/*
 * Wipes, allocates and compares raw byte buffers, with large zeroed buffers set up for huge pages.
 */
#include "vumo/core/bytes.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <cstdint>

namespace vumo::core {

void secure_zero(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

Bytes zeroed_bytes(std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  Bytes out;
  if (size >= 4 * kHuge) {
    out.reserve(size);
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    // madvise needs a page-aligned start, so the range shrinks inwards to whole 2 MiB pages. It
    // runs between reserve and resize because the advice has to come before the zero fill touches
    // the memory.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
    // Only advice: without transparent huge pages the buffer is simply faulted in page by page.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  out.resize(size);
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vumo::core
