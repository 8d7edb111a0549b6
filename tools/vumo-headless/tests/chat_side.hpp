#pragma once
// One installation of vumo-headless with chat: its settings (node, hosted resolver, chat hubs)
// written, started with its credential store in a file (so the vault key, the chat key and the
// chat keys survive a restart) and peer-to-peer networking bound to loopback; and the fake node
// calls that give a wallet path a name to chat under. Shared by the chat process tests and the
// chat delivery benchmark.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/p2p_chat.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/files.hpp"

namespace vumo::headless::testing {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

struct Reply {
  bool ok = false;
  core::Value value;
};

// One installation; started and stopped as a test needs.
class Side {
 public:
  Side(std::string name, std::string wallet) : name_(std::move(name)), wallet_(std::move(wallet)) {}

  struct Options {
    std::vector<std::string> hubs;
    bool use_mailbox = true;
    bool resolver = true;
    bool networking = true;  // false: no peer-to-peer transport at all
    bool allow_private = true;
  };

  // Writes the settings (node, profiles, chat) and starts; waits for chat to be ready.
  void start(const std::string& node_url, const std::string& resolver_url, const Options& options) {
    std::filesystem::create_directories(dir_ / "config");
    core::Value hubs = core::Value::array();
    for (const auto& h : options.hubs) hubs.push_back(h);
    core::Value profiles{{"allow_private", options.allow_private}};
    if (options.resolver) profiles["resolver_url"] = resolver_url;
    const core::Value settings{{"node", {{"url", node_url}, {"timeout_secs", 10}}},
                               {"profiles", profiles},
                               {"chat", {{"hubs", hubs}, {"use_mailbox", options.use_mailbox}}}};
    ASSERT_TRUE(app::write_via_tmp(dir_ / "config/settings.json", settings.dump()));
    restart(options.networking);
  }
  // Starts again on the settings as they are.
  void restart(bool networking = true) {
    session_.reset();
    std::vector<std::string> env = {"VUMO_HEADLESS_KEYCHAIN=file:" + (dir_ / "keychain.json").string(),
                                    "VUMO_LOG=" + log_level_};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    if (networking) env.push_back(std::string(kP2pBindVariable) + "=127.0.0.1:0");
    // Locked at start, chat starts only once it is unlocked.
    const bool locked = std::filesystem::exists(dir_ / "data" / "vault-lock.vumo");
    session_ = std::make_unique<HeadlessSession>(dir_.path(), env);
    if (networking && !locked) {
      ASSERT_FALSE(session_->wait_for_line(R"({"event":"chat-ready")").empty());
    } else {
      ASSERT_FALSE(session_->wait_for_line(R"({"event":"keychain-ready")").empty());
    }
  }
  void stop() { session_.reset(); }
  // The VUMO_LOG level of the next start (the tests read DEBUG lines; "debug" unless set).
  void set_log_level(std::string level) { log_level_ = std::move(level); }
  // A further NAME=value of every later start.
  void add_env(std::string setting) { extra_env_.push_back(std::move(setting)); }

  Reply call(const std::string& cmd, const core::Value& args = core::Value::object()) {
    const auto a = session_->call(++id_, cmd, args.dump());
    auto v = core::json_parse_value(a.json);
    EXPECT_TRUE(v.has_value()) << a.json;
    return {a.ok, v ? *v : core::Value()};
  }
  // Sends without waiting; the answer is taken with answer().
  int send(const std::string& cmd, const core::Value& args) {
    session_->send(++id_, cmd, args.dump());
    return id_;
  }
  Reply answer(int id) {
    const auto a = HeadlessSession::answer_of(session_->wait_for(id, std::chrono::seconds(60)));
    auto v = core::json_parse_value(a.json);
    return {a.ok, v ? *v : core::Value()};
  }

  std::string endpoint_id() {
    const Reply o = call("chat_overview");
    return o.value["endpoint_id"].is_string() ? o.value["endpoint_id"].get<std::string>() : std::string();
  }
  // The messages of the conversation with `peer`.
  core::Value messages(const std::string& peer) { return call("chat_open", {{"name", peer}}).value["messages"]; }
  std::string log() const {
    const auto path = dir_ / "stderr.log";
    return std::filesystem::exists(path) ? test::read_file(path) : std::string();
  }
  HeadlessSession& session() { return *session_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  const std::string& name() const { return name_; }
  const std::string& wallet() const { return wallet_; }

 private:
  std::string name_;
  std::string wallet_;
  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
  std::string log_level_ = "debug";
  std::vector<std::string> extra_env_;
  int id_ = 0;
};

// Registers `name` on the fake node for the wallet at `wallet_url` (its own new signing and
// encryption keys); `control_url` is the node's control path. False when a call failed.
inline bool register_chat_name(const std::string& control_url, const std::string& wallet_url,
                               const std::string& name, const std::string& wallet) {
  auto wallet_client = rpc::build_rpc_client(rpc::rpc_endpoint(wallet_url).value());
  auto control_client = rpc::build_rpc_client(rpc::rpc_endpoint(control_url).value());
  if (!wallet_client || !control_client) return false;
  const auto signing = rpc::call_value(**wallet_client, "get_new_verifying_key", core::Value::array());
  const auto encryption = rpc::call_value(**wallet_client, "get_new_encryption_key", core::Value::array());
  if (!signing || !encryption) return false;
  return rpc::call_value(**control_client, "fake_name",
                         {{"name", name},
                          {"record", {{"signing_pubkey", *signing}, {"encryption_pubkey", *encryption}}},
                          {"path", wallet}})
      .has_value();
}

}  // namespace vumo::headless::testing
