#pragma once
// The mainchain enforcer: a program beside the node whose validator service tells the mainchain
// tip. It is asked one unary call, sent as JSON in the Connect manner.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vumo/core/result.hpp"

namespace vumo::rpc {

inline constexpr std::string_view kChainTipMethodPath = "/cusf.mainchain.v1.ValidatorService/GetChainTip";
inline constexpr std::chrono::milliseconds kEnforcerTimeout{5000};
// The answer is a few dozen bytes; anything near this is not the enforcer.
inline constexpr std::uint64_t kEnforcerMaxBodyBytes = 1'048'576;

// `mainchain_url` less every trailing "/", then the method path.
std::string chain_tip_url(std::string_view mainchain_url);

// Reads the height at "/blockHeaderInfo/height" of a whole answer body: a non-negative JSON
// integer, kept in its low 32 bits. The failure is the reason, for logs and tests.
Result<std::uint32_t, std::string> chain_tip_height_from_body(std::string_view body);

// POSTs "{}" as application/json to chain_tip_url, with a client of its own for this one request:
// no credentials (also none from the URL), no redirects, no proxy from the environment, the
// whole exchange bounded by `timeout` and the body by kEnforcerMaxBodyBytes. The HTTP status is
// not looked at: the body decides.
Result<std::uint32_t, std::string> ask_chain_tip_height(std::string_view mainchain_url,
                                                         std::chrono::milliseconds timeout = kEnforcerTimeout);

}  // namespace vumo::rpc
