// Collecting hub mail: for each chat hub and each own name a signed fetch, every item taken into
// the history, then one signed acknowledgement of the items that were handled.

#include <algorithm>
#include <mutex>
#include <set>

#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/chat/endpoint_publication.hpp"
#include "vumo/app/chat/incoming_spool.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/mail_item.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/hub_client.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_access.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {

// The own names in the store's order, then the wallet's other BitNames by their hash label.
std::vector<std::string> mailbox_names(AppState& state, rpc::RpcClient& client) {
  std::vector<std::string> names = state.own_names();
  std::set<core::Hash32> own;
  for (const auto& name : names) own.insert(core::blake3_hash(name));
  if (auto outputs = rpc::get_wallet_utxos(client)) {
    for (const auto& output : *outputs) {
      auto hash = core::content_bitname(output.output.content);
      if (hash && !own.contains(*hash)) names.push_back(core::hash_label(*hash));
    }
  }
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

core::JsonResult<std::vector<core::Waiting>> value_as_waiting(core::Value v) { return core::deserialize_waiting(v); }

bool logged_fetch_failure(const core::HubError& e) {
  return e.kind != core::HubError::Kind::Refused && e.kind != core::HubError::Kind::NoMailbox;
}

// Failures remembered for items no hub hands out again are not kept for ever.
constexpr std::size_t kFailingItemsKept = 4096;

// An item that failed to open for a passing reason stays at the hub and is tried again, until
// it has failed for the set time: then it is kept sealed in the incoming spool, which goes on
// trying it, and only then acknowledged, so a mailbox never fills with it and nothing leaves the
// hub unread. True when it is kept here now.
bool keep_failing_item(AppState& state, const core::Waiting& item, const std::string& hub, const std::string& name,
                       const Envelope& envelope, const std::string& source) {
  const std::uint64_t now = now_ms();
  const std::string key = hub + "\n" + name + "\n" + item.id;
  {
    auto inner = state.state_write();
    auto& failing = inner->mail_failing_since_ms;
    auto [it, fresh] = failing.try_emplace(key, now);
    if (fresh && failing.size() > kFailingItemsKept) {
      auto oldest = std::min_element(failing.begin(), failing.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      if (oldest != it) failing.erase(oldest);
    }
    if (now - std::min(now, it->second) < inner->mail_kept_aside_after_ms) return false;
  }
  auto vault_key = state.current_vault_key();
  if (!vault_key) return false;
  auto kept = state.incoming_spool().keep(*vault_key, QueuedEnvelope{envelope, source, {}},
                                          std::chrono::steady_clock::now(), {});
  core::secure_zero(*vault_key);
  if (!kept) {
    log_warn(kChatCommandsTarget, "cannot keep a message that does not open", {{"err", kept.error()}, {"hub", hub}});
    return false;
  }
  log_warn(kChatCommandsTarget, "a message that would not open is kept here until it does",
           {{"from", item.from}, {"hub", hub}, {"entry", *kept}});
  state.state_write()->mail_failing_since_ms.erase(key);
  return true;
}

void forget_failing_item(AppState& state, const std::string& hub, const std::string& name, const std::string& id) {
  if (state.state_read()->mail_failing_since_ms.empty()) return;
  state.state_write()->mail_failing_since_ms.erase(hub + "\n" + name + "\n" + id);
}

}  // namespace

std::vector<std::string> collect_mail(AppState& state) {
  // Two collections could open one fetched item twice, and a sealed item opened again can start
  // or reset a session.
  static std::mutex one_at_a_time;
  std::lock_guard running(one_at_a_time);

  std::vector<std::string> senders;
  const ChatSettings chat = state.chat_settings();
  std::vector<std::string> hubs;
  for (const auto& hub : chat.hubs)
    if (!core::trim(hub).empty()) hubs.push_back(hub);
  if (!chat.use_mailbox || hubs.empty() || state.receipt_refusal()) return senders;
  auto client = state.node_client();
  if (!client) return senders;
  const std::vector<std::string> names = mailbox_names(state, **client);
  if (names.empty()) return senders;
  rpc::RpcNodeAccess node(*client);

  // Once the lock falls or a store fails, nothing more is fetched, opened or acknowledged: it
  // could be held only in memory.
  bool stopped = false;
  for (const auto& hub : hubs) {
    if (stopped) break;
    auto hub_client = rpc::hub_client_new(hub);
    if (!hub_client) continue;
    const std::string source = "hub:" + hub;
    for (const auto& name : names) {
      if (stopped || state.receipt_refusal()) {
        stopped = true;
        break;
      }
      auto items = [&]() -> Result<std::vector<core::Waiting>, core::HubError> {
        const std::uint64_t at_ms = now_ms();
        VUMO_TRY_ASSIGN(std::string signature,
                        core::sign_hub_request(node, name, core::mailbox_fetch_statement(name, at_ms)));
        return hub_client->call("vumo_mailbox_fetch", core::Value::array({name, at_ms, std::move(signature)}),
                                value_as_waiting);
      }();
      if (!items) {
        if (logged_fetch_failure(items.error()))
          log_debug(kChatCommandsTarget, "cannot collect mail", {{"err", items.error().display()}, {"hub", hub}});
        continue;
      }
      std::vector<std::string> ids;
      for (auto& item : *items) {
        const Envelope envelope{item.from, item.armored, item.sent_at_ms, item.attachment};
        const Received received = receive_envelopes(state, envelope, source);
        if (received.stopped) {
          stopped = true;
          break;
        }
        if (received.sender && std::find(senders.begin(), senders.end(), *received.sender) == senders.end())
          senders.push_back(*received.sender);
        // Left at the hub, it comes again with the next collection.
        if (received.retry && !keep_failing_item(state, item, hub, name, envelope, source)) continue;
        if (!received.retry) forget_failing_item(state, hub, name, item.id);
        ids.push_back(std::move(item.id));
      }
      if (ids.empty()) continue;
      auto acked = [&]() -> Result<Ok, core::HubError> {
        const std::uint64_t at_ms = now_ms();
        VUMO_TRY_ASSIGN(std::string signature,
                        core::sign_hub_request(node, name, core::mailbox_ack_statement(name, at_ms, ids)));
        core::Value id_list = core::Value::array();
        for (const auto& id : ids) id_list.push_back(id);
        VUMO_TRY(hub_client->call("vumo_mailbox_ack",
                                  core::Value::array({name, std::move(id_list), at_ms, std::move(signature)}),
                                  rpc::value_as_u64));
        return Ok{};
      }();
      if (!acked)
        log_debug(kChatCommandsTarget, "cannot acknowledge collected mail", {{"err", acked.error().display()}, {"hub", hub}});
    }
  }
  return senders;
}

}  // namespace vumo::app
