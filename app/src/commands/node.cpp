// How the application reaches the BitNames node: the settings view and its save, the node's
// status and a trial of typed settings without saving them. The node secret never leaves the
// state: replies only say whether one is remembered and where it is kept.

#include <chrono>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/node/node_client.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/state/settings_update.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/url.hpp"
#include "vumo/services/clock.hpp"

namespace vumo::app::commands {

namespace {

// {"ok": …} or {"err": …}, as PartialResult writes them.
template <class T, class Write>
core::Doc partial_doc(const rpc::RpcResult<T>& result, Write&& write) {
  core::Doc out = core::Doc::object();
  if (result)
    out["ok"] = write(*result);
  else
    out["err"] = serialize_command_error(command_error_from_rpc(result.error()));
  return out;
}

// The block-count question went out but no answer of the node came back: the other answers
// then say nothing about this node either.
bool answered_by_node(const rpc::RpcError& e) {
  switch (e.kind) {
    case rpc::RpcError::Kind::Http:
    case rpc::RpcError::Kind::Rpc:
    case rpc::RpcError::Kind::Protocol: return true;
    case rpc::RpcError::Kind::InvalidEndpoint:
    case rpc::RpcError::Kind::Unreachable:
    case rpc::RpcError::Kind::Timeout:
    case rpc::RpcError::Kind::Unauthorized: return false;
  }
  return false;
}

// Asks the four status questions at once and reports each answer on its own.
core::Doc node_status_with(rpc::RpcClient& client) {
  rpc::NodeStatusSlots slots = rpc::node_status_join(client);
  const std::uint64_t checked_at_ms = system_clock()->unix_ms();

  core::Doc out = core::Doc::object();
  out["endpoint"] = client.url_text();
  out["checked_at_ms"] = checked_at_ms;
  const bool reachable = slots.block_count || answered_by_node(slots.block_count.error());
  out["reachable"] = reachable;
  if (slots.block_count) {
    out["error"] = nullptr;
    out["block_count"] = *slots.block_count;
  } else {
    out["error"] = serialize_command_error(command_error_from_rpc(slots.block_count.error()));
    out["block_count"] = nullptr;
  }
  if (!reachable) {
    out["has_seed"] = nullptr;
    out["balance"] = nullptr;
    out["peers"] = nullptr;
    return out;
  }
  // A wallet without a seed is an answer; any other failure of the question says nothing.
  if (slots.has_seed)
    out["has_seed"] = *slots.has_seed;
  else if (rpc::is_no_seed_error(slots.has_seed.error()))
    out["has_seed"] = false;
  else
    out["has_seed"] = nullptr;
  out["balance"] = partial_doc(slots.balance, [](const rpc::Balance& b) { return core::json_doc(b); });
  out["peers"] = partial_doc(slots.peers, [](const std::vector<rpc::Peer>& p) { return core::json_doc(p); });
  return out;
}

// The saved secret goes only where the saved settings send it.
bool same_origin(const std::string& a, const std::string& b) {
  auto ua = rpc::parse_url(a);
  auto ub = rpc::parse_url(b);
  if (!ua || !ub) return false;
  return ua->scheme == ub->scheme && ua->host == ub->host && ua->port_or_default() == ub->port_or_default();
}

CommandOutcome get_settings(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  return settings_view_doc(settings_view(*state));
}

CommandOutcome save_settings(const CommandContext& ctx, SettingsUpdate update) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->set_node_settings(std::move(update.node), std::move(update.secret)));
  return settings_view_doc(settings_view(*state));
}

CommandOutcome node_status(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  return node_status_with(*client);
}

CommandOutcome test_connection(const CommandContext& ctx, SettingsUpdate update) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::optional<std::string> secret = std::move(update.secret);
  if (!secret && node_uses_auth(update.node)) {
    auto [saved_url, saved_secret] = state->saved_node_url_and_secret();
    if (same_origin(update.node.url, saved_url)) secret = std::move(saved_secret);
  }
  Settings trial;
  trial.node = std::move(update.node);
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, build_node_client(trial, secret));
  return node_status_with(*client);
}

}  // namespace

void add_node_commands(CommandTable& t) {
  t.add<>("get_settings", {}, get_settings);
  t.add<SettingsUpdate>("save_settings", {"update"}, save_settings);
  t.add<>("node_status", {}, node_status);
  t.add<SettingsUpdate>("test_connection", {"update"}, test_connection);
}

}  // namespace vumo::app::commands
