/*
 * Splits a comma-separated setting into bind addresses and passes an address list on to the chat
 * library's transport.
 */
#include "vumo/headless/p2p_chat.hpp"

#include "vumo/chat/direct.hpp"

namespace vumo::headless {

std::optional<std::vector<std::string>> p2p_bind_choice(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    // Empty parts are dropped: "a,,b" gives a and b, while "," leaves nothing and returns nullopt,
    // as null does.
    if (!part.empty()) out.emplace_back(part);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<app::ChatTransport> p2p_chat_transport(std::vector<std::string> addresses) {
  return chat::p2p_chat_transport(std::move(addresses));
}

}  // namespace vumo::headless
