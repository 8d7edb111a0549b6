#include "vumo/headless/p2p_chat.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vumo/app/log.hpp"
#include "vumo/app/platform.hpp"
#include "vumo/platform/p2p.hpp"

namespace vumo::headless {

namespace {

class P2pChatEndpoint final : public app::ChatEndpoint {
 public:
  explicit P2pChatEndpoint(std::shared_ptr<p2p::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::string own_endpoint_id() const override { return p2p::endpoint_id_hex(endpoint_->id()); }

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
};

class P2pChatTransport final : public app::ChatTransport {
 public:
  explicit P2pChatTransport(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}

  Result<app::ChatBinding, std::string> bind(const core::Key32& chat_key) override {
    p2p::Seed seed;
    std::copy(chat_key.begin(), chat_key.end(), seed.begin());
    auto bound = p2p::Endpoint::bind(seed, {kDirectProtocol}, addresses_);
    std::fill(seed.begin(), seed.end(), 0);
    if (!bound) return Unexpected(bound.error());
    const auto direct = (*bound)->direct_addresses();
    std::string joined;
    for (const auto& a : direct) joined += (joined.empty() ? "" : ",") + a;
    app::log_info(app::kShellTarget, "peer-to-peer endpoint bound",
                  {{"endpoint", p2p::endpoint_id_hex((*bound)->id())}, {"addresses", joined}});
    // The envelopes' listener joins with the direct-message protocol; until then the queue
    // stays open and empty.
    return app::ChatBinding{std::make_shared<P2pChatEndpoint>(std::move(*bound)), std::make_shared<app::EnvelopeQueue>()};
  }

 private:
  std::vector<std::string> addresses_;
};

}  // namespace

std::optional<std::vector<std::string>> p2p_bind_choice(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<app::ChatTransport> p2p_chat_transport(std::vector<std::string> addresses) {
  return std::make_shared<P2pChatTransport>(std::move(addresses));
}

}  // namespace vumo::headless
