/*
 * Runs a real hub inside the test process and talks to it in hand-written HTTP, so tests control
 * and see the exact bytes. ServedHub starts the server on a port the system picks, serves on its
 * own thread and stops it on destruction. A call is turned into JSON, framed by http_request, sent
 * over a fresh connection, and comes back as a Response for header_of or the JSON parser. Signer
 * makes the keys, and node_call reaches the fake node directly, which is how tests register them.
 * The node and the folder must outlive the hub.
 */
#pragma once
// A hub served on loopback over a temporary folder, with the fake node as its node.

#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_node_process.hpp"
#include "loopback_client.hpp"
#include "test_support.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/hub/hub_server.hpp"

namespace vumo::hub::test {

using namespace std::chrono_literals;
using vumo::test::LoopbackClient;
using Response = LoopbackClient::Response;

// An empty content type leaves that header out. `extra` goes in unchanged ahead of the blank line,
// so each header in it must end in CRLF. A POST states its length even when the body is empty.
inline std::string http_request(std::string_view method, std::string_view path, std::string_view body = {},
                                std::string_view content_type = "application/json", std::string_view extra = {}) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: hub\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra;
  r += "\r\n";
  r += body;
  return r;
}

// Names are compared in lower case, but the value is cut from the untouched head and keeps its
// case. The CRLF in front ties the match to the start of a line, so "Type" does not match inside
// "Content-Type". Of repeated headers the first one counts.
inline std::optional<std::string> header_of(const Response& r, std::string_view name) {
  std::string head = r.head;
  std::string lower_head = head, lower_name(name);
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower_head.find("\r\n" + lower_name + ": ");
  if (at == std::string::npos) return std::nullopt;
  // The 4 covers the CRLF before the name and the colon and space after it.
  const auto start = at + 4 + lower_name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// One JSON-RPC call on a fresh connection to a loopback port; the result or the error object.
inline core::Value node_call(std::uint16_t port, std::string_view method, const core::Value& params) {
  LoopbackClient c(port);
  core::Value request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}, {"params", params}};
  c.send(http_request("POST", "/", request.dump()));
  const auto r = c.response();
  auto v = core::Value::parse(r.body, nullptr, false);
  // Parsing does not throw here, so an empty or broken reply turns into null and fails the
  // caller's comparison.
  if (v.is_discarded()) return nullptr;
  return v.contains("result") ? v["result"] : v["error"];
}

// A BitName's signing key held by the test: registered on the fake chain under the name.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() {
    // sodium_init gives 1 when the library is already set up, so just a negative result is a
    // failure.
    if (sodium_init() < 0) ADD_FAILURE() << "sodium_init";
    crypto_sign_keypair(pk, sk);
  }
  std::string key_text() const {
    core::Hash32 k{};
    std::copy(std::begin(pk), std::end(pk), k.begin());
    return core::key_text_encode(core::kVerifyingKeyPrefix, k);
  }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return core::hex_encode(core::ByteView(sig, sizeof sig));
  }
};

inline HubServerOptions with_request_time(std::chrono::milliseconds t) {
  HubServerOptions o;
  o.request_time = t;
  return o;
}
inline HubServerOptions with_max_connections(std::size_t n) {
  HubServerOptions o;
  o.max_connections = n;
  return o;
}
inline HubServerOptions with_lock_wait(std::chrono::milliseconds t) {
  HubServerOptions o;
  o.open.lock_wait = t;
  return o;
}

class ServedHub {
 public:
  ServedHub(std::filesystem::path dir, std::string node_url, HubServerOptions options = {}, bool mailbox = true,
            std::uint64_t retention_days = 14) {
    HubConfig config;
    config.retention_days = retention_days;
    config.node_url = std::move(node_url);
    config.data_dir = std::move(dir);
    config.mailbox = mailbox;
    auto started = start_hub_server(config, "127.0.0.1", 0, options);
    // On a failed start server_ stays null, which ok() reports, and there is no thread for stop()
    // to join.
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server_ = started->server;
    port_ = static_cast<std::uint16_t>(std::stoi(started->socket_addr.substr(started->socket_addr.rfind(':') + 1)));
    thread_ = std::jthread([this](std::stop_token stop) { served_ = server_->serve(stop); });
  }
  ~ServedHub() { stop(); }
  // A second call, such as the destructor's after a test has stopped the hub, finds no thread and
  // returns. served_ may be read only after the join, since the serving thread writes it.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    EXPECT_TRUE(served_) << served_.error();
    server_.reset();
  }
  std::uint16_t port() const { return port_; }
  bool ok() const { return server_ != nullptr; }

  Response request(const std::string& raw, std::chrono::milliseconds limit = 10s, bool head = false) {
    LoopbackClient c(port_);
    c.send(raw);
    return c.response(limit, head);
  }
  Response post(std::string_view body, std::string_view content_type = "application/json") {
    return request(http_request("POST", "/", body, content_type));
  }
  Response get(std::string_view path) { return request(http_request("GET", path, {}, {})); }
  core::Value call(std::string_view method, const core::Value& params) {
    core::Value req{{"id", 7}, {"method", std::string(method)}, {"params", params}};
    auto r = post(req.dump());
    auto v = core::Value::parse(r.body, nullptr, false);
    // A body that is not JSON is returned as a string, so a failed expectation shows the hub's
    // text.
    return v.is_discarded() ? core::Value(r.body) : v;
  }

 private:
  std::shared_ptr<app::HubServer> server_;
  std::uint16_t port_ = 0;
  Result<Ok, std::string> served_ = Ok{};
  std::jthread thread_;
};

}  // namespace vumo::hub::test
