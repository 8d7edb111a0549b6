// libFuzzer target for the hub's index reader: no file may crash it, and an index it reads writes
// back in the pretty form into text that reads as the same index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vumo/hub/index.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vumo::hub::is_commitment_hex(text);
  const auto index = vumo::hub::parse_index(text);
  if (!index) return 0;
  const auto again = vumo::hub::parse_index(vumo::hub::index_text(*index));
  check(again && *again == *index);
  return 0;
}
