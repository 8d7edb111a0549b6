#pragma once
// JSON-RPC 2.0 over HTTP: endpoints, the client and the call.
//
// Calls block the calling thread until the reply is read or a time-out ends them; they are made
// from the command and task pools, never from a thread that must stay responsive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/error.hpp"
#include "vumo/rpc/url.hpp"

namespace vumo::rpc {

template <class T>
using RpcResult = Result<T, RpcError>;

struct RpcAuth {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Basic {
    std::string username;
    std::optional<std::string> password;
    bool operator==(const Basic&) const = default;
  };
  struct Bearer {
    std::string token;
    bool operator==(const Bearer&) const = default;
  };
  std::variant<None, Basic, Bearer> value;

  static RpcAuth none() { return {None{}}; }
  static RpcAuth basic(std::string username, std::optional<std::string> password) {
    return {Basic{std::move(username), std::move(password)}};
  }
  static RpcAuth bearer(std::string token) { return {Bearer{std::move(token)}}; }
  bool operator==(const RpcAuth&) const = default;
};

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 67'108'864;
// What every HTTP request of ours says it comes from.
inline constexpr const char* kUserAgent = "vumo/0.1.2";
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kDefaultIdleConnections = 8;

struct RpcEndpoint {
  Url url;
  RpcAuth auth;
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // How many idle connections the client keeps for repeatable calls; 0 keeps none.
  std::size_t idle_connections = kDefaultIdleConnections;
  // Numeric addresses the URL's host name is reached at, in place of a lookup: the ones that
  // were checked before the client was made, so a later lookup cannot point it elsewhere.
  std::vector<std::string> pinned_addresses;
  // When set and true, calls under way end (within about a second) and new ones fail at once:
  // a server that stops does not wait out the calls its requests made.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Whether a call may go over a kept connection. libcurl sends a request again, on a new
// connection, when a reused one closes before any answer byte comes back; so only a method
// whose second run changes nothing (a read or a verification) may be reused. Any method not
// listed is sent on a connection of its own.
bool rpc_method_repeatable(std::string_view method);

// Validates an endpoint text: http or https with a host, at most kMaxEndpointUrlBytes long.
// Error texts quote the text as passed, with any user name and password removed.
inline constexpr std::size_t kMaxEndpointUrlBytes = 8192;
RpcResult<Url> parse_endpoint_url(std::string_view text);
// The endpoint with the defaults: no credentials, 10 s, 64 MiB.
RpcResult<RpcEndpoint> rpc_endpoint(std::string_view text);

class RpcClient {
 public:
  explicit RpcClient(RpcEndpoint endpoint);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  const RpcEndpoint& endpoint() const { return endpoint_; }
  // The endpoint URL as error texts show it (normalised, without credentials).
  const std::string& url_text() const { return url_text_; }
  // Hands out the next request id (1, 2, …); an id is used up whatever the call's outcome.
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_seq_cst); }

  // The kept HTTP handles (each holding at most one open connection): one is lent to a call
  // and given back after it; beyond the cap it is closed. Opaque pointers keep libcurl out of
  // this header.
  void* borrow_idle();
  void give_back(void* handle);
  std::size_t idle_count() const;

  // Whether the endpoint answered a batch of calls with one error: it takes no batches, and
  // batched calls go one at a time from then on.
  bool batches_refused() const { return batches_refused_.load(std::memory_order_relaxed); }
  void refuse_batches() { batches_refused_.store(true, std::memory_order_relaxed); }

 private:
  RpcEndpoint endpoint_;
  std::string url_text_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex idle_mutex_;
  std::vector<void*> idle_;
  std::atomic<bool> batches_refused_{false};
};

using RpcClientRef = std::shared_ptr<RpcClient>;

// Refused when the credentials cannot be sent as they are (see unsendable_credentials).
RpcResult<RpcClientRef> build_rpc_client(RpcEndpoint endpoint);

// Why no request could carry these credentials, if so: a token goes into its header as it is,
// so a line break in it would end the header and begin another of the sender's choosing.
std::optional<RpcError> unsendable_credentials(const RpcAuth& auth);

// The request bytes: {"jsonrpc":"2.0","id":N,"method":M,"params":P}.
std::string rpc_request_text(std::uint64_t id, std::string_view method, const Value& params);

// One call; gives the reply's result, JSON null when it was missing or null.
RpcResult<Value> call_value(RpcClient& client, std::string_view method, const Value& params);

// The same call, giving the result as the strict reader read it (null when missing or null).
RpcResult<core::JsonNode> call_node(RpcClient& client, std::string_view method, const Value& params);

struct RpcCallSpec {
  std::string method;
  Value params = Value::array();
};
// Several calls of one client at once, on this thread; each answer or failure stays apart,
// in the order of `calls`.
std::vector<RpcResult<Value>> call_values_together(RpcClient& client, std::span<const RpcCallSpec> calls);

// Many single calls of one client on this thread, `in_flight` of them under way at a time and
// started in the order of `calls` (so their ids ascend in it); each answer or failure stays apart,
// in that order, as call_value would give it. The repeatable ones share the connections kept
// while the calls run; every other call has a connection of its own.
inline constexpr std::size_t kCallsInFlight = 8;
std::vector<RpcResult<Value>> call_values_in_flight(RpcClient& client, std::span<const RpcCallSpec> calls,
                                                    std::size_t in_flight = kCallsInFlight);

// Several calls in one HTTP exchange, as a JSON-RPC batch; each answer or failure stays apart, in
// the order of `calls`, as call_value would give it. A failure of the exchange itself (the node
// unreachable, a time-out, refused credentials) is every call's. An endpoint that answers the
// batch with one error takes no batches: the calls go one at a time, then and from then on; a
// call the reply leaves out is made on its own. With `fallback_in_flight` above 1, calls that go
// one at a time go as call_values_in_flight sends them, that many under way at once.
std::vector<RpcResult<Value>> call_values_batch(RpcClient& client, std::span<const RpcCallSpec> calls,
                                                std::size_t fallback_in_flight = 1);

// Reads a call's result with a conversion (Value → JsonResult<T>): a failure on a null result
// is the returned-null error, on any other value the unexpected-shape error.
template <class Reader>
auto read_result(std::string_view method, Value result, Reader&& read)
    -> RpcResult<typename std::invoke_result_t<Reader, Value>::value_type> {
  const bool was_null = result.is_null();
  using Converted = std::invoke_result_t<Reader, Value>;
  std::optional<Converted> held;
  try {
    held.emplace(std::forward<Reader>(read)(std::move(result)));
  } catch (const std::bad_alloc&) {
    return Unexpected(rpc_too_large_error(method));
  }
  Converted& converted = *held;
  if (!converted) {
    const std::string reason = converted.error().display();
    return Unexpected(was_null ? rpc_null_error(method, reason) : rpc_shape_error(method, reason));
  }
  return std::move(converted).value();
}

// Reads a result tree with `fast` (JsonNode → JsonResult<T>) and, when that refuses it, as a
// generic value with `read` (Value → JsonResult<T>). `fast` must accept only what `read` accepts,
// giving the same value; whatever it refuses is judged by `read`, whose error texts are kept.
template <class Fast, class Reader>
auto read_result_node(std::string_view method, core::JsonNode result, Fast&& fast, Reader&& read)
    -> RpcResult<typename std::invoke_result_t<Reader, Value>::value_type> {
  using Converted = std::invoke_result_t<Reader, Value>;
  std::optional<Converted> held;
  try {
    held.emplace(std::forward<Fast>(fast)(std::as_const(result)));
  } catch (const std::bad_alloc&) {
    return Unexpected(rpc_too_large_error(method));
  }
  if (*held) return std::move(*held).value();
  held.reset();
  std::optional<Value> value;
  try {
    value.emplace(core::json_value_from(result));
  } catch (const std::bad_alloc&) {
    return Unexpected(rpc_too_large_error(method));
  }
  result = core::JsonNode();
  return read_result(method, std::move(*value), std::forward<Reader>(read));
}

// A typed call read straight from the reply (see read_result_node).
template <class Fast, class Reader>
auto call_read(RpcClient& client, std::string_view method, const Value& params, Fast&& fast, Reader&& read)
    -> RpcResult<typename std::invoke_result_t<Reader, Value>::value_type> {
  VUMO_TRY_ASSIGN(core::JsonNode result, call_node(client, method, params));
  return read_result_node(method, std::move(result), std::forward<Fast>(fast), std::forward<Reader>(read));
}

// A typed call with an explicit conversion (see conversions.hpp).
template <class Reader>
auto call(RpcClient& client, std::string_view method, const Value& params, Reader&& read)
    -> RpcResult<typename std::invoke_result_t<Reader, Value>::value_type> {
  VUMO_TRY_ASSIGN(Value result, call_value(client, method, params));
  return read_result(method, std::move(result), std::forward<Reader>(read));
}

// A typed call whose result type declares its JSON form (records, optionals, lists).
template <class T>
RpcResult<T> call(RpcClient& client, std::string_view method, const Value& params) {
  return call(client, method, params, [](Value v) { return core::json_from_value<T>(v); });
}

}  // namespace vumo::rpc
