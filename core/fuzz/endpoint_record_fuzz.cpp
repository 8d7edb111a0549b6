// libFuzzer target for the endpoint records a hub's directory hands out: no input may crash the
// reader or the checks, whatever is read writes back into text that reads the same, and a record
// that checks out names the key it was read with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vumo/core/endpoint.hpp"
#include "vumo/core/json_record.hpp"

namespace {

using namespace vumo::core;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_endpoint_id(text);
  const auto record = json_from_text<EndpointRecord>(text);
  if (!record) return 0;
  const auto again = json_text(*record);
  check(again.has_value());
  const auto reread = json_from_text<EndpointRecord>(*again);
  check(reread && *reread == *record);
  if (const auto peer = check_endpoint_record(*record)) {
    const auto id = read_endpoint_id(record->endpoint_id);
    check(id && *id == peer->endpoint_id);
  }
  return 0;
}
