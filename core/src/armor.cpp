/*
 * Turns message structs into armored text and reads such text back: a begin marker line, `name:
 * value` headers, a blank line, a wrapped body and an end line. To parse, line ends are first made
 * LF, the earliest begin marker picks the block kind, and the lines after it go to the reader for
 * that kind. The readers share one header and body scanner, then check for the fields they need
 * and report the first one missing. Lines are views into the normalized copy of the input, so that
 * copy must outlive the reading; the blocks handed back own their strings.
 */
#include "vumo/core/armor.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "vumo/core/text.hpp"

namespace vumo::core {

// What `detail` holds depends on the kind: the end line for Incomplete, a header name for
// MissingHeader, a field's wording for MissingField, and for MalformedHeader either the whole line
// or just the header's name.
std::string ArmorError::display() const {
  switch (kind) {
    case Kind::NothingFound: return "no BitNames signed or encrypted message found in the text";
    case Kind::Incomplete: return fmt::format("the {} block is incomplete (missing `{}`)", block, detail);
    case Kind::MissingHeader: return fmt::format("the {} block is missing its `{}:` header", block, detail);
    case Kind::MalformedHeader: return fmt::format("malformed header line `{}`", detail);
    case Kind::MissingField: return fmt::format("the {} block has no {}", block, detail);
  }
  // Reached only when `kind` holds none of the values above; the text is then empty.
  return {};
}

namespace {

// Wording for MissingField errors, as in "the sealed message block has no ciphertext".
constexpr std::string_view kCiphertext = "ciphertext";
constexpr std::string_view kSignatureData = "signature data";
constexpr std::size_t kBodyLineChars = 64;

// ---- writing ----

void header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

// A header value that reads back as one line: a line feed or carriage return would end the header
// early and leave a line the reader refuses, so control characters are written as "_".
std::string one_line(std::string_view value) {
  std::string out(value);
  // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, compare
  // below 0x20 and be replaced. "a\nb" becomes "a_b", while accented letters pass unchanged.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return out;
}

// An absent value writes no line at all. A present but empty one writes a bare `name: `, which
// Headers::get reads back as absent.
void optional_header(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) header(out, name, *value);
}

// Lines of 64 Unicode scalar values, each followed by LF; an empty body writes nothing.
void armor_wrap_body(std::string& out, std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t start = pos;
    // Counts scalar values while `pos` moves in bytes, so a line can be longer than 64 bytes. A
    // body of 130 ASCII characters gives lines of 64, 64 and 2.
    for (std::size_t n = 0; n < kBodyLineChars && pos < body.size(); ++n) utf8_next(body, pos);
    out += body.substr(start, pos - start);
    out += '\n';
  }
}

// ---- reading ----

struct Headers {
  // Kept in the order read, repeats included; it is get() that settles which one counts.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string body;

  // The first line whose name matches (ASCII case folded); an empty value counts as absent.
  std::optional<std::string> get(std::string_view name) const {
    // The first match decides even when it is empty: with `To:` followed by `To: x`, the result is
    // absent, not "x".
    for (const auto& [key, value] : entries) {
      if (!ascii_iequals(key, name)) continue;
      if (value.empty()) return std::nullopt;
      return value;
    }
    return std::nullopt;
  }
};

// Gives one more piece than there are line feeds: "a\n" yields "a" and "", and empty text yields
// one empty line. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// The lines after the line holding the marker at `at`; none when no LF follows the marker.
std::vector<std::string_view> block_lines(std::string_view text, std::size_t at) {
  // Whatever follows the marker on its own line is dropped. An empty result makes the readers
  // report the block as incomplete.
  const std::size_t lf = text.find('\n', at);
  if (lf == std::string_view::npos) return {};
  return split_lines(text.substr(lf + 1));
}

// Undoes the wrapping of the body. It steps by whole code points, so white space of several bytes
// is removed entire and other characters are copied intact.
void append_without_white_space(std::string& out, std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    if (!is_white_space(utf8_next(line, pos))) out += line.substr(start, pos - start);
  }
}

Result<Headers, ArmorError> armor_read_headers(std::span<const std::string_view> lines, std::string_view block,
                                               std::string_view end_line) {
  Headers h;
  bool in_body = false;
  for (std::string_view raw : lines) {
    const std::string_view line = trim(raw);
    // Tested before the state is looked at, so a block that ends without a blank line comes back
    // with headers and an empty body, which required_body then refuses. Lines after the end line
    // are never read.
    if (line == end_line) return h;
    if (in_body) {
      append_without_white_space(h.body, line);
    } else if (line.empty()) {
      // Only the first blank line switches over; later ones add nothing to the body, and a line
      // with a colon is body text from here on.
      in_body = true;
    } else {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Unexpected(ArmorError::malformed_header(line));
      // Splits at the first colon, so a value may hold more of them: `File: a:b.txt` gives "File"
      // and "a:b.txt".
      h.entries.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }
  return Unexpected(ArmorError::incomplete(block, end_line));
}

// Decimal digits with an optional single leading "+", within the width of T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Refuses both an empty string and a lone "+".
  if (s.empty()) return std::nullopt;
  T value = 0;
  // The largest value only if T is unsigned; for a signed T this would be -1 and break the
  // overflow test.
  constexpr T max = static_cast<T>(~T{0});
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so `value` never wraps. With 32 bits, after 429496729 a digit 5 is
    // accepted (4294967295), but for a 6 the bound drops to 429496728 and the number is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// A header that is there but empty is reported as missing, since get() treats it as absent.
Result<std::string, ArmorError> required(const Headers& h, std::string_view block, std::string_view name) {
  auto v = h.get(name);
  if (!v) return Unexpected(ArmorError::missing_header(block, name));
  return std::move(*v);
}

template <class T>
Result<T, ArmorError> required_number(const Headers& h, std::string_view block, std::string_view name) {
  const auto text = h.get(name);
  if (!text) return Unexpected(ArmorError::missing_header(block, name));
  auto n = parse_decimal<T>(*text);
  // The error carries the header's name here, not the full line as in armor_read_headers.
  if (!n) return Unexpected(ArmorError::malformed_header(name));
  return *n;
}

Result<Ok, ArmorError> required_body(const Headers& h, std::string_view block, std::string_view field) {
  if (h.body.empty()) return Unexpected(ArmorError::missing_field(block, field));
  return Ok{};
}

// Optional, so that read_password can tell a setting left out from one given as 0.
struct Params {
  std::optional<std::uint32_t> m, t, p;
};

// Reads a list such as `m=65536,t=3,p=1` in any order. Unknown names are ignored if their value is
// a number, and a repeated name takes the last value. A trailing comma leaves an empty piece
// without "=", which is malformed.
Result<Params, ArmorError> read_params(std::string_view value) {
  Params out;
  const auto malformed = [] { return Unexpected(ArmorError::malformed_header("Params")); };
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return malformed();
    // White space around a piece is trimmed but not after the "=", so `m= 3` is malformed.
    auto number = parse_decimal<std::uint32_t>(piece.substr(eq + 1));
    if (!number) return malformed();
    const std::string_view name = piece.substr(0, eq);
    if (name == "m") out.m = number;
    else if (name == "t") out.t = number;
    else if (name == "p") out.p = number;
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

constexpr std::string_view kEncryptedName = "encrypted message";
constexpr std::string_view kSealedName = "sealed message";
constexpr std::string_view kPasswordName = "password message";
constexpr std::string_view kSignedName = "signed message";
constexpr std::string_view kSignatureName = "signature";
constexpr std::string_view kFileSignatureName = "file signature";

Result<ArmorBlock, ArmorError> read_encrypted(std::span<const std::string_view> lines) {
  VUMO_TRY_ASSIGN(Headers h, armor_read_headers(lines, kEncryptedName, kEncryptedEnd));
  EncryptedBlock b;
  VUMO_TRY_ASSIGN(b.key, required(h, kEncryptedName, "Key"));
  // The order of checks decides which error is shown: with both the key and the body missing, this
  // reader names the key, while read_sealed names the ciphertext first.
  VUMO_TRY(required_body(h, kEncryptedName, kCiphertext));
  b.to = h.get("To");
  b.ciphertext = std::move(h.body);
  return b;
}

Result<ArmorBlock, ArmorError> read_sealed(std::span<const std::string_view> lines) {
  VUMO_TRY_ASSIGN(Headers h, armor_read_headers(lines, kSealedName, kSealedEnd));
  SealedBlock b;
  VUMO_TRY(required_body(h, kSealedName, kCiphertext));
  b.to = h.get("To");
  VUMO_TRY_ASSIGN(b.ratchet, required(h, kSealedName, "Ratchet"));
  VUMO_TRY_ASSIGN(b.pn, required_number<std::uint32_t>(h, kSealedName, "PN"));
  VUMO_TRY_ASSIGN(b.n, required_number<std::uint32_t>(h, kSealedName, "N"));
  b.ephemeral = h.get("Ephemeral");
  b.prekey = h.get("Prekey");
  // Moved out last, after required_body has seen that it is not empty.
  b.ciphertext = std::move(h.body);
  return b;
}

Result<ArmorBlock, ArmorError> read_password(std::span<const std::string_view> lines) {
  VUMO_TRY_ASSIGN(Headers h, armor_read_headers(lines, kPasswordName, kPasswordEnd));
  PasswordBlock b;
  VUMO_TRY(required_body(h, kPasswordName, kCiphertext));
  VUMO_TRY_ASSIGN(const std::string params_text, required(h, kPasswordName, "Params"));
  VUMO_TRY_ASSIGN(const Params params, read_params(params_text));
  VUMO_TRY_ASSIGN(b.salt, required(h, kPasswordName, "Salt"));
  VUMO_TRY_ASSIGN(b.nonce, required(h, kPasswordName, "Nonce"));
  // Comes after Salt and Nonce, so a block lacking `Nonce` and also one of m, t and p is reported
  // for the nonce.
  if (!params.m || !params.t || !params.p) return Unexpected(ArmorError::malformed_header("Params"));
  b.m = *params.m;
  b.t = *params.t;
  b.p = *params.p;
  b.ciphertext = std::move(h.body);
  return b;
}

// Works in three stages: skip to the first blank line, collect the clear text up to the
// signature's begin line, then read the signature's own headers and body.
Result<ArmorBlock, ArmorError> read_signed(std::span<const std::string_view> lines) {
  const auto incomplete = [] { return Unexpected(ArmorError::incomplete(kSignedName, kSignatureBegin)); };
  std::size_t i = 0;
  // Whatever stands before the first blank line (a header area, if any) is not part of the text.
  while (i < lines.size() && !trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return incomplete();
  ++i;
  std::string clear;
  bool first = true;
  for (;; ++i) {
    if (i == lines.size()) return incomplete();
    std::string_view line = lines[i];
    // Compared before the "- " escape is taken off, so an escaped copy of the marker line stays
    // part of the text.
    if (trim_end(line) == kSignatureBegin) break;
    // Takes off one escape only: "- item" was written as "- - item" and comes back as "- item".
    if (line.size() >= 2 && line.starts_with("- ")) line.remove_prefix(2);
    // A flag rather than a test for empty `clear`, which would lose blank lines at the start of
    // the text.
    if (!first) clear += '\n';
    clear += line;
    first = false;
  }
  VUMO_TRY_ASSIGN(Headers h, armor_read_headers(lines.subspan(i + 1), kSignatureName, kSignatureEnd));
  SignedBlock b;
  b.signer = h.get("Signer");
  VUMO_TRY_ASSIGN(b.key, required(h, kSignatureName, "Key"));
  VUMO_TRY(required_body(h, kSignatureName, kSignatureData));
  b.signature = std::move(h.body);
  b.text = armor_signed_body(clear);
  return b;
}

// A signed message starts with its own begin marker but ends with the signature's end marker, so
// that pair spans the clear text and the signature.
struct Marker {
  ArmorKind kind;
  std::string_view begin;
  std::string_view end;
};

// The order decides ties in armor_normalize (which cannot occur between distinct markers anyway).
constexpr std::array<Marker, 4> kMarkers{{
    {ArmorKind::Signed, kSignedBegin, kSignatureEnd},
    {ArmorKind::Encrypted, kEncryptedBegin, kEncryptedEnd},
    {ArmorKind::Sealed, kSealedBegin, kSealedEnd},
    {ArmorKind::Password, kPasswordBegin, kPasswordEnd},
}};

struct Found {
  // Points into the static kMarkers table, so it stays valid after the search returns.
  const Marker* marker;
  std::size_t at;
};

std::optional<Found> earliest_marker(std::string_view text, std::size_t from) {
  std::optional<Found> best;
  for (const Marker& m : kMarkers) {
    // The marker is found anywhere in the text, also in the middle of a line.
    const std::size_t at = text.find(m.begin, from);
    if (at != std::string_view::npos && (!best || at < best->at)) best = Found{&m, at};
  }
  return best;
}

}  // namespace

std::string armor_normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skips the LF of a CRLF pair so that it counts once: "a\r\nb\rc" becomes "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string armor_sealed_message(const SealedBlock& b) {
  std::string out(kSealedBegin);
  out += '\n';
  optional_header(out, "To", b.to);
  header(out, "Ratchet", b.ratchet);
  header(out, "PN", fmt::format("{}", b.pn));
  header(out, "N", fmt::format("{}", b.n));
  optional_header(out, "Ephemeral", b.ephemeral);
  optional_header(out, "Prekey", b.prekey);
  // The reader needs this blank line: without it, body lines would be taken for headers and
  // refused for having no colon.
  out += '\n';
  armor_wrap_body(out, b.ciphertext);
  out += kSealedEnd;
  return out;
}

std::string armor_encrypted_message(const EncryptedBlock& b) {
  std::string out(kEncryptedBegin);
  out += '\n';
  optional_header(out, "To", b.to);
  header(out, "Key", b.key);
  out += '\n';
  armor_wrap_body(out, b.ciphertext);
  out += kEncryptedEnd;
  return out;
}

std::string armor_password_message(const PasswordBlock& b) {
  std::string out(kPasswordBegin);
  out += '\n';
  out += "KDF: argon2id\n";
  header(out, "Salt", b.salt);
  header(out, "Nonce", b.nonce);
  header(out, "Params", fmt::format("m={},t={},p={}", b.m, b.t, b.p));
  out += '\n';
  armor_wrap_body(out, b.ciphertext);
  out += kPasswordEnd;
  return out;
}

std::string armor_signed_message(const SignedBlock& b) {
  std::string out(kSignedBegin);
  // Ends the marker line and adds the blank line read_signed looks for; without it, the text up to
  // its first blank line would be skipped as a header area.
  out += "\n\n";
  for (std::string_view piece : split_lines(b.text)) {
    // Dash-escaping: no line of the clear text can be taken for a marker line.
    if (piece.starts_with('-')) out += "- ";
    out += piece;
    out += '\n';
  }
  out += kSignatureBegin;
  out += '\n';
  optional_header(out, "Signer", b.signer);
  header(out, "Key", b.key);
  out += '\n';
  armor_wrap_body(out, b.signature);
  out += kSignatureEnd;
  return out;
}

std::string armor_file_signature(const FileSignatureBlock& b) {
  std::string out(kFileSignatureBegin);
  out += '\n';
  optional_header(out, "Signer", b.signer);
  header(out, "Key", b.key);
  header(out, "File", one_line(b.file));  // a file's name may hold anything but "/" and NUL
  header(out, "Size", fmt::format("{}", b.size));
  header(out, "BLAKE3", b.blake3);
  out += '\n';
  armor_wrap_body(out, b.signature);
  out += kFileSignatureEnd;
  return out;
}

// Looks for a begin marker only, so a kind given here does not mean armor_parse will succeed. File
// signatures are not in kMarkers and have their own reader, armor_read_file_signature.
std::optional<ArmorKind> armor_kind(std::string_view text) {
  auto found = earliest_marker(text, 0);
  if (!found) return std::nullopt;
  return found->marker->kind;
}

Result<ArmorBlock, ArmorError> armor_parse(std::string_view input) {
  const std::string text = armor_normalize_line_ends(input);
  auto found = earliest_marker(text, 0);
  if (!found) return Unexpected(ArmorError::nothing_found());
  // These views point into `text`, which lives until the chosen reader has copied what it keeps.
  const std::vector<std::string_view> lines = block_lines(text, found->at);
  switch (found->marker->kind) {
    case ArmorKind::Encrypted: return read_encrypted(lines);
    case ArmorKind::Sealed: return read_sealed(lines);
    case ArmorKind::Password: return read_password(lines);
    case ArmorKind::Signed: return read_signed(lines);
  }
  return Unexpected(ArmorError::nothing_found());
}

Result<FileSignatureBlock, ArmorError> armor_read_file_signature(std::string_view input) {
  const std::string text = armor_normalize_line_ends(input);
  const std::size_t at = text.find(kFileSignatureBegin);
  if (at == std::string::npos) return Unexpected(ArmorError::nothing_found());
  const std::vector<std::string_view> lines = block_lines(text, at);
  VUMO_TRY_ASSIGN(Headers h, armor_read_headers(lines, kFileSignatureName, kFileSignatureEnd));
  FileSignatureBlock b;
  VUMO_TRY_ASSIGN(b.size, required_number<std::uint64_t>(h, kFileSignatureName, "Size"));
  VUMO_TRY(required_body(h, kFileSignatureName, kSignatureData));
  b.signer = h.get("Signer");
  VUMO_TRY_ASSIGN(b.key, required(h, kFileSignatureName, "Key"));
  // The one header here besides `Signer` that may be missing without an error; the name is then
  // empty.
  b.file = h.get("File").value_or(std::string());
  VUMO_TRY_ASSIGN(b.blake3, required(h, kFileSignatureName, "BLAKE3"));
  b.signature = std::move(h.body);
  return b;
}

std::vector<std::string> armor_normalize(std::string_view input) {
  const std::string text = armor_normalize_line_ends(input);
  std::vector<std::string> blocks;
  // Each marker's next occurrence is remembered, so many small blocks cost one pass, not one
  // search of the rest of the text per block and marker.
  std::array<std::size_t, kMarkers.size()> next{};
  for (std::size_t i = 0; i < kMarkers.size(); ++i) next[i] = text.find(kMarkers[i].begin);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = kMarkers.size();
    for (std::size_t i = 0; i < kMarkers.size(); ++i) {
      // Searches again only when the remembered place lies inside a block already taken. A marker
      // not found stays npos and is not searched for again.
      if (next[i] != std::string::npos && next[i] < pos) next[i] = text.find(kMarkers[i].begin, pos);
      if (next[i] != std::string::npos && (best == kMarkers.size() || next[i] < next[best])) best = i;
    }
    if (best == kMarkers.size()) break;
    const Marker& marker = kMarkers[best];
    const std::size_t at = next[best];
    const std::size_t end = text.find(marker.end, at);
    // A block without its end marker stops the scan; the blocks gathered so far are still
    // returned.
    if (end == std::string::npos) break;
    const std::size_t stop = end + marker.end.size();
    blocks.push_back(text.substr(at, stop - at));
    // Continues after the end marker, so a begin marker inside a block does not start another one.
    pos = stop;
  }
  return blocks;
}

// Drops spaces and tabs at line ends and line feeds at the end of the text, while blank lines at
// the start or in the middle stay: "a \r\n\r\nb\t\n\n" becomes "a\n\nb". Running it on its own
// result changes nothing.
std::string armor_signed_body(std::string_view input) {
  const std::string text = armor_normalize_line_ends(input);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vumo::core
