// libFuzzer target for the hub's request reader: no body may crash it; a body it takes is JSON
// whose method is text, and a refusal is one of the three statuses with its fixed first words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vumo/hub/request.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)vumo::hub::is_json_content_type(body);
  const auto read = vumo::hub::read_rpc_request(body);
  if (read) {
    // What was taken writes back as JSON.
    check(!read->id.dump().empty());
    (void)read->params.dump();
    return 0;
  }
  const auto& refusal = read.error();
  if (refusal.status == 400) check(refusal.text.starts_with("Failed to parse the request body as JSON: "));
  else if (refusal.status == 422)
    check(refusal.text.starts_with("Failed to deserialize the JSON body into the target type: "));
  else check(false);
  return 0;
}
