#pragma once
// Profile commands end to end: vumo-headless as a process against the fake node, which is also
// the hosted resolver and a name's own server, and a bare loopback listener that counts who
// connects to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "answer_texts.hpp"
#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/core/json.hpp"

namespace vumo::headless::testing {

// A listening loopback socket whose thread takes every connection and closes it at once, so a
// client sees the server go away without an answer; counts the connections it took.
class CountingListener {
 public:
  CountingListener() {
    fd_ = test::listen_loopback(64, port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        close(c);
        ++count_;
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far, once the backlog is empty.
  int connections() {
    for (int i = 0; i < 50; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

class ProfileCommands : public rpc::test_fixture::FakeNodeTest {
 protected:
  using Value = core::Value;
  static constexpr const char* kWallet = "/w";

  static Value parse(const std::string& text) {
    auto v = core::json_parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
  }

  // The fake's own address, where it answers as resolver and name server.
  static std::string fake_addr() { return "127.0.0.1:" + std::to_string(fake_->port()); }
  static std::string resolver_url() { return url("/"); }

  // vumo-headless with the node at `node_path` and this profiles section.
  // `second`: in a folder of its own, as another installation.
  HeadlessSession& start(const Value& profiles, const std::string& node_path = kWallet, bool second = false) {
    const std::filesystem::path root = second ? other_dir_.path() : dir_.path();
    std::filesystem::create_directories(root / "config");
    std::ofstream(root / "config/settings.json")
        << Value{{"node", {{"url", url(node_path)}, {"timeout_secs", 5}}}, {"profiles", profiles}}.dump(2);
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(root);
    log_start_ = log_size();
    return *session_;
  }
  std::filesystem::path settings_path() const { return dir_ / "config/settings.json"; }

  // A new verifying key of the wallet at `path`.
  static std::string new_key(const std::string& path = kWallet) {
    auto c = client_at(url(path));
    return rpc::call_value(*c, "get_new_verifying_key", Value::array()).value().get<std::string>();
  }
  // A registered name with this record, held by the wallet at `holder` when given.
  static void name(const std::string& n, const Value& record, const std::string& holder = kWallet) {
    Value p{{"name", n}, {"record", record}};
    if (!holder.empty()) p["path"] = holder;
    control("fake_name", p);
  }
  // Stores a document at the fake; its commitment.
  static std::string doc(const Value& document, bool null_answer = false) {
    Value p{{"document", document}};
    if (null_answer) p["null"] = true;
    return control("fake_doc", p).get<std::string>();
  }
  static Value link(const std::string& hash, const Value& at = Value()) {
    Value body{{"hash", hash}};
    if (!at.is_null()) body["at"] = at;
    return Value{{"$commit", body}};
  }

  // [method, params, id] of every logged call since start(), in order.
  std::vector<Value> calls() const {
    const Value log = requests();
    std::vector<Value> out;
    for (std::size_t i = log_start_; i < log.size(); ++i)
      out.push_back(Value::array({log[i]["method"], log[i]["params"], log[i]["id"]}));
    return out;
  }
  std::vector<Value> params_of(const std::string& method) const {
    std::vector<Value> out;
    for (const auto& c : calls())
      if (c[0] == method) out.push_back(c[1]);
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c[0].get<std::string>());
    return out;
  }

  struct Reply {
    bool ok = false;
    Value value;
  };
  Reply call(const std::string& cmd, const Value& args) {
    const auto a = session_->call(++id_, cmd, args.dump());
    return {a.ok, parse(a.json)};
  }
  static Value error_value(const std::string& kind, const std::string& message) {
    return Value{{"kind", kind}, {"message", message}};
  }

  test::TempDir dir_;
  test::TempDir other_dir_;
  std::unique_ptr<HeadlessSession> session_;
  std::size_t log_start_ = 0;
  int id_ = 0;
};

}  // namespace vumo::headless::testing
