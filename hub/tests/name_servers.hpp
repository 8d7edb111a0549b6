#pragma once
// Small loopback servers that stand in for names' own servers: a JSON-RPC server answering
// bitname_commit as the test says, and a bare listener that counts connections and closes them.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/hub/http_server.hpp"

namespace vumo::hub::test {

inline std::string commitment_hex(const core::Value& document) {
  return core::hex_encode_32(core::canonical_commitment(document));
}

// A JSON-RPC reply carrying `result` for the request `id`.
inline HttpResponse rpc_reply(const core::Value& id, const core::Value& result) {
  core::Value envelope{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
  return HttpResponse::text(200, "application/json", envelope.dump());
}
inline HttpResponse rpc_refusal(const core::Value& id, std::string_view message) {
  core::Value envelope{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -1}, {"message", std::string(message)}}}};
  return HttpResponse::text(200, "application/json", envelope.dump());
}

class NameServer {
 public:
  // Given the request's id and params; gives the whole answer.
  using Answer = std::function<HttpResponse(const core::Value& id, const core::Value& params)>;

  explicit NameServer(Answer answer) : answer_(std::move(answer)) {
    auto listening = HttpServer::listen(
        HttpServerOptions{}, [](const HttpRequest&) { return std::optional<HttpResponse>(); },
        [this](HttpRequest request, Responder responder) {
          auto body = core::Value::parse(request.body, nullptr, false);
          core::Value id = body.is_object() && body.contains("id") ? body["id"] : core::Value(nullptr);
          core::Value params = body.is_object() && body.contains("params") ? body["params"] : core::Value(nullptr);
          {
            std::lock_guard lock(mutex_);
            asked_.push_back(params);
          }
          responder.send(answer_(id, params));
        });
    if (!listening) {
      ADD_FAILURE() << listening.error();
      return;
    }
    server_ = std::move(*listening);
    thread_ = std::jthread([this](std::stop_token stop) { (void)server_->serve(stop); });
  }
  // Serves the documents by their commitments; `own` answers [null].
  static Answer documents(std::vector<core::Value> documents, std::optional<core::Value> own = std::nullopt) {
    return [documents = std::move(documents), own](const core::Value& id, const core::Value& params) {
      if (!params.is_array() || params.size() != 1) return rpc_refusal(id, "expected [commitment]");
      if (params[0].is_null()) return own ? rpc_reply(id, *own) : rpc_refusal(id, "ask by commitment");
      for (const auto& d : documents)
        if (params[0].is_string() && commitment_hex(d) == params[0].get<std::string>()) return rpc_reply(id, d);
      return rpc_refusal(id, "no such document");
    };
  }
  ~NameServer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  // The params of every request, in arrival order.
  std::vector<core::Value> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<core::Value> asked_;
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
};

// Accepts every connection, counts it and closes it at once.
class CountingListener {
 public:
  CountingListener() {
    fd_ = vumo::test::listen_loopback(16, port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// Takes connections into its backlog and never reads them: a name server that does not answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = vumo::test::listen_loopback(4096, port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Takes every connection and holds it without reading or answering, counting how many it held
// at once: a name server that never answers, as its clients see it.
class HoldingListener {
 public:
  HoldingListener() {
    fd_ = vumo::test::listen_loopback(4096, port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~HoldingListener() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    for (const auto& p : held_) ::close(p.fd);
    if (fd_ >= 0) ::close(fd_);
  }
  HoldingListener(const HoldingListener&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int most_at_once() const { return most_.load(); }
  int taken() const { return taken_.load(); }

 private:
  void run(std::stop_token stop) {
    char sink[4096];
    while (!stop.stop_requested()) {
      std::vector<pollfd> polls{{fd_, POLLIN, 0}};
      // Only to see a client go: what it sends is left unread.
      for (const auto& p : held_) polls.push_back({p.fd, POLLRDHUP, 0});
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      std::vector<pollfd> kept;
      for (std::size_t i = 1; i < polls.size(); ++i) {
        if (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          while (::recv(polls[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
          ::close(polls[i].fd);
        } else {
          kept.push_back(polls[i]);
        }
      }
      held_ = std::move(kept);
      if (polls[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back({c, 0, 0});
          ++taken_;
        }
      }
      most_ = std::max(most_.load(), static_cast<int>(held_.size()));
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<pollfd> held_;
  std::atomic<int> most_{0}, taken_{0};
  std::jthread thread_;
};

}  // namespace vumo::hub::test
