// vumo-headless: the same backend as the desktop program, without a window. Its directories come
// from VUMO_DIR as the desktop program's do; calls are JSON lines on standard input, answers,
// events and notifications JSON lines on standard output, logs on standard error.

#include <cstdio>
#include <iostream>
#include <memory>

#include "vumo/app/credentials.hpp"
#include "vumo/app/dispatcher.hpp"
#include "vumo/app/log.hpp"
#include "vumo/app/platform.hpp"
#include "vumo/app/state.hpp"
#include "vumo/app/thread_pool.hpp"
#include "vumo/headless/headless.hpp"
#include "vumo/platform/keychain.hpp"

int main() {
  using namespace vumo;
  std::ios::sync_with_stdio(false);

  auto logging = app::logging_options_from_env();
  logging.out = stderr;  // standard output carries the protocol only
  app::install_logging(logging);

  auto dirs = app::choose_directories(app::DirectoryEnv::from_process());
  if (!dirs) {
    std::fprintf(stderr, "vumo-headless: %s\n", dirs.error().c_str());
    return 1;
  }
  app::log_info(app::kShellTarget, "vumo starting",
                {{"config_dir", dirs->config_dir.string()}, {"data_dir", dirs->data_dir.string()}});

  headless::LineWriter out(stdout);
  app::Runtime runtime;
  auto state = app::create_app_state(dirs->config_dir, dirs->data_dir, std::make_shared<platform::SecretServiceStore>(),
                                     app::credential_service_name());
  app::CommandContext context{state, std::make_shared<headless::LineEventSink>(out),
                              std::make_shared<headless::LineDesktop>(out)};
  app::Dispatcher dispatcher(std::make_shared<const app::CommandTable>(app::build_command_table()), std::move(context),
                             std::make_shared<app::PoolExecutor>(runtime.commands()));
  headless::run_request_loop(std::cin, out, dispatcher);
  return 0;
}
