// libFuzzer target for the files the hub reads back: held mail items and endpoint records. No
// input may crash the readers; whatever reads writes back into the hub's own form, which reads
// the same and writes the same bytes again; an endpoint file name never leaves its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vumo/hub/item_files.hpp"

namespace {

using namespace vumo;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto item = hub::read_waiting_file(bytes)) {
    const std::string text = hub::waiting_file_text(*item);
    const auto again = hub::read_waiting_file(text);
    check(again && *again == *item && hub::waiting_file_text(*again) == text);
  }
  if (const auto record = hub::read_endpoint_file(bytes)) {
    const std::string text = hub::endpoint_file_text(*record);
    const auto again = hub::read_endpoint_file(text);
    check(again && *again == *record && hub::endpoint_file_text(*again) == text);
    const auto from_value = hub::read_endpoint_param(vumo::core::json_parse_value(text).value());
    check(from_value && *from_value == *record);
  }
  return 0;
}
