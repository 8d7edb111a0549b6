#pragma once
// The fake BitNames node: a method table per JSON-RPC method, one wallet per URL path, optional
// credentials, scripted faults and a log of every request. The HTTP server (server.cpp) hands
// each request to `FakeNode::handle` and writes back what it returns.
//
// Control methods (any path; never logged, never asked for credentials):
//   fake_reset               forget scripts, log, credentials and state
//   fake_requests            the log: [{"path","method","id","params","authorization","body"}, …]
//   fake_auth                {"basic":"user:pass"} or {"bearer":"token"}; {} asks for none (401 otherwise)
//   fake_set_block_count     [n]
//   fake_script              {"method": M or "*", "path"?: P, "times"?: N, "delay_ms"?: D, then one of
//                              "result": V | "error": {"code","message","data"?} (with "status"?) |
//                              "http": {"status","body" or "body_hex","content_type"?,"chunked"?,
//                                       "content_length"?,"body_delay_ms"?,"headers"?: {…}} |
//                              "close": true}
//                            the first matching script answers instead of the method; with only
//                            "delay_ms" the method answers after the delay.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::fake {

using core::Value;

struct HttpIn {
  std::string path;           // request target, query included
  std::string authorization;  // the Authorization header, empty when absent
  std::string body;
};

// What the server writes back.
struct HttpOut {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool chunked = false;                        // send the body in chunks without a length
  std::optional<std::uint64_t> content_length; // announce this length instead of the body's
  unsigned delay_ms = 0;                       // wait before the head
  unsigned body_delay_ms = 0;                  // wait between head and body
  bool close = false;                          // close the connection without answering
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines
};

// A JSON-RPC error a method answers with.
struct MethodError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

// The state of one wallet (one URL path).
struct Wallet {
  std::string path;
};

class FakeNode;
using Method = std::function<Result<Value, MethodError>(FakeNode& node, Wallet& wallet, const Value& params)>;

class FakeNode {
 public:
  FakeNode();

  void add_method(std::string name, Method method);
  HttpOut handle(const HttpIn& in);

  // Node-wide chain state.
  std::uint64_t block_count = 0;

 private:
  struct Script {
    std::string method;                // "*" for any method
    std::optional<std::string> path;   // any path when absent
    std::optional<std::uint64_t> times;// unlimited when absent
    Value action;
  };

  Result<Value, MethodError> control(const std::string& method, const Value& params);
  Result<Value, MethodError> run_method(const std::string& path, const std::string& method, const Value& params);
  bool authorized(const std::string& header) const;
  std::optional<Value> take_script(const std::string& path, const std::string& method);

  std::map<std::string, Method> methods_;
  std::map<std::string, Wallet> wallets_;
  std::vector<Script> scripts_;
  std::vector<Value> log_;
  std::string expected_authorization_;  // empty: no credentials asked for
};

// The node's methods (methods.cpp).
void register_node_methods(FakeNode& node);

}  // namespace vumo::fake
