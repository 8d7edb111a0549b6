#pragma once
// The check every mail request passes before the mailbox is touched: a fresh request, a
// well-formed signature, and the node's word that the name's current signing key made it.

#include <cstdint>
#include <string>
#include <string_view>

#include "vumo/core/result.hpp"

namespace vumo::rpc {
class RpcClient;
}

namespace vumo::hub {

// A signed request or published record may be this far from the hub's clock, either way.
inline constexpr std::uint64_t kFreshnessMs = 600'000;

// Whether `at_ms` lies within kFreshnessMs of `now_ms`.
constexpr bool is_fresh(std::uint64_t at_ms, std::uint64_t now_ms) {
  return (at_ms > now_ms ? at_ms - now_ms : now_ms - at_ms) <= kFreshnessMs;
}

// The cheap local steps first (age, signature form, name hash), then two node calls: the name's
// record for its current key, and the verdict on the signature. The failure's text is the whole
// answer to the client.
Result<Ok, std::string> check_signed_request(rpc::RpcClient& node, std::string_view name, std::string_view statement,
                                             std::string_view signature, std::uint64_t at_ms, std::uint64_t now_ms);

// The hub's clock in Unix milliseconds.
std::uint64_t hub_now_ms();

}  // namespace vumo::hub
