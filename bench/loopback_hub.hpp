// A hub server of our own on loopback for the benchmarks, and the plain-socket HTTP client they
// drive it with over kept connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vumo/hub/hub_server.hpp"

namespace vumo::bench {

class LoopbackHub {
 public:
  LoopbackHub(std::filesystem::path dir, const std::string& node_url) : dir_(std::move(dir)) {
    std::filesystem::remove_all(dir_);
    vumo::hub::HubConfig config;
    config.node_url = node_url;
    config.data_dir = dir_;
    auto started = vumo::hub::start_hub_server(config, "127.0.0.1", 0);
    if (!started) {
      std::fprintf(stderr, "hub: %s\n", started.error().c_str());
      std::abort();
    }
    server_ = started->server;
    port_ = static_cast<std::uint16_t>(std::stoi(started->socket_addr.substr(started->socket_addr.rfind(':') + 1)));
    thread_ = std::jthread([this](std::stop_token stop) { (void)server_->serve(stop); });
  }
  ~LoopbackHub() {
    thread_.request_stop();
    thread_.join();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<vumo::app::HubServer> server_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// A connected TCP socket to 127.0.0.1:port without Nagle's delay, or -1.
inline int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole answer on a kept connection. False on a failure or a status not 200;
// `body`, when given, gets the answer's body. `pending` keeps what came after the answer.
inline bool exchange(int fd, const std::string& request, std::string& pending, std::string* body = nullptr) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char buf[8192];
  for (;;) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto cl = head.find("content-length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      if (pending.size() >= end + 4 + length) {
        const bool ok = pending.starts_with("HTTP/1.1 200");
        if (body) body->assign(pending, end + 4, length);
        pending.erase(0, end + 4 + length);
        return ok;
      }
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vumo::bench
