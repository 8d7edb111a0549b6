// libFuzzer target for the reader of stored channel posts: no file may crash it, and a post it
// reads writes back into text that reads as the same post, also as a request parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vumo/hub/post_record.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto post = vumo::hub::read_post_file(text);
  if (!post) return 0;
  const auto written = vumo::hub::post_file_text(*post);
  check(written.has_value());
  const auto again = vumo::hub::read_post_file(*written);
  check(again && *again == *post);
  check(vumo::hub::read_post_param(vumo::hub::post_value(*post)) == *post);
  return 0;
}
