#include "vumo/core/bytes.hpp"

#include <sodium.h>

namespace vumo::core {

void secure_zero(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vumo::core
