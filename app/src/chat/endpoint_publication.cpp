/*
 * Tells the configured chat hubs where this device can be reached. One record is made with the
 * chat secret key from the node's current addresses, then sent to each hub in turn; a hub that
 * fails does not keep the others from being told.
 */
#include "vumo/app/chat/endpoint_publication.hpp"

#include "vumo/core/bytes.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/hub_client.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

void publish_endpoint_record(AppState& state, std::uint64_t now_ms) {
  std::vector<std::string> hubs;
  for (const auto& hub : state.chat_settings().hubs)
    if (!core::trim(hub).empty()) hubs.push_back(hub);
  if (hubs.empty()) return;
  auto node = state.chat_node();
  if (!node || !*node) return;
  auto key = state.chat_secret_key();
  if (!key) return;
  const auto addresses = (*node)->address_set();
  const auto record = core::make_endpoint_record(*key, addresses.direct, addresses.relays, now_ms);
  core::secure_zero(*key);
  // With neither a direct address nor a relay, the record would give a peer nothing to connect to.
  if (record.addresses.empty() && !record.relay_url) return;
  const core::Value params = core::Value::array({core::endpoint_record_value(record)});
  for (const auto& hub : hubs) {
    auto client = rpc::hub_client_new(hub);
    if (!client) continue;
    auto stored = client->call("vumo_endpoint_put", params, rpc::value_as_unit);
    if (!stored) log_debug(kChatCommandsTarget, "cannot publish where we are", {{"err", stored.error().display()}, {"hub", hub}});
  }
}

}  // namespace vumo::app
