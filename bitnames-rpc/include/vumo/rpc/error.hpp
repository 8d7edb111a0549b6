#pragma once
// The failure of every node and hub call, with the texts users see.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"

namespace vumo::rpc {

using core::Value;

struct RpcError {
  enum class Kind { InvalidEndpoint, Unreachable, Timeout, Unauthorized, Http, Rpc, Protocol };

  Kind kind = Kind::Protocol;
  std::string text;            // InvalidEndpoint, Protocol
  std::string url;             // Unreachable, Timeout (credentials already removed)
  std::string cause;           // Unreachable
  std::uint64_t seconds = 0;   // Timeout: whole seconds of the configured time-out
  std::uint16_t status = 0;    // Unauthorized, Http
  std::string body;            // Http (already cut to 300 characters)
  std::string method;          // Rpc
  std::string message;         // Rpc
  std::optional<Value> data;   // Rpc: the error object's data, shown by no text
  std::int64_t code = 0;       // Rpc

  static RpcError invalid_endpoint(std::string text);
  static RpcError unreachable(std::string url, std::string cause);
  static RpcError timeout(std::string url, std::chrono::nanoseconds configured);
  static RpcError unauthorized(std::uint16_t status);
  static RpcError http(std::uint16_t status, std::string body);
  static RpcError rpc(std::string method, std::string message, std::optional<Value> data, std::int64_t code);
  static RpcError protocol(std::string text);

  // The display text (fmt_rpc_error).
  std::string display() const;
  bool operator==(const RpcError&) const = default;
};

inline std::string fmt_rpc_error(const RpcError& e) { return e.display(); }

// The Protocol failures of a result that does not fit its type.
RpcError rpc_null_error(std::string_view method, std::string_view reader_error);
RpcError rpc_shape_error(std::string_view method, std::string_view reader_error);
// The Protocol failure of a reply that cannot be held in memory (of `bytes` bytes, when known).
RpcError rpc_too_large_error(std::string_view method, std::optional<std::size_t> bytes = std::nullopt);

// The node's wallet has no seed yet.
bool is_no_seed_error(const RpcError& e);
bool is_not_found_error(const RpcError& e);
// The node refuses a ciphertext that does not open under the key it holds ("failed to decrypt").
bool is_undecryptable_error(const RpcError& e);
// The node reports that no name with this hash is registered.
bool is_missing_bitname(const RpcError& e, const core::Hash32& name_hash);

// The command-error kind word of a node failure: "config", "unreachable", "unauthorized",
// "protocol", "unsupported" (code -32601) or "rpc". The command layer builds its error object
// from this word and display().
std::string_view rpc_error_kind(const RpcError& e);

struct RpcErrorKindAndMessage {
  std::string_view kind;
  std::string message;
};
inline RpcErrorKindAndMessage classify_rpc_error(const RpcError& e) { return {rpc_error_kind(e), e.display()}; }

}  // namespace vumo::rpc
