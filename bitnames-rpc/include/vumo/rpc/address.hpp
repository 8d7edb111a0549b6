#pragma once
// BitNames addresses as the node's methods take them.

#include <string>
#include <string_view>

#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {

// The trimmed text when it is base58 of exactly 20 bytes; otherwise the Protocol failure
// "that is not a BitNames address".
RpcResult<std::string> parse_bitnames_address(std::string_view text);

}  // namespace vumo::rpc
