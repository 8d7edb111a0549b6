// The desktop program: the shell, the embedded page and the backend behind the command
// dispatcher.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/tasks/background.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/core/helper_threads.hpp"
#include "vumo/hub/hub_server.hpp"
#include "vumo/platform/keychain.hpp"
#include "vumo/platform/shell.hpp"
#include "vumo/services/descriptor_limit.hpp"
#include "vumo/services/heap_memory.hpp"
#include "vumo/services/log.hpp"
#include "vumo/services/thread_pool.hpp"

namespace {

using namespace vumo;

// What the set-up hook builds; it lives until the process ends.
struct Backend {
  std::unique_ptr<app::Runtime> runtime;
  app::AppStateRef state;
  app::BackgroundTasks background;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto usage = platform::usage_requested(argc, argv)) {
    std::fputs(usage->c_str(), stdout);
    return 0;
  }
  app::limit_heap_arenas();
  // Made before any library is opened in the background: a thread made while one is being
  // mapped waits for it, and so would a file hashed right after start.
  core::keep_helper_threads(core::helper_threads_for_start());
  // The own hub sizes its connection cap from what is left; saves and node calls keep theirs.
  app::raise_descriptor_limit();
  app::install_logging_from_env();
  hub::install_hub_server();
  auto invoker = std::make_shared<platform::DispatchInvoker>();
  // Never destroyed: at exit the tasks and commands still running are not waited for.
  auto* backend = new Backend();

  platform::ShellConfig config;
  config.build_assets = [] { return platform::embedded_page_assets(); };
  config.invoker = invoker;
  config.setup = [invoker, backend](const app::AppDirectories& dirs,
                                    const platform::ShellServices& services) -> Result<Ok, std::string> {
    // Tests hold the set-up, as a disk or a keyring that answers late would, until a file of
    // theirs appears (a minute at most).
    if (const char* hold = std::getenv("VUMO_HOLD_SETUP_UNTIL"); hold != nullptr && *hold != '\0') {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      std::error_code ec;
      while (!std::filesystem::exists(hold, ec) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    backend->runtime = std::make_unique<app::Runtime>();
    backend->state = app::create_app_state(dirs.config_dir, dirs.data_dir,
                                           std::make_shared<platform::SecretServiceStore>(),
                                           app::credential_service_name());
    app::CommandContext context{backend->state, services.events, services.desktop, backend->runtime.get()};
    invoker->attach(std::make_shared<app::Dispatcher>(
        std::make_shared<const app::CommandTable>(app::build_command_table()), context,
        std::make_shared<app::PoolExecutor>(backend->runtime->commands())));
    // The start-up task, the maintenance loop and the name-job ticker; set-up does not wait.
    // Chat listens on every interface of both families, on ports the system picks.
    app::BackgroundOptions background_options;
    background_options.chat = chat::p2p_chat_transport({"0.0.0.0:0", "[::]:0"});
    backend->background = app::start_background(context, *backend->runtime, std::move(background_options));
    return Ok{};
  };
  // The managed node and the own hub end with the program; the tasks are not waited for.
  config.on_exit = [backend] {
    if (backend->state) {
      backend->state->shutdown();
      backend->state->fold_history_journal();
    }
  };
#ifdef VUMO_DEVELOPMENT
  config.developer_tools = true;
  config.development_page_url = std::string(platform::kDevelopmentPageUrl);
#endif
  config.automation = platform::automation_requested(argc, argv);
  const int code = platform::run_shell(argc, argv, std::move(config));
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends without unwinding: the command and blocking threads may still be inside a call.
  std::_Exit(code);
}
