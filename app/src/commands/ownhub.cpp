// The own hub: its settings, starting and stopping it, and offering it to this application's
// chat. The hub library is installed by the program (the application cannot depend on it); the
// hub itself runs as one serving task whose record the state keeps.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/registry.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/state/settings_update.hpp"
#include "vumo/app/tasks/hub_task.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

// Keeps one own-hub record in the state and ties it to the chat and profile settings. Starting
// turns the saved settings into a HubConfig, lets the installed starter open the hub, passes the
// server to a serving task and stores the record; stopping takes the record out and aborts the
// task. The record is checked and swapped under the write lock, while opening and aborting happen
// outside it. Offering the hub to the chat needs that record, because the URL is read from it.
CommandOutcome own_hub_status_reply(AppState& state) { return own_hub_status_doc(own_hub_status_view(state)); }

struct ListenAddress {
  std::string host;  // an address literal without brackets
  std::uint16_t port = 0;
};

std::optional<ListenAddress> listen_address(const std::string& text) {
  if (auto v4 = rpc::SocketAddrV4::parse(text)) {
    const auto& ip = v4->ip;
    return ListenAddress{fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]), v4->port};
  }
  if (auto v6 = rpc::SocketAddrV6::parse(text)) {
    // In "[::1]:80" the closing bracket is at index 4, so substr(1, 3) yields "::1". Text without
    // a leading bracket is refused, since the cut relies on it.
    const auto close = text.rfind(']');
    if (text.front() != '[' || close == std::string::npos) return std::nullopt;
    return ListenAddress{text.substr(1, close - 1), v6->port};
  }
  return std::nullopt;
}

// Opens the hub below the data folder and spawns its serving task; the failure's text.
Result<OwnHubRunning, std::string> start_own_hub(const OwnHubSettings& settings, const std::string& node_url,
                                                 bool allow_private, const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = data_dir / "hub";
  if (auto made = make_own_folder(dir); !made)
    return Unexpected(fmt::format("cannot make {}: {}", dir.string(), made.error().message()));

  // Bind and port are joined before parsing, so an IPv6 bind has to bring its own brackets: "::1"
  // with port 80 becomes "::1:80" and is refused.
  auto listen = listen_address(fmt::format("{}:{}", settings.bind, settings.port));
  if (!listen) return Unexpected(fmt::format("`{}:{}` is not an address", settings.bind, settings.port));

  HubConfig config;
  const std::string_view public_text = core::trim(settings.public_addr);
  // Read once, so the announced address and the public URL below are worked out from the same
  // list.
  const auto interfaces = core::system_network_interfaces();
  if (public_text.empty()) {
    // Announced for the profiles it hosts: an IPv4 address others can reach, loopback only when
    // the machine has no other.
    const HubReach reach = own_hub_reach(interfaces, listen->host, settings.port, "");
    auto addr = rpc::SocketAddrV4::parse(reach.address);
    config.public_ip = addr ? addr->ip : std::array<std::uint8_t, 4>{127, 0, 0, 1};
    config.public_port = settings.port;
  } else {
    auto addr = rpc::SocketAddrV4::parse(public_text);
    if (!addr) return Unexpected(fmt::format("`{}` is not an address and port", settings.public_addr));
    config.public_ip = addr->ip;
    // The announced port is the typed one and may differ from settings.port, on which the hub
    // listens.
    config.public_port = addr->port;
  }
  config.node_url = node_url;
  config.data_dir = dir;
  // A blank name leaves the config's own default; any other is copied with its spaces.
  if (settings.hub_name && !core::trim(*settings.hub_name).empty()) config.hub_name = settings.hub_name;
  config.retention_days = settings.retention_days;
  config.allow_private = allow_private;
  config.mailbox = settings.mailbox;

  const HubStarter starter = installed_hub_starter();
  if (!starter) return Unexpected(std::string("this build has no hub server"));
  VUMO_TRY_ASSIGN(StartedHub started, starter(std::move(config), listen->host, listen->port));
  auto task = serve_hub(std::move(started.server));
  // The URL follows the address the starter reports, not the one requested, which matters when
  // port 0 leaves the choice to the system. A reported address that does not parse is used as it
  // stands.
  const auto bound = listen_address(started.socket_addr);
  const HubReach reach = bound ? own_hub_reach(interfaces, bound->host, bound->port, settings.public_addr)
                               : HubReach{started.socket_addr, false};
  // Moves socket_addr away, so reach has to be worked out before this line.
  OwnHubRunning running = own_hub_running(std::move(task), dir, std::move(started.socket_addr));
  running.public_url = "http://" + reach.address;
  running.public_loopback_only = reach.loopback_only;
  return running;
}

CommandOutcome save_own_hub_settings(const CommandContext& ctx, OwnHubUpdate update) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->set_own_hub_settings(std::move(update.hub)));
  return own_hub_status_reply(*state);
}

CommandOutcome own_hub_start(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  bool serving = false;
  {
    auto inner = state->state_write();
    // A record counts as serving unless its is_finished exists and returns true; one without that
    // function is taken as still serving.
    serving = inner->own_hub && !(inner->own_hub->is_finished && inner->own_hub->is_finished());
  }
  if (serving) return own_hub_status_reply(*state);
  const OwnHubSettings settings = state->own_hub_settings();
  const std::string node_url = state->node_settings().url;
  // The hub's own profile fetches follow the user's local-network setting.
  const bool allow_private = state->profile_settings().allow_private;
  auto started = start_own_hub(settings, node_url, allow_private, state->data_dir());
  if (!started) return Unexpected(command_error_internal(fmt::format("The hub would not start: {}", started.error())));
  std::optional<OwnHubRunning> previous;
  {
    auto inner = state->state_write();
    // Whatever record is there by now is taken out under the lock and aborted after it, so a
    // replaced task is not left serving without a record.
    previous = std::exchange(inner->own_hub, std::move(*started));
  }
  if (previous && previous->abort) previous->abort();
  return own_hub_status_reply(*state);
}

CommandOutcome own_hub_stop(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::optional<OwnHubRunning> running;
  {
    auto inner = state->state_write();
    // Emptying the slot in the same step means a second stop finds nothing to abort and just
    // returns the status.
    running = std::exchange(inner->own_hub, std::nullopt);
  }
  if (running && running->abort) running->abort();
  return own_hub_status_reply(*state);
}

CommandOutcome own_hub_status(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  return own_hub_status_reply(*state);
}

CommandOutcome own_hub_use(const CommandContext& ctx, bool use_it) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  std::string url;
  {
    auto inner = state->state_write();
    // Turning the use off needs the record too, since the URL to remove is read from it; after
    // own_hub_stop this command answers NotFound.
    if (!inner->own_hub) return Unexpected(command_error_new(CommandErrorKind::NotFound, "The hub is not running."));
    url = inner->own_hub->public_url.empty() ? "http://" + inner->own_hub->socket_addr : inner->own_hub->public_url;
  }
  ChatSettings chat = state->chat_settings();
  // Erasing first prevents a duplicate and moves the hub to the front: from [a, url, b], true
  // gives [url, a, b] and false gives [a, b].
  std::erase(chat.hubs, url);
  if (use_it) chat.hubs.insert(chat.hubs.begin(), url);
  VUMO_TRY(state->set_chat_settings(std::move(chat)));
  // "Mail and profiles": the hub also hosts the profiles when no other resolver does, and stops
  // doing so with the box.
  ProfileSettings profiles = state->profile_settings();
  // A resolver the user chose is left alone: it is filled only when missing or blank, and cleared
  // only when it equals this hub's URL. The chat settings are already saved here, so a failure
  // below does not undo them.
  const bool unset = !profiles.resolver_url || core::trim(*profiles.resolver_url).empty();
  if (use_it && unset) {
    profiles.resolver_url = url;
    VUMO_TRY(state->set_profile_settings(std::move(profiles)));
  } else if (!use_it && profiles.resolver_url == url) {
    profiles.resolver_url.reset();
    VUMO_TRY(state->set_profile_settings(std::move(profiles)));
  }
  return own_hub_status_reply(*state);
}

}  // namespace

void add_own_hub_commands(CommandTable& t) {
  t.add<OwnHubUpdate>("save_own_hub_settings", {"update"}, save_own_hub_settings);
  t.add<>("own_hub_start", {}, own_hub_start);
  t.add<>("own_hub_stop", {}, own_hub_stop);
  t.add<>("own_hub_status", {}, own_hub_status);
  // Callers send the argument under the key "useIt", so renaming the C++ parameter is harmless
  // while changing this string is not.
  t.add<bool>("own_hub_use", {"useIt"}, own_hub_use);
}

}  // namespace vumo::app::commands
