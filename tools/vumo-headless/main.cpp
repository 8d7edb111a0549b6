// vumo-headless: the same backend as the desktop program, without a window. Its directories come
// from VUMO_DIR as the desktop program's do; calls are JSON lines on standard input, answers,
// events and notifications JSON lines on standard output, logs on standard error. With
// --serve PORT it also serves the page and a loopback bridge for browser tests (serve.hpp).

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/node_setup/managed_node.hpp"
#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/app/state/platform.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/core/helper_threads.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/headless/headless.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/headless/serve.hpp"
#include "vumo/hub/hub_server.hpp"
#include "vumo/platform/keychain.hpp"
#include "vumo/services/descriptor_limit.hpp"
#include "vumo/services/folder_lock.hpp"
#include "vumo/services/heap_memory.hpp"
#include "vumo/services/log.hpp"
#include "vumo/services/thread_pool.hpp"

namespace {

// SIGTERM and SIGINT end the program in order; they are taken from a descriptor the request loop
// watches, so they must be blocked before the first thread starts.
int block_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A reader that goes away shows as a failed write, never as death by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The managed node's release: this platform's row, whose location and digest the test
// variables may replace (a loopback server then serves it over plain http). A location set
// but empty leaves the platform without a published build, whatever this build was given.
std::shared_ptr<vumo::app::NodeSetupServices> node_setup_services() {
  using namespace vumo;
  auto services = std::make_shared<app::NodeSetupServices>();
  services->release = app::release_for_platform();
  services->dial_tasks = std::make_shared<app::PeerDialTasks>(app::system_clock());
  const char* base = std::getenv(headless::kNodeBaseVariable);
  const char* digest = std::getenv(headless::kNodeDigestVariable);
  if (base == nullptr && (digest == nullptr || *digest == '\0')) return services;
  for (auto& row : app::node_releases()) {
    if (row.os != app::build_os_name() || row.arch != app::build_arch_name()) continue;
    if (base != nullptr) row.base = base;
    if (digest != nullptr && *digest != '\0') row.sha256 = digest;
    services->release = row.base.empty() ? std::nullopt : std::optional(row);
    services->limits.allow_loopback_http = true;
  }
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vumo;
  app::limit_heap_arenas();
  const int stop_signals = block_stop_signals();
  // Made before any library is opened in the background: a thread made while one is being
  // mapped waits for it, and so would a file hashed right after start.
  core::keep_helper_threads(core::helper_threads_for_start());
  // The own hub sizes its connection cap from what is left; saves and node calls keep theirs.
  app::raise_descriptor_limit();
  auto serve_port = headless::serve_port_from_args(argc, argv);
  if (!serve_port) {
    std::fprintf(stderr, "vumo-headless: %s\n", serve_port.error().c_str());
    return 2;
  }

  auto logging = app::logging_options_from_env();
  logging.out = stderr;  // standard output carries the protocol only
  app::install_logging(logging);
  hub::install_hub_server();

  auto dirs = app::choose_directories(app::DirectoryEnv::from_process());
  if (!dirs) {
    std::fprintf(stderr, "vumo-headless: %s\n", dirs.error().c_str());
    return 1;
  }
  // Held until the process ends: a second program on this folder would lose this one's writes.
  auto folder_lock = app::lock_data_dir(dirs->data_dir);
  if (!folder_lock) {
    std::fprintf(stderr, "vumo-headless: %s\n", folder_lock.error().display().c_str());
    return 1;
  }
  app::log_info(app::kShellTarget, "vumo starting",
                {{"config_dir", dirs->config_dir.string()}, {"data_dir", dirs->data_dir.string()}});

  auto keychain_file = headless::keychain_file_choice(std::getenv(headless::kKeychainVariable));
  if (!keychain_file) {
    std::fprintf(stderr, "vumo-headless: %s\n", keychain_file.error().c_str());
    return 1;
  }
  std::shared_ptr<app::CredentialStore> keychain;
  if (*keychain_file) {
    std::chrono::milliseconds delay{0};
    if (const char* d = std::getenv(headless::kKeychainDelayVariable); d != nullptr && *d != '\0')
      delay = std::chrono::milliseconds(std::strtoull(d, nullptr, 10));
    keychain = std::make_shared<headless::FileCredentialStore>(**keychain_file, delay);
  }
  else keychain = std::make_shared<platform::SecretServiceStore>();

  headless::LineWriter out(stdout);
  // Before the runtime, so that calls still running at the end answer while it serves.
  std::unique_ptr<headless::BridgeServer> server;
  if (*serve_port) {
    auto listening = headless::BridgeServer::listen(**serve_port, platform::embedded_page_assets());
    if (!listening) {
      std::fprintf(stderr, "vumo-headless: %s\n", listening.error().c_str());
      return 1;
    }
    server = std::move(*listening);
    out.write(headless::serve_line(server->url()));  // the first line, before any event
  }
  app::Runtime runtime;
  auto state = app::create_app_state(dirs->config_dir, dirs->data_dir, std::move(keychain), app::credential_service_name());
  if (const char* bytes = std::getenv(headless::kJournalCompactVariable); bytes != nullptr && *bytes != '\0')
    state->set_history_compact_after(std::strtoull(bytes, nullptr, 10));
  if (const char* ms = std::getenv(headless::kMailKeptAsideVariable); ms != nullptr && *ms != '\0')
    state->state_write()->mail_kept_aside_after_ms = std::strtoull(ms, nullptr, 10);
  std::shared_ptr<app::EventSink> events = std::make_shared<headless::LineEventSink>(out);
  if (server) events = server->tee_events(std::move(events));
  app::CommandContext context{state, events, std::make_shared<headless::LineDesktop>(out), &runtime,
                              node_setup_services()};
  app::Dispatcher dispatcher(std::make_shared<const app::CommandTable>(app::build_command_table()), context,
                             std::make_shared<app::PoolExecutor>(runtime.commands()));
  if (server) server->run(dispatcher);
  // Chat networking binds only where the environment says; without it the program has no
  // peer-to-peer transport.
  app::BackgroundOptions background_options;
  if (auto p2p_bind = headless::p2p_bind_choice(std::getenv(headless::kP2pBindVariable)))
    background_options.chat = headless::p2p_chat_transport(std::move(*p2p_bind));
  // Tests shorten the maintenance period to see its retries without waiting a minute.
  if (const char* period = std::getenv(headless::kMaintenanceMsVariable); period != nullptr && *period != '\0')
    background_options.maintenance_period_ms = std::max<std::uint64_t>(100, std::strtoull(period, nullptr, 10));
  // The tasks' threads are made on a helper while the first requests are read: a thread made now
  // waits until libcurl and the credential store's libraries, which the state has begun to open,
  // are mapped.
  std::optional<app::BackgroundTasks> background;
  core::HelperJob background_started = core::run_on_helper(
      [&] { background = app::start_background(context, runtime, std::move(background_options)); });
  headless::RequestLoopOptions loop;
  loop.stop_fds.push_back(stop_signals);
  std::size_t unanswered = 0;
  const auto end = headless::run_request_loop(STDIN_FILENO, out, dispatcher, loop, &unanswered);
  if (end == headless::RequestLoopEnd::Stopped)
    app::log_info(app::kShellTarget, "vumo stopping", {{"calls_in_flight", std::to_string(unanswered)}});
  // The start-up task finishes what it began (the keychain read, chat start) before the end.
  background_started.get();
  background->wait_startup();
  background->stop();
  context.node_setup->dial_tasks->stop();
  state->shutdown();
  state->fold_history_journal();
  if (unanswered > 0) {
    // Calls still waiting (a slow node) are not waited for; their threads end with the process.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}
