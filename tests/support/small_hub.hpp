#pragma once
// A small chat hub for tests: it answers vumo_endpoint_put with a set answer, keeps the records
// it took in an endpoint directory (vumo_endpoint_get reads it) and logs the parameters of every
// put. It keeps mailboxes too: vumo_mailbox_deposit files an item under the recipient's name,
// vumo_mailbox_fetch lists a name's items and vumo_mailbox_ack removes the ones named; signatures
// are taken as given. Every call is logged. Held, it keeps its answers back until released, so a
// test can see what waits for the publication.
// The including target links vumo_hub.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vumo/core/hub.hpp"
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
  // A record that vumo_endpoint_get hands out for `id`, whatever it holds.
  void plant_record(const std::string& id, core::Value record) {
    std::lock_guard lock(mutex_);
    directory_[id] = std::move(record);
  }
  // [method, params] of every call, in arrival order.
  std::vector<core::Value> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<core::Value> params_of(const std::string& method) {
    std::vector<core::Value> out;
    for (const auto& c : calls())
      if (c[0] == method) out.push_back(c[1]);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // The items waiting for `name`.
  std::vector<core::Value> mailbox(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = mailboxes_.find(name);
    return it == mailboxes_.end() ? std::vector<core::Value>{} : it->second;
  }
  // Files an item as a deposit would, bypassing the call.
  void leave(const std::string& to, const std::string& from, const std::string& armored, std::uint64_t sent_at_ms) {
    std::lock_guard lock(mutex_);
    file_item(to, from, armored, sent_at_ms, std::nullopt);
  }
  // Answers a deposit with `answer` instead of the item's id (none: the id again).
  void set_deposit_answer(std::optional<core::Value> answer) {
    std::lock_guard lock(mutex_);
    deposit_answer_ = std::move(answer);
  }
  // Answers every acknowledgement with `answer` and removes nothing (none: as a hub does).
  void set_ack_answer(std::optional<core::Value> answer) {
    std::lock_guard lock(mutex_);
    ack_answer_ = std::move(answer);
  }
  // Refuses every mailbox call with a JSON-RPC error, as a hub that keeps no mail.
  void refuse_mail(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_mail_ = refuse;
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
    const std::string method = call && (*call)["method"].is_string() ? (*call)["method"].get<std::string>() : "";
    const core::Value params = call ? (*call)["params"] : core::Value(nullptr);
    calls_.push_back(core::Value::array({method, params}));
    const bool mail = method.starts_with("vumo_mailbox_");
    if (method == "vumo_endpoint_put") {
      puts_.push_back(params);
      if (params.is_array() && params.size() == 1 && params[0].contains("endpoint_id"))
        directory_[params[0]["endpoint_id"].get<std::string>()] = params[0];
      reply["result"] = answer_;
    } else if (method == "vumo_endpoint_get" && params.is_array() && params.size() == 1 && params[0].is_string()) {
      auto it = directory_.find(params[0].get<std::string>());
      reply["result"] = it == directory_.end() ? core::Value(nullptr) : it->second;
    } else if (mail && refuse_mail_) {
      reply["error"] = {{"code", -32000}, {"message", "this hub keeps no mail"}};
    } else if (method == "vumo_mailbox_deposit" && params.is_array() && params.size() == 7) {
      std::optional<std::string> attachment;
      if (params[6].is_string()) attachment = params[6].get<std::string>();
      const std::string id = file_item(params[0].get<std::string>(), params[1].get<std::string>(),
                                       params[2].get<std::string>(), params[3].get<std::uint64_t>(), attachment);
      reply["result"] = deposit_answer_ ? *deposit_answer_ : core::Value(id);
    } else if (method == "vumo_mailbox_fetch" && params.is_array() && params.size() == 3) {
      core::Value items = core::Value::array();
      for (const auto& item : mailboxes_[params[0].get<std::string>()]) items.push_back(item);
      reply["result"] = items;
    } else if (method == "vumo_mailbox_ack" && params.is_array() && params.size() == 4) {
      if (ack_answer_) {
        reply["result"] = *ack_answer_;
      } else {
        auto& box = mailboxes_[params[0].get<std::string>()];
        const auto before = box.size();
        std::erase_if(box, [&](const core::Value& item) {
          for (const auto& id : params[1])
            if (id == item["id"]) return true;
          return false;
        });
        reply["result"] = before - box.size();
      }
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

  std::string file_item(const std::string& to, const std::string& from, const std::string& armored,
                        std::uint64_t sent_at_ms, const std::optional<std::string>& attachment) {
    const std::string id = core::mail_item_id(armored, sent_at_ms, attachment);
    core::Value item{{"armored", armored}, {"from", from}, {"id", id}, {"sent_at_ms", sent_at_ms}, {"stored_at_ms", 1}};
    if (attachment) item["attachment"] = *attachment;
    mailboxes_[to].push_back(std::move(item));
    return id;
  }

  core::Value answer_;
  std::optional<core::Value> deposit_answer_;
  std::optional<core::Value> ack_answer_;
  bool refuse_mail_ = false;
  std::vector<core::Value> calls_;
  std::map<std::string, std::vector<core::Value>> mailboxes_;
  std::unique_ptr<hub::HttpServer> server_;
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<core::Value> puts_;
  std::map<std::string, core::Value> directory_;
  bool held_ = false;
  std::vector<std::pair<hub::Responder, std::string>> waiting_;
};

}  // namespace vumo::test
