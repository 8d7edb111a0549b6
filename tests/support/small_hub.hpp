#pragma once
// A small chat hub for tests: it answers vumo_endpoint_put with a set answer, keeps the records
// it took in an endpoint directory and logs the parameters of every put. Held, it keeps its
// answers back until released, so a test can see what waits for the publication.
// The including target links vumo_hub.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/hub/http_server.hpp"

namespace vumo::test {

class SmallHub {
 public:
  explicit SmallHub(core::Value answer = nullptr) : answer_(std::move(answer)) {
    hub::HttpServerOptions options;
    server_ = hub::HttpServer::listen(
                  options, [](const hub::HttpRequest&) { return std::optional<hub::HttpResponse>(); },
                  [this](hub::HttpRequest request, hub::Responder responder) { handle(request, std::move(responder)); })
                  .value();
    thread_ = std::jthread([this](std::stop_token stop) { (void)server_->serve(stop); });
  }
  ~SmallHub() {
    release();
    thread_.request_stop();
    thread_.join();
  }
  SmallHub(const SmallHub&) = delete;
  SmallHub& operator=(const SmallHub&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<core::Value> puts() {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  std::map<std::string, core::Value> directory() {
    std::lock_guard lock(mutex_);
    return directory_;
  }
  // Puts are taken into the directory and the log at once, but answered only on release.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::vector<std::pair<hub::Responder, std::string>> waiting;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      waiting.swap(waiting_);
    }
    for (auto& [responder, body] : waiting) responder.send(hub::HttpResponse::text(200, "application/json", body));
  }

 private:
  void handle(const hub::HttpRequest& request, hub::Responder responder) {
    auto call = core::json_parse_value(request.body);
    core::Value reply = {{"jsonrpc", "2.0"}, {"id", call ? (*call)["id"] : core::Value(nullptr)}};
    std::unique_lock lock(mutex_);
    if (call && (*call)["method"] == "vumo_endpoint_put") {
      const auto& params = (*call)["params"];
      puts_.push_back(params);
      if (params.is_array() && params.size() == 1 && params[0].contains("endpoint_id"))
        directory_[params[0]["endpoint_id"].get<std::string>()] = params[0];
      reply["result"] = answer_;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    if (held_) {
      waiting_.emplace_back(std::move(responder), reply.dump());
      return;
    }
    lock.unlock();
    responder.send(hub::HttpResponse::text(200, "application/json", reply.dump()));
  }

  core::Value answer_;
  std::unique_ptr<hub::HttpServer> server_;
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<core::Value> puts_;
  std::map<std::string, core::Value> directory_;
  bool held_ = false;
  std::vector<std::pair<hub::Responder, std::string>> waiting_;
};

}  // namespace vumo::test
