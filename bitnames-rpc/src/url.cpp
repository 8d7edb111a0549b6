/*
 * Turns absolute URL text into a Url and writes a Url back out as text. parse_url cleans the
 * input, reads the scheme, cuts out the authority, splits it into credentials, host and port, and
 * hands what is left to parse_path_query_fragment; schemes without this structure keep their
 * remainder verbatim in the path. Hosts end up in one normal form: bracketed IPv6, dotted IPv4 or
 * a lowercase ASCII domain. The helpers report failure with an empty optional or an error string,
 * and the parser stops at the first one. redact_url_text works on raw text and needs no successful
 * parse.
 */
#include "vumo/rpc/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "vumo/core/text.hpp"

namespace vumo::rpc {
namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kInvalidIdna = "invalid international domain name";
constexpr std::string_view kNoBase = "relative URL without a base";

using Fail = Unexpected<std::string>;

// Serves two callers that must agree: parse_url drops a port equal to this value, and
// Url::port_or_default puts it back. "file" and unknown schemes have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first; other characters give a meaningless number rather
// than an error.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets (the fragment set and the ones built on it).
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// Control characters, 0x7F and all bytes of non-ASCII UTF-8 are in each set. '%' is in none, so
// escapes already present in the input pass through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  // These five characters belong to each set, except that the query set leaves the backtick as it
  // is.
  if (any(" \"<>`")) return set != EncodeSet::SpecialQuery || c != '`';
  switch (set) {
    case EncodeSet::Fragment: return false;
    case EncodeSet::SpecialQuery: return any("#'");
    case EncodeSet::Path: return any("#?{}");
    case EncodeSet::Userinfo: return any("#?{}/:;=@[\\]^|");
  }
  return false;
}

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += ch;
    }
  }
}

// A '%' not followed by two hex digits is copied as it stands, so "%zz" stays "%zz" and "%41"
// becomes "A". The result may hold any byte, including zero and invalid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives -1. The cast to unsigned char keeps a real 0xFF byte from looking
  // like that end mark.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    // The index of the first piece after the "::". The piece counter has already moved past one
    // zero, so "::" stands for at least one piece, and a second "::" is rejected by the test on
    // this variable.
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number of an IPv4 tail, so go
      // back and read them again. The tail fills two pieces, hence the limit of 6 on the starting
      // index.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned n = static_cast<unsigned>(at(p) - '0');
          // A further digit after a leading 0 is refused, so "01" fails here although parse_ipv4
          // would read it as octal.
          if (!v4)
            v4 = n;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1.2 gives 1 * 0x100 + 2 = 0x102. The index moves on
        // only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the end is an error, as in "1:". In "1::" the next character is another
      // ':', which the top of the loop handles.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end and leaves zeros in the gap. For "1::2" the 2
    // sits at index 2 with compress = 2 and piece = 3, so one swap exchanges indexes 2 and 7.
    // Working from the back keeps the order of the moved pieces.
    std::size_t swaps = piece - *compress;
    std::size_t i = 7;
    while (i != 0 && swaps > 0) {
      std::swap(address[i], address[*compress + swaps - 1]);
      --i;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is written as 0. The strict comparison below keeps the
  // earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress && *compress == i) {
      // A piece before the run has already written its own ':', so one more completes the "::". At
      // index 0 nothing has been written yet, and both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// ---- IPv4 ----

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// A number of the IPv4 forms: decimal, "0x" hexadecimal, or octal with a leading zero.
// Values past 2^32 are clamped (they fail the range checks anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is not a number, but a bare "0x" is accepted as 0 because its digits are checked
  // only after the prefix is removed.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned d;
    if (radix == 16 && is_hex(c))
      d = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
      d = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    value = value * radix + d;
    // 2^33 lies above the largest limit in parse_ipv4, which is 2^32, and multiplying it by 16
    // still fits in 64 bits. Digits of any count therefore cannot wrap round to a small value.
    if (value > (1ull << 33)) value = 1ull << 33;
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, the last of which fills all the remaining bytes. "127.1" has two
// numbers, so the last must be below 2^24, and the result is (127 << 24) + 1, or 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The shift runs from 32 bits for one number down to 8 for four, so it needs a 64-bit type. The
  // list is never empty here, because split_dots returns at least one part and an empty part has
  // already failed.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// ---- hosts ----

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F || c == '%') return true;
  return std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos) {
    out.reserve(domain.size());
    for (char c : domain) out += lower(c);
  } else {
    if (!core::utf8_valid(domain)) return Fail(std::string(kInvalidIdna));
    char* converted = nullptr;
    // libidn2 allocates the result, which is copied into out and then released with idn2_free on
    // both the success and the failure path.
    const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) {
      idn2_free(converted);
      return Fail(std::string(kInvalidIdna));
    }
    out = converted;
    idn2_free(converted);
  }
  if (out.empty()) return Fail(std::string(kEmptyHost));
  return out;
}

Result<std::string, std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    // This also stops a lone "[", so the substr below has at least two characters to work on.
    if (in.back() != ']') return Fail(std::string(kInvalidIpv6));
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return Fail(std::string(kInvalidIpv6));
    return "[" + serialize_ipv6(*v6) + "]";
  }
  VUMO_TRY_ASSIGN(std::string ascii, domain_to_ascii(percent_decode(in)));
  // The check has to follow decoding and conversion, since decoding can bring in delimiters:
  // "a%2Fb" becomes "a/b" and is refused here.
  for (char c : ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return Fail(std::string(kInvalidDomainChar));
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return Fail(std::string(kInvalidIpv4));
    return fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 255, (*v4 >> 8) & 255, *v4 & 255);
  }
  return ascii;
}

// ---- path, query, fragment ----

bool single_dot(std::string_view s) { return s == "." || core::ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || core::ascii_iequals(s, ".%2e") || core::ascii_iequals(s, "%2e.") ||
         core::ascii_iequals(s, "%2e%2e");
}

// Parses what follows the authority of a special URL: path, query and fragment.
void parse_path_query_fragment(std::string_view rest, Url& url) {
  std::size_t p = 0;
  if (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  std::vector<std::string> segments;
  std::string buffer;
  for (;;) {
    // A separate flag marks the end, because a zero byte in the input is ordinary data and gets
    // encoded as %00.
    const bool end = p >= rest.size();
    const char c = end ? '\0' : rest[p];
    if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !end && (c == '/' || c == '\\');
      // Dot segments are recognised in their encoded spellings too, which works because encoding
      // leaves '%' alone. A ".." at the root removes nothing. When the dots are the last segment,
      // an empty one is added to keep the final slash: "/a/b/.." becomes "/a/".
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
    } else {
      encode_into(buffer, std::string_view(&rest[p], 1), EncodeSet::Path);
    }
    ++p;
  }
  url.path.clear();
  for (const auto& s : segments) url.path += "/" + s;
  if (p < rest.size() && rest[p] == '?') {
    const auto hash = rest.find('#', p + 1);
    const auto q = rest.substr(p + 1, hash == std::string_view::npos ? std::string_view::npos : hash - p - 1);
    // Set even when nothing follows the '?', so that text() can tell an empty query from an absent
    // one and writes the '?' again. The fragment works the same way.
    url.query.emplace();
    encode_into(*url.query, q, EncodeSet::SpecialQuery);
    p = hash == std::string_view::npos ? rest.size() : hash;
  }
  if (p < rest.size() && rest[p] == '#') {
    url.fragment.emplace();
    encode_into(*url.fragment, rest.substr(p + 1), EncodeSet::Fragment);
  }
}

// White space and C0 controls at the ends go; tabs and line breaks anywhere are ignored.
std::string prepare_input(std::string_view text) {
  // The unsigned casts in the two loops below are needed where char is signed: bytes of UTF-8 text
  // would be negative there, count as at most 0x20 and be cut off.
  std::string_view t = core::trim(text);
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// The stored parts are already encoded, so they are only joined. A Url without a host prints as
// scheme, ':' and path; an empty password loses its ':', turning "user:@" into "user@".
std::string Url::text() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::redacted() const {
  Url copy = *this;
  copy.username.clear();
  copy.password.clear();
  return copy.text();
}

Result<Url, std::string> parse_url(std::string_view text) {
  const std::string input = prepare_input(text);
  // The views below all point into input, which must stay alive and unchanged until the function
  // returns. What goes into url is copied.
  std::string_view in = input;

  Url url;
  if (in.empty() || !is_alpha(in[0])) return Fail(std::string(kNoBase));
  std::size_t p = 0;
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
    url.scheme += lower(in[p++]);
  if (p >= in.size() || in[p] != ':') return Fail(std::string(kNoBase));
  ++p;

  // These URLs are not split further: whatever follows the ':' goes into path unchanged, including
  // any '?' or '#', and host, query and fragment stay unset. Only schemes with a default port get
  // past this point.
  if (!is_special(url.scheme) || url.scheme == "file") {
    url.path = std::string(in.substr(p));
    return url;
  }

  // Special schemes: any run of slashes and backslashes leads to the authority.
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority = in.substr(p, end - p);

  // The last '@' ends the credentials, and earlier ones are encoded as part of them: "a@b:c@h"
  // gives user "a%40b", password "c" and host "h". The first ':' separates the two.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    encode_into(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    authority.remove_prefix(at + 1);
  }

  // The port starts at the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  // Without a port, colon is npos and substr takes the whole authority. For "[::1]:8080" the
  // colons inside the brackets were skipped, so this is "[::1]".
  const auto host_text = authority.substr(0, colon);
  if (host_text.empty()) return Fail(std::string(kEmptyHost));
  VUMO_TRY_ASSIGN(url.host, parse_host(host_text));

  if (colon != std::string_view::npos) {
    const auto port_text = authority.substr(colon + 1);
    // A ':' with nothing after it is accepted and means no port was given.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return Fail(std::string(kInvalidPort));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value below 655360, so a long row of digits cannot
        // overflow, while leading zeros remain allowed.
        if (port > 65535) return Fail(std::string(kInvalidPort));
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  parse_path_query_fragment(in.substr(end), url);
  return url;
}

std::string redact_url_text(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  std::size_t end = start;
  while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' && text[end] != '#') ++end;
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  // The position of '@' was found in a substring, so it counts from start and not from the
  // beginning of text.
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace vumo::rpc
