// The managed node: installing the pinned build, its status, starting and stopping it, and the
// network settings its next start uses. Every command answers with the same status.

#include <mutex>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/dispatch/events.hpp"
#include "vumo/app/node_setup/managed_node.hpp"
#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/app/state/settings_update.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

// Drives the managed node through commands that, on success, answer with a freshly built status
// document. Installing places the program under the data folder; starting finds it there, checks
// its digest, launches it, records the process in the state and points the node settings at its
// RPC address. Status and start both judge the recorded process under the state's write lock,
// while hashing and launching run without that lock. Two mutexes in the services keep installs and
// starts each to one at a time.
struct ManagedNodeStatus {
  std::optional<NodeRelease> release;
  std::optional<std::string> path;
  bool running = false;
  std::optional<std::string> rpc_url;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> log;
  NetworkSettings network;
};

template <class T>
core::Doc or_null(const std::optional<T>& v) {
  return v ? core::Doc(*v) : core::Doc(nullptr);
}

// The release decides supported, target and sha256, while version is written regardless: without a
// release the reply has supported false, target and sha256 null, and still names kNodeVersion.
core::Doc managed_node_status_doc(const ManagedNodeStatus& s) {
  core::Doc out = core::Doc::object();
  out["supported"] = s.release.has_value();
  out["version"] = std::string(kNodeVersion);
  out["target"] = s.release ? core::Doc(s.release->target) : core::Doc(nullptr);
  out["sha256"] = s.release ? core::Doc(s.release->sha256) : core::Doc(nullptr);
  out["installed"] = s.path.has_value();
  out["path"] = or_null(s.path);
  out["running"] = s.running;
  out["rpc_url"] = or_null(s.rpc_url);
  out["pid"] = or_null(s.pid);
  out["log"] = or_null(s.log);
  out["network"] = network_settings_doc(s.network);
  return out;
}

NodeSetupServices& services_of(const CommandContext& ctx) {
  if (ctx.node_setup) return *ctx.node_setup;
  // Built once, on first need, and then shared by later calls. A new set for each call would bring
  // its own install and start mutexes, and these would no longer keep two commands apart.
  static std::shared_ptr<NodeSetupServices> fallback = default_node_setup_services();
  return *fallback;
}

// Whether the recorded process is still there; a failed question counts as ended.
bool recorded_node_runs(ManagedNodeRunning& record) {
  if (!record.process) return false;
  auto ended = record.process->has_ended();
  return ended && !*ended;
}

core::Doc managed_node_status_view(AppState& state, const NodeSetupServices& services) {
  ManagedNodeStatus status;
  if (auto installed = installed_node_path(state.data_dir())) status.path = core::lossy_utf8(installed->string());
  {
    // Exclusive: the exit question reaps the child.
    auto inner = state.state_write();
    if (inner->managed_node) {
      ManagedNodeRunning& record = *inner->managed_node;
      // Only running depends on the process being alive. The pid, URL and log tail come from the
      // record either way, so a node that ended by itself still shows its last log lines.
      status.running = recorded_node_runs(record);
      if (record.process) status.pid = record.process->pid();
      status.rpc_url = record.rpc_url;
      status.log = log_tail(record.log_path);
    }
  }
  // Read after the block has closed, so this call does not run under the write lock.
  status.network = state.network_settings();
  status.release = services.release;
  return managed_node_status_doc(status);
}

CommandOutcome managed_node_status(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  return managed_node_status_view(*state, services_of(ctx));
}

CommandOutcome managed_node_install(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  NodeSetupServices& services = services_of(ctx);
  if (!services.release)
    return Unexpected(command_error_from_node_setup(
        {NodeSetupError::NoRelease{std::string(build_os_name()), std::string(build_arch_name())}}));
  {
    // Two installs would write the same part file.
    std::lock_guard one_at_a_time(services.install_mutex);
    // ctx holds the sink for as long as this command runs, so a raw pointer is enough for the
    // progress callback.
    EventSink* sink = ctx.events.get();
    auto installed = install_node(state->data_dir(), *services.release, services.limits,
                                  [sink](std::uint64_t so_far, std::optional<std::uint64_t> total) {
                                    emit_event(sink, kEventNodeInstallProgress,
                                               node_install_progress_payload(so_far, total));
                                  });
    if (!installed) return Unexpected(command_error_from_node_setup(std::move(installed).error()));
  }
  return managed_node_status_view(*state, services);
}

CommandOutcome managed_node_start(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  NodeSetupServices& services = services_of(ctx);
  auto program = installed_node_path(state->data_dir());
  if (!program) return Unexpected(command_error_new(CommandErrorKind::NotFound, "There is no node installed yet. Set one up first."));
  // Read once, before waiting for the start mutex; the launch and the dialing below use this same
  // copy.
  const NetworkSettings network = state->network_settings();
  {
    // Two starts would both find no node running and launch one each.
    std::lock_guard one_at_a_time(services.start_mutex);
    bool runs = false;
    {
      // The write lock covers only this question. The start mutex, not the state lock, keeps a
      // second start out during the hashing and the launch.
      auto inner = state->state_write();
      if (inner->managed_node) runs = recorded_node_runs(*inner->managed_node);
    }
    // Starting a node that already runs is no error: the launch is skipped, but the peers are
    // still dialed and the status returned.
    if (!runs) {
      // The program is proved again: a file changed since the install is never run.
      const std::string wanted = services.release ? services.release->sha256 : std::string(kUnknownDigest);
      auto got = file_sha256_hex(*program);
      if (!got)
        return Unexpected(command_error_internal("The node would not start: " + io_text(got.error())));
      if (!digests_match(wanted, *got))
        return Unexpected(command_error_new(
            CommandErrorKind::DamagedFile,
            "The installed node is not the build Vumo expects (wanted " + wanted + ", got " + *got +
                "). Install it again."));
      auto launched = launch_node(*program, node_data_path(state->data_dir()), network);
      if (!launched)
        return Unexpected(command_error_internal("The node would not start: " + io_text(launched.error())));
      // Copied now because the launched record is moved into the state before the URL is needed.
      const std::string rpc_url = launched->rpc_url;
      std::optional<ManagedNodeRunning> replaced;
      {
        auto inner = state->state_write();
        // The old record is swapped out and not overwritten, since overwriting would destroy it
        // while the guard is held.
        replaced = std::exchange(inner->managed_node, std::move(*launched));
      }
      // An earlier record's process is ended outside the lock.
      replaced.reset();
      // Starts from the current settings so that only the URL changes. The node is already
      // launched and recorded by then, so an error from the save does not mean that nothing is
      // running.
      NodeSettings node = state->node_settings();
      node.url = rpc_url;
      VUMO_TRY(state->set_node_settings(std::move(node), std::nullopt));
    }
  }
  // Dialing comes after the new URL is in the settings, because the client is asked of the state,
  // and it no longer holds the start mutex.
  if (!network.peers.empty()) {
    // A node client that could not be built only means nobody dials.
    if (auto client = state->node_client(); client && services.dial_tasks)
      services.dial_tasks->start(network.peers, *client);
  }
  return managed_node_status_view(*state, services);
}

CommandOutcome managed_node_stop(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // Stopping goes through the state's general shutdown and does not touch the record here; the
  // status is built afterwards and shows what that left.
  state->shutdown();
  return managed_node_status_view(*state, services_of(ctx));
}

CommandOutcome save_network_settings(const CommandContext& ctx, NetworkUpdate update) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->set_network_settings(std::move(update.network)));
  return managed_node_status_view(*state, services_of(ctx));
}

}  // namespace

void add_nodesetup_commands(CommandTable& t) {
  t.add<>("managed_node_install", {}, managed_node_install);
  t.add<>("managed_node_status", {}, managed_node_status);
  t.add<>("managed_node_start", {}, managed_node_start);
  t.add<>("managed_node_stop", {}, managed_node_stop);
  t.add<NetworkUpdate>("save_network_settings", {"update"}, save_network_settings);
}

}  // namespace vumo::app::commands
