#pragma once
// Absolute URLs by the WHATWG URL rules, for the schemes the node client speaks (http, https).
//
// Other special schemes (ftp, ws, wss) parse by the same authority rules so that a caller can
// name the scheme it refuses; file and non-special schemes are only checked as far as their
// scheme, since nothing here connects to them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/result.hpp"

namespace vumo::rpc {

struct Url {
  std::string scheme;                 // lower case, without ':'
  std::string username;               // percent-encoded, as serialised
  std::string password;               // percent-encoded, as serialised
  std::optional<std::string> host;    // serialised host: domain, dotted IPv4 or "[v6]"
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;   // without '?'
  std::optional<std::string> fragment;// without '#'

  // The scheme's port when none is given (80, 443, …); none for schemes without one.
  std::optional<std::uint16_t> port_or_default() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The serialisation (href).
  std::string text() const;
  // The serialisation with user name and password left out: the form shown in errors and logs.
  std::string redacted() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; the error is the parser's own sentence ("empty host", "invalid port
// number", "relative URL without a base", …).
Result<Url, std::string> parse_url(std::string_view text);

// Removes a user name and password from a URL-like text without parsing it, keeping the rest
// byte for byte (for quoting a text that may not parse).
std::string redact_url_text(std::string_view text);

}  // namespace vumo::rpc
