/*
 * Builds the client's errors, words them for display and sorts them into classes. Each factory
 * sets the kind and just the fields that display() reads for that kind, so the two must change
 * together. The is_ functions recognise particular node failures by searching the message text,
 * and rpc_error_kind reduces an error to a short word.
 */
#include "vumo/rpc/error.hpp"

#include <fmt/format.h>

#include "vumo/core/hex.hpp"

namespace vumo::rpc {

RpcError RpcError::invalid_endpoint(std::string text) {
  RpcError e;
  e.kind = Kind::InvalidEndpoint;
  e.text = std::move(text);
  return e;
}

RpcError RpcError::unreachable(std::string url, std::string cause) {
  RpcError e;
  e.kind = Kind::Unreachable;
  e.url = std::move(url);
  e.cause = std::move(cause);
  return e;
}

RpcError RpcError::timeout(std::string url, std::chrono::nanoseconds configured) {
  RpcError e;
  e.kind = Kind::Timeout;
  e.url = std::move(url);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(configured).count();
  // Fractions of a second are dropped and negative durations become 0: 1500 ms gives 1, 900 ms
  // gives 0.
  e.seconds = whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
  return e;
}

RpcError RpcError::unauthorized(std::uint16_t status) {
  RpcError e;
  e.kind = Kind::Unauthorized;
  e.status = status;
  return e;
}

RpcError RpcError::http(std::uint16_t status, std::string body) {
  RpcError e;
  e.kind = Kind::Http;
  e.status = status;
  e.body = std::move(body);
  return e;
}

// The data is kept for callers; display() shows only the method, message and code.
RpcError RpcError::rpc(std::string method, std::string message, std::optional<Value> data, std::int64_t code) {
  RpcError e;
  e.kind = Kind::Rpc;
  e.method = std::move(method);
  e.message = std::move(message);
  e.data = std::move(data);
  e.code = code;
  return e;
}

RpcError RpcError::protocol(std::string text) {
  RpcError e;
  e.kind = Kind::Protocol;
  e.text = std::move(text);
  return e;
}

std::string RpcError::display() const {
  switch (kind) {
    case Kind::InvalidEndpoint: return fmt::format("invalid node endpoint: {}", text);
    case Kind::Unreachable: return fmt::format("cannot reach the BitNames node at {} ({})", url, cause);
    case Kind::Timeout: return fmt::format("the BitNames node at {} did not answer within {}s", url, seconds);
    case Kind::Unauthorized: return fmt::format("the node (or its proxy) rejected the credentials (HTTP {})", status);
    case Kind::Http: return fmt::format("the node answered HTTP {}: {}", status, body);
    case Kind::Rpc: return fmt::format("`{}` failed: {} (code {})", method, message, code);
    case Kind::Protocol: return text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

RpcError rpc_null_error(std::string_view method, std::string_view reader_error) {
  return RpcError::protocol(fmt::format("`{}` returned null: {}", method, reader_error));
}

RpcError rpc_shape_error(std::string_view method, std::string_view reader_error) {
  return RpcError::protocol(fmt::format("`{}` returned an unexpected shape: {}", method, reader_error));
}

RpcError rpc_too_large_error(std::string_view method, std::optional<std::size_t> bytes) {
  std::string text = fmt::format("`{}` returned a reply too large to hold in memory", method);
  // The size is added only when the caller knows it.
  if (bytes) text += fmt::format(" ({} bytes)", *bytes);
  return RpcError::protocol(std::move(text));
}

// The match depends on the node's wording, and is limited to errors the node itself returned, so
// an HTTP body with the same words does not count.
bool is_no_seed_error(const RpcError& e) {
  return e.kind == RpcError::Kind::Rpc && e.message.find("does not have a seed") != std::string::npos;
}

bool is_not_found_error(const RpcError& e) {
  return e.kind == RpcError::Kind::Rpc && e.message.find("does not exist") != std::string::npos;
}

bool is_undecryptable_error(const RpcError& e) {
  return e.kind == RpcError::Kind::Rpc && e.message.find("failed to decrypt") != std::string::npos;
}

// The hash is part of the searched text, so a complaint about another missing name does not match.
bool is_missing_bitname(const RpcError& e, const core::Hash32& name_hash) {
  return e.kind == RpcError::Kind::Rpc &&
         e.message.find("Missing BitName " + core::hex_encode_32(name_hash)) != std::string::npos;
}

std::string_view rpc_error_kind(const RpcError& e) {
  switch (e.kind) {
    case RpcError::Kind::InvalidEndpoint: return "config";
    case RpcError::Kind::Unreachable:
    // A timeout and a failed connection share one word: in both cases no answer came.
    case RpcError::Kind::Timeout: return "unreachable";
    case RpcError::Kind::Unauthorized: return "unauthorized";
    case RpcError::Kind::Http:
    case RpcError::Kind::Protocol: return "protocol";
    // -32601 is JSON-RPC's code for a method that does not exist, which sets a call the node does
    // not offer apart from one that failed.
    case RpcError::Kind::Rpc: return e.code == -32601 ? "unsupported" : "rpc";
  }
  return "internal";
}

}  // namespace vumo::rpc
