/*
 * Reads JSON text into a JsonNode tree, converts between that tree and the nlohmann-style Value
 * and Doc types, writes those types back as text, and words the errors for data that does not fit.
 * JsonReader makes two passes: the first counts what each container holds, the second descends
 * recursively and fills nodes in place, taking the counts in the order containers open.
 * json_parse_value takes the same route and then converts the tree. Writing goes through
 * write_value for both types, with or without indentation, and fails on text that is not valid
 * UTF-8.
 */
#include "vumo/core/json.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <new>
#include <cmath>
#include <fmt/format.h>

#include "vumo/core/number_format.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

std::string JsonError::display() const {
  if (!at) return message;
  return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

namespace {

// string(), items() and members() return references, so for a node of another type they need an
// empty object that outlives the call. These three serve that purpose.
const std::string kNoText;
const std::vector<JsonNode> kNoItems;
const std::vector<JsonMember> kNoMembers;

}  // namespace

// Copies deeply: copying the vector of a container copies its children through this same
// constructor, so the recursion goes as deep as the tree is nested. Scalars are copied with the
// whole union.
JsonNode::JsonNode(const JsonNode& other) : line_(other.line_), column_(other.column_) {
  switch (other.type_) {
    case Type::String: v_.string = new std::string(*other.v_.string); break;
    case Type::Array: v_.items = new std::vector<JsonNode>(*other.v_.items); break;
    case Type::Object: v_.members = new std::vector<JsonMember>(*other.v_.members); break;
    default: v_ = other.v_;
  }
  type_ = other.type_;
}

JsonNode& JsonNode::operator=(const JsonNode& other) {
  // The copy is finished before anything here is released, so an allocation failure leaves this
  // node as it was, and assigning from one of its own descendants works.
  if (this != &other) *this = JsonNode(other);
  return *this;
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept {
  if (this == &other) return *this;
  release();
  v_ = other.v_;
  line_ = other.line_;
  column_ = other.column_;
  type_ = other.type_;
  // Ownership of the heap payload has moved, so the source becomes Null; otherwise both nodes
  // would delete the same string or vector.
  other.type_ = Type::Null;
  other.v_.u = 0;
  return *this;
}

// Deletes the payload the type tag names, and with a container its children too. Ending as Null
// makes a second call do nothing.
void JsonNode::release() noexcept {
  switch (type_) {
    case Type::String: delete v_.string; break;
    case Type::Array: delete v_.items; break;
    case Type::Object: delete v_.members; break;
    default: break;
  }
  type_ = Type::Null;
  v_.u = 0;
}

JsonNode JsonNode::boolean_node(bool b) {
  JsonNode n;
  n.v_.b = b;
  n.type_ = Type::Bool;
  return n;
}

JsonNode JsonNode::unsigned_node(std::uint64_t u) {
  JsonNode n;
  n.v_.u = u;
  n.type_ = Type::Unsigned;
  return n;
}

JsonNode JsonNode::signed_node(std::int64_t i) {
  JsonNode n;
  n.v_.i = i;
  n.type_ = Type::Signed;
  return n;
}

JsonNode JsonNode::float_node(double f) {
  JsonNode n;
  n.v_.f = f;
  n.type_ = Type::Float;
  return n;
}

JsonNode JsonNode::string_node(std::string text) {
  JsonNode n;
  // The type is set only after the allocation succeeds. If new throws, the node is still Null and
  // no clean-up mistakes the union's content for a pointer to free. The array and object factories
  // keep the same order.
  n.v_.string = new std::string(std::move(text));
  n.type_ = Type::String;
  return n;
}

JsonNode JsonNode::array(std::vector<JsonNode> items) {
  JsonNode n;
  n.v_.items = new std::vector<JsonNode>(std::move(items));
  n.type_ = Type::Array;
  return n;
}

JsonNode JsonNode::object() { return object(std::vector<JsonMember>{}); }

JsonNode JsonNode::object(std::vector<JsonMember> members) {
  JsonNode n;
  n.v_.members = new std::vector<JsonMember>(std::move(members));
  n.type_ = Type::Object;
  return n;
}

// Moves the value out and leaves Null behind, so the key stays and the other indexes do not shift.
// A wrong type or an index past the end also gives Null, which the caller cannot tell from a JSON
// null.
JsonNode JsonNode::take_member_value(std::size_t index) {
  if (type_ != Type::Object || index >= v_.members->size()) return {};
  return std::exchange((*v_.members)[index].second, JsonNode());
}

JsonNode JsonNode::take_item(std::size_t index) {
  if (type_ != Type::Array || index >= v_.items->size()) return {};
  return std::exchange((*v_.items)[index], JsonNode());
}

const std::string& JsonNode::string() const { return type_ == Type::String ? *v_.string : kNoText; }
const std::vector<JsonNode>& JsonNode::items() const { return type_ == Type::Array ? *v_.items : kNoItems; }
const std::vector<JsonMember>& JsonNode::members() const {
  return type_ == Type::Object ? *v_.members : kNoMembers;
}

// A linear search that returns the first match when a key occurs twice, since the reader keeps
// repeated members. A node that is not an object has no members, so the answer is nullptr.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& [k, v] : members())
    if (k == key) return &v;
  return nullptr;
}

// The strict reader. A first pass counts the values of every array and object, so that each
// container is given exactly the room it needs and values are read straight into place: no
// vector grows, nothing is moved, and the tree costs what it holds.
class JsonReader {
 public:
  JsonReader(std::string_view text, const JsonParseOptions& options)
      : s_(text), max_depth_(options.max_depth), depth_left_(options.max_depth), max_values_(options.max_values) {}

  JsonResult<JsonNode> parse_document() {
    // Nodes store lines and columns in 32 bits, and counts_ holds 32-bit numbers as well. This
    // limit is what keeps the narrowing casts further down from losing bits.
    if (s_.size() >= std::numeric_limits<std::uint32_t>::max())
      return Unexpected(JsonError{"text too long: 4 GiB or more", std::nullopt});
    try {
      // Going over max_values_ is reported with the same words as a failed allocation, but without
      // a position, as reading has not begun.
      if (!count_values()) return Unexpected(JsonError{"out of memory", std::nullopt});
      JsonNode root;
      skip_ws();
      if (pos_ == s_.size()) return fail_consumed("EOF while parsing a value");
      VUMO_TRY(parse_value(root));
      skip_ws();
      if (pos_ != s_.size()) return fail_here("trailing characters");
      return root;
    } catch (const std::bad_alloc&) {
      // Whatever was built is gone by now; the position says how far reading came.
      return fail_here("out of memory");
    }
  }

 private:
  using Type = JsonNode::Type;

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Index of the current line's first byte. Only skip_ws moves it and line_, which is enough
  // because a raw line feed inside a string is refused and no other token can contain one.
  std::size_t line_start_ = 0;
  std::size_t max_depth_;
  // Levels of nesting still allowed. A container gives its level back when it closes; on an error
  // it is not restored, since reading ends there.
  std::size_t depth_left_;
  std::size_t max_values_;
  std::vector<std::uint32_t> counts_;  // values of each container, in the order they open
  // Index into counts_ of the next container to open. It stays in step with the counting pass
  // because both passes meet the opening brackets in the same order.
  std::size_t next_container_ = 0;

  // Byte classes of the counting pass.
  enum : std::uint8_t { kToken, kSpace, kQuote, kOpen, kClose, kComma };
  // Bytes not listed stay zero, which is kToken. The colon is classed as space so that it
  // separates a key from its value without counting as anything itself.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto c : {' ', '\t', '\r', '\n', ':'}) t[static_cast<unsigned char>(c)] = kSpace;
    t['"'] = kQuote;
    t['['] = kOpen;
    t['{'] = kOpen;
    t[']'] = kClose;
    t['}'] = kClose;
    t[','] = kComma;
    return t;
  }();

  // Counts are exact for a well-formed text; for a broken one they are only a first guess,
  // since the reading pass stops at the first fault. False once the text holds more values than
  // max_values_ (counted as they start: keys, scalars and containers alike).
  bool count_values() {
    // Indexes into counts_ of the containers now open, innermost last. Indexes stay valid when
    // counts_ reallocates, which pointers would not.
    std::vector<std::uint32_t> open;
    std::size_t values = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const auto* const e = p + s_.size();
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t top = none;
    auto started = [&] {
      // The first value sets the count to 1 and each comma adds one, so [7,8,9] ends at 3 and an
      // empty container stays at 0. In {"a":1,"b":2} the key sets the 1, its value changes
      // nothing, and the comma makes it 2.
      if (top != none && counts_[top] == 0) counts_[top] = 1;
      return ++values <= max_values_;
    };
    while (p < e) {
      switch (kClass[*p++]) {
        case kSpace:
          break;
        case kToken:
          if (!started()) return false;
          while (p < e && kClass[*p] == kToken) ++p;
          break;
        // A backslash is skipped together with the byte after it, so an escaped quote does not end
        // the string. Brackets and commas inside the string are passed over here and never reach
        // the counts.
        case kQuote:
          if (!started()) return false;
          while (p < e && *p != '"') p += *p == '\\' && p + 1 < e ? 2 : 1;
          if (p < e) ++p;
          break;
        case kOpen:
          // Must run before top changes, so that a nested container counts as a value of its
          // parent and not of itself.
          if (!started()) return false;
          if (open.size() > max_depth_) return true;  // reading stops at the depth limit anyway
          top = counts_.size();
          open.push_back(static_cast<std::uint32_t>(top));
          counts_.push_back(0);
          break;
        case kClose:
          if (!open.empty()) open.pop_back();
          top = open.empty() ? none : open.back();
          break;
        case kComma:
          if (top != none) ++counts_[top];
          break;
      }
    }
    return true;
  }

  // Zero when no count was recorded. The number only feeds reserve, so a wrong one costs vector
  // growth or spare room and does not affect what is read.
  std::size_t next_count() { return next_container_ < counts_.size() ? counts_[next_container_++] : 0; }

  // Position of the byte at `index` (1-based column), as the reader reports it.
  JsonPosition position_of(std::size_t index) const { return {line_, index - line_start_ + 1}; }
  // Position of the byte just before pos_, used where the text ends too early. With line_start_ at
  // 10 and pos_ at 14 this gives column 4, where position_of(pos_) gives 5.
  JsonPosition last_consumed() const { return {line_, pos_ - line_start_}; }
  void mark_end(JsonNode& n) const {
    n.line_ = static_cast<std::uint32_t>(line_);
    n.column_ = static_cast<std::uint32_t>(pos_ - line_start_);
  }

  Unexpected<JsonError> fail_here(std::string message) const {
    return Unexpected(JsonError{std::move(message), position_of(pos_)});
  }
  Unexpected<JsonError> fail_consumed(std::string message) const {
    return Unexpected(JsonError{std::move(message), last_consumed()});
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  JsonResult<Ok> parse_value(JsonNode& out) {
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(out);
      case '[':
        return parse_array(out);
      case '"':
        // The string is attached to the node before it is filled, so if parse_string fails, the
        // partial text is freed along with the tree.
        out.v_.string = new std::string();
        out.type_ = Type::String;
        VUMO_TRY(parse_string(*out.v_.string));
        mark_end(out);
        return Ok{};
      case 't':
        return parse_literal(out, "true", Type::Bool, true);
      case 'f':
        return parse_literal(out, "false", Type::Bool, false);
      case 'n':
        return parse_literal(out, "null", Type::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail_here("expected value");
    }
  }

  // An error points at the first byte that differs: for "trux" that is the x. What follows the
  // complete word is not examined here; the caller rejects it when it looks for a comma, a bracket
  // or the end.
  JsonResult<Ok> parse_literal(JsonNode& out, std::string_view word, Type type, bool b) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) {
        pos_ = s_.size();
        return fail_consumed("EOF while parsing a value");
      }
      if (s_[pos_ + i] != word[i]) {
        pos_ += i;
        return fail_here("expected ident");
      }
    }
    pos_ += word.size();
    out.type_ = type;
    if (type == Type::Bool) out.v_.b = b;
    mark_end(out);
    return Ok{};
  }

  // Checks the JSON number grammar by hand first, because from_chars accepts forms JSON does not,
  // such as leading zeros. The value is then kept in the narrowest fitting kind: unsigned, signed
  // if there is a minus, otherwise a double.
  JsonResult<Ok> parse_number(JsonNode& out) {
    const std::size_t start = pos_;
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (!digit(pos_)) {
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
      return fail_here("invalid number");
    }
    // Up to 19 digits cannot overflow 64 bits; longer integers go the slow way.
    std::uint64_t magnitude = 0;
    const std::size_t digits_start = pos_;
    // A leading zero must stand alone before the fraction or exponent: 0 and 0.5 pass, 01 is
    // refused at the 1.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit(pos_)) return fail_here("invalid number");
    } else {
      while (digit(pos_)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(s_[pos_] - '0');
        ++pos_;
      }
    }
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so magnitude is exact up to
    // that length. Beyond it the unsigned sum may have wrapped, and it is not used.
    const bool short_integer = pos_ - digits_start <= 19;
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit(pos_)) {
        if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
        return fail_here("invalid number");
      }
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) {
        if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
        return fail_here("invalid number");
      }
      while (digit(pos_)) ++pos_;
    }
    // Comes before the conversion because the range errors below take their position from
    // out.end().
    mark_end(out);
    if (!is_float && short_integer) {
      if (!negative) {
        out.v_.u = magnitude;
        out.type_ = Type::Unsigned;
        return Ok{};
      }
      // The limit is 2^63, one more than the largest positive value, so -9223372036854775808 still
      // fits. Negating as unsigned wraps to the right bit pattern without signed overflow. One
      // step further down falls through and becomes a double.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.v_.i = static_cast<std::int64_t>(0 - magnitude);
        out.type_ = Type::Signed;
        return Ok{};
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      // Catches 20-digit values up to 18446744073709551615; anything larger fails here and goes on
      // to the double conversion.
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out.v_.u = u;
          out.type_ = Type::Unsigned;
          return Ok{};
        }
      } else {
        std::int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          out.v_.i = i;
          out.type_ = Type::Signed;
          return Ok{};
        }
      }
    }
    // Integers beyond 64 bits are read as doubles, like every fraction and exponent.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero; overflow cannot be held.
      const std::string_view text(first, static_cast<std::size_t>(last - first));
      // from_chars uses one error code for both directions, so the sign after the e decides:
      // -1e-400 becomes -0.0, and 1e400 is refused.
      const std::size_t e = text.find_first_of("eE");
      if (e != std::string_view::npos && text.size() > e + 1 && text[e + 1] == '-') {
        out.v_.f = negative ? -0.0 : 0.0;
        out.type_ = Type::Float;
        return Ok{};
      }
      return Unexpected(JsonError{"number out of range", out.end()});
    }
    if (r.ec != std::errc() || !std::isfinite(d)) return Unexpected(JsonError{"number out of range", out.end()});
    out.v_.f = d;
    out.type_ = Type::Float;
    return Ok{};
  }

  JsonResult<unsigned> parse_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a string");
      const char c = s_[pos_];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return fail_here("invalid escape");
      // Each digit shifts the earlier ones up by four bits, so 00e9 passes through 0, 0 and 0xE to
      // reach 0xE9.
      v = v << 4 | static_cast<unsigned>(d);
      ++pos_;
    }
    return v;
  }

  // At the opening quote; leaves the position after the closing quote.
  JsonResult<Ok> parse_string(std::string& out) {
    ++pos_;
    // Each round copies one run of plain bytes in a single append and then handles the byte that
    // stopped it: the closing quote, an escape, or a control character, which is an error.
    while (true) {
      const std::size_t run = pos_;
      unsigned char high = 0;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++pos_;
      }
      if (pos_ > run) {
        const std::string_view chunk = s_.substr(run, pos_ - run);
        // high is the OR of the run's bytes, so its top bit is clear for pure ASCII and the UTF-8
        // check can be skipped. Checking run by run is sound because the bytes that end a run are
        // ASCII and cannot be part of a multibyte sequence.
        if (high & 0x80) {
          const std::size_t valid = utf8_valid_prefix(chunk);
          if (valid != chunk.size()) {
            // Moves back to the first byte that is not valid UTF-8, so the error points there and
            // not at the end of the run.
            pos_ = run + valid;
            return fail_here("invalid unicode code point");
          }
        }
        out.append(chunk);
      }
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return Ok{};
      }
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          VUMO_TRY_ASSIGN(unsigned cp, parse_hex4());
          // A low surrogate cannot come first. With this check and the pairing below, no lone
          // surrogate reaches utf8_append.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a string");
              return fail_here("unexpected end of hex escape");
            }
            pos_ += 2;
            VUMO_TRY_ASSIGN(unsigned low, parse_hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default:
          // The letter after the backslash was already consumed; stepping back puts the error on
          // it.
          --pos_;
          return fail_here("invalid escape");
      }
    }
  }

  JsonResult<Ok> enter() {
    // With a limit of 2, [[1]] is accepted and [[[1]]] fails. pos_ is still on the third bracket,
    // so the error names that one.
    if (depth_left_ == 0) return fail_here("recursion limit exceeded");
    --depth_left_;
    return Ok{};
  }

  JsonResult<Ok> parse_array(JsonNode& out) {
    VUMO_TRY(enter());
    // Must be taken before any child is read, since nested containers take the entries that
    // follow.
    const std::size_t count = next_count();
    out.v_.items = new std::vector<JsonNode>();
    out.type_ = Type::Array;
    std::vector<JsonNode>& items = *out.v_.items;
    items.reserve(count);
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      mark_end(out);
      ++depth_left_;
      return Ok{};
    }
    while (true) {
      // The element is created first and then filled in place. The reference holds because only
      // this loop adds to items, and it does so after the nested read has returned.
      VUMO_TRY(parse_value(items.emplace_back()));
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
        // Checked here because parse_value would report the bracket merely as "expected value".
        if (s_[pos_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        mark_end(out);
        ++depth_left_;
        return Ok{};
      }
      return fail_here("expected `,` or `]`");
    }
  }

  JsonResult<Ok> parse_object(JsonNode& out) {
    VUMO_TRY(enter());
    const std::size_t count = next_count();
    out.v_.members = new std::vector<JsonMember>();
    out.type_ = Type::Object;
    std::vector<JsonMember>& members = *out.v_.members;
    members.reserve(count);
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_consumed("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      mark_end(out);
      ++depth_left_;
      return Ok{};
    }
    while (true) {
      // Every path into this point has already made sure that a byte is left, both after the
      // opening brace and after a comma.
      if (s_[pos_] != '"') return fail_here("key must be a string");
      JsonMember& member = members.emplace_back();
      VUMO_TRY(parse_string(member.first));
      // Taken right after the closing quote, before skip_ws can move on to another line. The
      // member is stored even if the same key came before.
      member.key_line = static_cast<std::uint32_t>(line_);
      member.key_column = static_cast<std::uint32_t>(pos_ - line_start_);
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
      VUMO_TRY(parse_value(member.second));
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
        if (s_[pos_] == '}') return fail_here("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        mark_end(out);
        ++depth_left_;
        return Ok{};
      }
      return fail_here("expected `,` or `}`");
    }
  }
};

namespace {

template <class J>
JsonNode node_from(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // These two kinds have no JSON form, so they become Null, just as write_value writes them as
    // null.
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return JsonNode();
    case nlohmann::json::value_t::boolean:
      return JsonNode::boolean_node(v.template get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return JsonNode::unsigned_node(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.template get<std::int64_t>();
      // nlohmann may hold a non-negative number in its signed kind. Turning it into Unsigned gives
      // the same node the reader makes from plain digits.
      if (i >= 0) return JsonNode::unsigned_node(static_cast<std::uint64_t>(i));
      return JsonNode::signed_node(i);
    }
    case nlohmann::json::value_t::number_float:
      return JsonNode::float_node(v.template get<double>());
    case nlohmann::json::value_t::string:
      return JsonNode::string_node(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<JsonNode> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(node_from(e));
      return JsonNode::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<JsonMember> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), node_from(it.value()));
      return JsonNode::object(std::move(members));
    }
  }
  return JsonNode();
}

template <class J>
JsonResult<Ok> write_value(std::string& out, const J& v, int indent, int depth);

void newline_indent(std::string& out, int indent, int depth) {
  out += '\n';
  // At depth 2 with an indent of 2 this writes four spaces.
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// An indent of 0 selects the compact form, and depth matters only for indentation. On failure out
// keeps what was written so far; write_doc discards it by returning the error.
template <class J>
JsonResult<Ok> write_value(std::string& out, const J& v, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return Ok{};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return Ok{};
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return Ok{};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return Ok{};
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d)) {
        out += "null";  // as the reader's writer does for values that JSON cannot hold
        return Ok{};
      }
      out += format_json_float(d);
      return Ok{};
    }
    case nlohmann::json::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      // These types can hold arbitrary bytes in a string, and json_append_string does not check
      // them, so invalid text has to be stopped before the call.
      if (!utf8_valid(s)) return Unexpected(JsonError{"a text to write is not valid UTF-8", std::nullopt});
      json_append_string(out, s);
      return Ok{};
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return Ok{};
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline_indent(out, indent, depth + 1);
        VUMO_TRY(write_value(out, e, indent, depth + 1));
      }
      if (indent) newline_indent(out, indent, depth);
      out += ']';
      return Ok{};
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return Ok{};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline_indent(out, indent, depth + 1);
        if (!utf8_valid(it.key())) return Unexpected(JsonError{"a key to write is not valid UTF-8", std::nullopt});
        json_append_string(out, it.key());
        out += indent ? ": " : ":";
        VUMO_TRY(write_value(out, it.value(), indent, depth + 1));
      }
      if (indent) newline_indent(out, indent, depth);
      out += '}';
      return Ok{};
    }
  }
  return Ok{};
}

template <class J>
JsonResult<std::string> write_doc(const J& v, int indent) {
  std::string out;
  out.reserve(128);
  VUMO_TRY(write_value(out, v, indent, 0));
  return out;
}

}  // namespace

JsonResult<JsonNode> json_parse(std::string_view text, const JsonParseOptions& options) {
  // The tree owns copies of its strings, so text is needed only during the call. A reader keeps
  // its position and counts, hence a fresh one for each parse.
  return JsonReader(text, options).parse_document();
}

JsonResult<Value> json_parse_value(std::string_view text, const JsonParseOptions& options) {
  VUMO_TRY_ASSIGN(JsonNode node, json_parse(text, options));
  // The parse catches its own allocation failures; this covers the conversion, during which the
  // tree and the new value are both in memory.
  try {
    return json_value_from(node);
  } catch (const std::bad_alloc&) {
    return Unexpected(JsonError{"out of memory", std::nullopt});
  }
}

JsonNode json_node_from(const Value& value) { return node_from(value); }
JsonNode json_node_from(const Doc& value) { return node_from(value); }

Value json_value_from(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type()) {
    case T::Null: return Value(nullptr);
    case T::Bool: return Value(n.boolean());
    case T::Unsigned: return Value(n.u());
    case T::Signed: return Value(n.i());
    case T::Float: return Value(n.f());
    case T::String: return Value(n.string());
    case T::Array: {
      Value a = Value::array();
      for (const auto& e : n.items()) a.push_back(json_value_from(e));
      return a;
    }
    case T::Object: {
      Value o = Value::object();
      // Assigning through the key means that the last of several equal keys wins, whereas
      // JsonNode::find returns the first.
      for (const auto& [k, v] : n.members()) o[k] = json_value_from(v);
      return o;
    }
  }
  return Value();
}

Doc json_doc_from(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type()) {
    case T::Null: return Doc(nullptr);
    case T::Bool: return Doc(n.boolean());
    case T::Unsigned: return Doc(n.u());
    case T::Signed: return Doc(n.i());
    case T::Float: return Doc(n.f());
    case T::String: return Doc(n.string());
    case T::Array: {
      Doc a = Doc::array();
      for (const auto& e : n.items()) a.push_back(json_doc_from(e));
      return a;
    }
    case T::Object: {
      Doc o = Doc::object();
      // As in json_value_from, a repeated key ends up with its last value.
      for (const auto& [k, v] : n.members()) o[k] = json_doc_from(v);
      return o;
    }
  }
  return Doc();
}

JsonResult<std::string> json_write(const Value& value) { return write_doc(value, 0); }
JsonResult<std::string> json_write(const Doc& value) { return write_doc(value, 0); }
JsonResult<std::string> json_write_pretty(const Value& value) { return write_doc(value, 2); }
JsonResult<std::string> json_write_pretty(const Doc& value) { return write_doc(value, 2); }

// Expects valid UTF-8: bytes from 0x80 up are copied unchanged. text must not be a view into out,
// because the reserve may move that buffer.
void json_append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs without anything to escape are copied whole; long texts are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    // The next run begins after the escaped byte. For a"b the a is copied, the quote is written as
    // \", and the b follows as the last run after the loop.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// The check comes before any write, so out is unchanged when the text is refused, and the caller's
// own wording becomes the error.
JsonResult<Ok> json_append_text(std::string& out, std::string_view text, std::string_view refusal) {
  if (!utf8_valid(text)) return Unexpected(JsonError{std::string(refusal), std::nullopt});
  json_append_string(out, text);
  return Ok{};
}

// Describes what was found, for use in error messages. Scalars show their value, while arrays and
// objects are named by kind only, which keeps the message short for large containers.
std::string json_unexpected(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type()) {
    case T::Null: return "null";
    case T::Bool: return fmt::format("boolean `{}`", n.boolean() ? "true" : "false");
    case T::Unsigned: return fmt::format("integer `{}`", n.u());
    case T::Signed: return fmt::format("integer `{}`", n.i());
    case T::Float: return fmt::format("floating point `{}`", format_float_display(n.f()));
    case T::String: {
      std::string s = "string ";
      s += '"';
      // Quoted as Rust's debug form would: escapes for quotes, backslashes and controls.
      for (char ch : n.string()) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"') s += "\\\"";
        else if (ch == '\\') s += "\\\\";
        else if (ch == '\n') s += "\\n";
        else if (ch == '\r') s += "\\r";
        else if (ch == '\t') s += "\\t";
        else if (c < 0x20 || c == 0x7F) s += fmt::format("\\u{{{:x}}}", c);
        else s += ch;
      }
      s += '"';
      return s;
    }
    case T::Array: return "sequence";
    case T::Object: return "map";
  }
  return "value";
}

JsonError json_invalid_type(const JsonNode& node, std::string_view expected) {
  // For the number -5 where "a string" was expected this reads: invalid type: integer `-5`,
  // expected a string. The position is the end of the node, as mark_end recorded it for parsed
  // text.
  return {fmt::format("invalid type: {}, expected {}", json_unexpected(node), expected), node.end()};
}

JsonError json_invalid_value(const JsonNode& node, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", json_unexpected(node), expected), node.end()};
}

JsonError json_invalid_length(std::size_t length, std::string_view expected, std::optional<JsonPosition> at) {
  return {fmt::format("invalid length {}, expected {}", length, expected), at};
}

JsonError json_missing_field(std::string_view key, std::optional<JsonPosition> at) {
  return {fmt::format("missing field `{}`", key), at};
}

JsonError json_duplicate_field(std::string_view key, std::optional<JsonPosition> at) {
  return {fmt::format("duplicate field `{}`", key), at};
}

JsonError json_unknown_variant(std::string_view given, const std::vector<std::string_view>& variants,
                               std::optional<JsonPosition> at) {
  // The wording follows the number of variants: none, a single name, two joined by "or", and from
  // three on a list such as: one of `a`, `b`, `c`.
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
    return {fmt::format("unknown variant `{}`, {}", given, expected), at};
  }
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", given, expected), at};
}

JsonError json_custom(std::string message, std::optional<JsonPosition> at) { return {std::move(message), at}; }

}  // namespace vumo::core
