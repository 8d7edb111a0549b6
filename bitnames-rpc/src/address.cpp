/*
 * Checks text as a BitNames address through the core library, turning a refusal into a protocol
 * error.
 */
#include "vumo/rpc/address.hpp"

#include "vumo/core/key_text.hpp"

namespace vumo::rpc {

RpcResult<std::string> parse_bitnames_address(std::string_view text) {
  if (auto address = core::bitnames_address_text(text)) return std::move(*address);
  return Unexpected(RpcError::protocol(std::string(core::kNotAnAddress)));
}

}  // namespace vumo::rpc
