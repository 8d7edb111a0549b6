// libFuzzer target for the list a hub answers a mailbox fetch with: no input may crash the reader,
// and every item it accepts writes back into text that reads as the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vumo/core/json.hpp"
#include "vumo/core/mail_item.hpp"

namespace {

using namespace vumo::core;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_from_text<Waiting>(text);
  const auto value = json_parse_value(text);
  if (!value) return 0;
  const auto items = deserialize_waiting(*value);
  if (!items) return 0;
  check(value->is_array() && value->size() == items->size());
  for (const auto& item : *items) {
    const auto written = json_text(item);
    check(written.has_value());
    const auto reread = json_from_text<Waiting>(*written);
    check(reread && *reread == item);
  }
  return 0;
}
