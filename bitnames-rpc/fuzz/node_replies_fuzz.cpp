// libFuzzer target for the node's replies: the input (after a first byte that picks the call) is
// the body a loopback HTTP server answers one JSON-RPC call with, read through the client's real
// path (HTTP, envelope, result or error) into the typed records: name records and lists, outputs
// unspent and spent, the balance, a transaction, peers, decrypted bytes. No body may crash the
// client; an error reads as an error with a text; a balance or a peer list that reads writes back
// into a form that reads the same. The seeds are bodies the fake node answered with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../../core/fuzz/fuzz_support.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_records.hpp"

using namespace vumo;
using vumo::fuzz::check;

namespace {

// One thread answering every request on kept connections with the body of the input under test.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    check(::listen(listener_, 16) == 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  void set_body(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd] { answer_all(fd); }).detach();
    }
  }
  void answer_all(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::size_t length = 0;
      for (const char* name : {"Content-Length:", "content-length:"})
        if (auto at = in.find(name); at != std::string::npos && at < head_end)
          length = std::strtoul(in.c_str() + at + std::strlen(name), nullptr, 10);
      if (in.size() < head_end + 4 + length) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      in.erase(0, head_end + 4 + length);
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = body_;
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      for (std::size_t at = 0; at < out.size();) {
        const auto n = ::write(fd, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string body_;
};

ReplyServer* server = nullptr;
rpc::RpcClientRef client;

template <class T>
void check_failure(const rpc::RpcResult<T>& r) {
  if (!r) check(!r.error().display().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new ReplyServer();
  auto endpoint = rpc::rpc_endpoint("http://127.0.0.1:" + std::to_string(server->port()));
  check(endpoint.has_value());
  endpoint->timeout = std::chrono::seconds(5);
  auto built = rpc::build_rpc_client(std::move(*endpoint));
  check(built.has_value());
  client = *built;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  server->set_body(std::string(fuzz::text_of(data + 1, size - 1)));
  auto& c = *client;
  core::Hash32 hash{};
  hash.fill(0xab);
  switch (data[0] % 10) {
    case 0: check_failure(rpc::bitname_data(c, hash)); break;
    case 1: check_failure(rpc::bitnames(c)); break;
    case 2: check_failure(rpc::list_utxos(c)); break;
    case 3: {
      const std::string addresses[] = {"addr"};
      check_failure(rpc::get_stxos(c, addresses));
      break;
    }
    case 4: {
      const auto b = rpc::balance(c);
      check_failure(b);
      if (b) {
        const auto again = rpc::deserialize_balance(core::Value::parse(rpc::serialize_balance(*b)));
        check(again && *again == *b);
      }
      break;
    }
    case 5: check_failure(rpc::get_transaction_info(c, "ab")); break;
    case 6: {
      const auto peers = rpc::list_peers(c);
      check_failure(peers);
      if (peers) {
        const auto again = rpc::deserialize_peer(core::Value::parse(rpc::serialize_peers(*peers)));
        check(again && *again == *peers);
      }
      break;
    }
    case 7: check_failure(rpc::decrypt_msg(c, "bn-enc", "text")); break;
    case 8: check_failure(rpc::get_wallet_utxos(c)); break;
    default: check_failure(rpc::getblockcount(c)); break;
  }
  return 0;
}
