// The desktop program: the shell, the embedded page and, until the command dispatcher is
// wired in, the one command the placeholder page calls.

#include <thread>

#include "vumo/app/log.hpp"
#include "vumo/platform/shell.hpp"

namespace vumo::platform {
AssetTable placeholder_assets();
}

namespace {

using namespace vumo;

// Answers on a worker thread, as every command body does, so the reply always crosses back
// to the main thread.
class BuiltinInvoker final : public platform::CommandInvoker {
 public:
  bool invoke(std::string name, core::Value, platform::CommandReply reply) override {
    if (name != "app_version") return false;
    std::thread([reply = std::move(reply)] { reply({true, std::string(platform::kAppVersion)}); }).detach();
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  app::install_logging_from_env();
  platform::ShellConfig config;
  config.build_assets = [] { return platform::placeholder_assets(); };
  config.invoker = std::make_shared<BuiltinInvoker>();
#ifdef VUMO_DEVELOPMENT
  config.developer_tools = true;
#endif
  return platform::run_shell(argc, argv, std::move(config));
}
