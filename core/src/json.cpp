#include "vumo/core/json.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "vumo/core/number_format.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

std::string JsonError::display() const {
  if (!at) return message;
  return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const JsonParseOptions& options) : s_(text), depth_left_(options.max_depth) {}

  JsonResult<JsonNode> parse_document() {
    JsonNode root;
    skip_ws();
    if (pos_ == s_.size()) return fail_consumed("EOF while parsing a value");
    VUMO_TRY(parse_value(root));
    skip_ws();
    if (pos_ != s_.size()) return fail_here("trailing characters");
    return root;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t depth_left_;

  // Position of the byte at `index` (1-based column), as the reader reports it.
  JsonPosition position_of(std::size_t index) const { return {line_, index - line_start_ + 1}; }
  JsonPosition last_consumed() const { return {line_, pos_ - line_start_}; }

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
        out.type = JsonNode::Type::String;
        VUMO_TRY(parse_string(out.string));
        out.end = last_consumed();
        return Ok{};
      case 't':
        return parse_literal(out, "true", JsonNode::Type::Bool, true);
      case 'f':
        return parse_literal(out, "false", JsonNode::Type::Bool, false);
      case 'n':
        return parse_literal(out, "null", JsonNode::Type::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail_here("expected value");
    }
  }

  JsonResult<Ok> parse_literal(JsonNode& out, std::string_view word, JsonNode::Type type, bool b) {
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
    out.type = type;
    out.boolean = b;
    out.end = last_consumed();
    return Ok{};
  }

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
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit(pos_)) return fail_here("invalid number");
    } else {
      while (digit(pos_)) ++pos_;
    }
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
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    out.end = last_consumed();
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out.type = JsonNode::Type::Unsigned;
          out.u = u;
          return Ok{};
        }
      } else {
        std::int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          out.type = JsonNode::Type::Signed;
          out.i = i;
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
      const std::size_t e = text.find_first_of("eE");
      if (e != std::string_view::npos && text.size() > e + 1 && text[e + 1] == '-') {
        out.type = JsonNode::Type::Float;
        out.f = negative ? -0.0 : 0.0;
        return Ok{};
      }
      return Unexpected(JsonError{"number out of range", out.end});
    }
    if (r.ec != std::errc() || !std::isfinite(d)) return Unexpected(JsonError{"number out of range", out.end});
    out.type = JsonNode::Type::Float;
    out.f = d;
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
      v = v << 4 | static_cast<unsigned>(d);
      ++pos_;
    }
    return v;
  }

  // At the opening quote; leaves the position after the closing quote.
  JsonResult<Ok> parse_string(std::string& out) {
    ++pos_;
    while (true) {
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ > run) {
        const std::string_view chunk = s_.substr(run, pos_ - run);
        const std::size_t valid = utf8_valid_prefix(chunk);
        if (valid != chunk.size()) {
          pos_ = run + valid;
          return fail_here("invalid unicode code point");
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
          --pos_;
          return fail_here("invalid escape");
      }
    }
  }

  JsonResult<Ok> enter() {
    if (depth_left_ == 0) return fail_here("recursion limit exceeded");
    --depth_left_;
    return Ok{};
  }

  JsonResult<Ok> parse_array(JsonNode& out) {
    VUMO_TRY(enter());
    out.type = JsonNode::Type::Array;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      out.end = last_consumed();
      ++depth_left_;
      return Ok{};
    }
    while (true) {
      JsonNode item;
      VUMO_TRY(parse_value(item));
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
        if (s_[pos_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out.end = last_consumed();
        ++depth_left_;
        return Ok{};
      }
      return fail_here("expected `,` or `]`");
    }
  }

  JsonResult<Ok> parse_object(JsonNode& out) {
    VUMO_TRY(enter());
    out.type = JsonNode::Type::Object;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_consumed("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      out.end = last_consumed();
      ++depth_left_;
      return Ok{};
    }
    while (true) {
      if (s_[pos_] != '"') return fail_here("key must be a string");
      std::string key;
      VUMO_TRY(parse_string(key));
      const JsonPosition key_end = last_consumed();
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) return fail_consumed("EOF while parsing a value");
      JsonNode value;
      VUMO_TRY(parse_value(value));
      out.members.emplace_back(std::move(key), std::move(value));
      out.key_ends.push_back(key_end);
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
        out.end = last_consumed();
        ++depth_left_;
        return Ok{};
      }
      return fail_here("expected `,` or `}`");
    }
  }
};

template <class J>
JsonNode node_from(const J& v) {
  JsonNode n;
  using T = JsonNode::Type;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      n.type = T::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.type = T::Bool;
      n.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = T::Unsigned;
      n.u = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.template get<std::int64_t>();
      if (i >= 0) {
        n.type = T::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.type = T::Signed;
        n.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.type = T::Float;
      n.f = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.type = T::String;
      n.string = v.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.type = T::Array;
      for (const auto& e : v) n.items.push_back(node_from(e));
      break;
    case nlohmann::json::value_t::object:
      n.type = T::Object;
      for (auto it = v.begin(); it != v.end(); ++it) n.members.emplace_back(it.key(), node_from(it.value()));
      break;
    case nlohmann::json::value_t::binary:
      n.type = T::Null;
      break;
  }
  return n;
}

template <class J>
JsonResult<Ok> write_value(std::string& out, const J& v, int indent, int depth);

void newline_indent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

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
  return Parser(text, options).parse_document();
}

JsonResult<Value> json_parse_value(std::string_view text, const JsonParseOptions& options) {
  VUMO_TRY_ASSIGN(JsonNode node, json_parse(text, options));
  return json_value_from(node);
}

JsonNode json_node_from(const Value& value) { return node_from(value); }
JsonNode json_node_from(const Doc& value) { return node_from(value); }

Value json_value_from(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type) {
    case T::Null: return Value(nullptr);
    case T::Bool: return Value(n.boolean);
    case T::Unsigned: return Value(n.u);
    case T::Signed: return Value(n.i);
    case T::Float: return Value(n.f);
    case T::String: return Value(n.string);
    case T::Array: {
      Value a = Value::array();
      for (const auto& e : n.items) a.push_back(json_value_from(e));
      return a;
    }
    case T::Object: {
      Value o = Value::object();
      for (const auto& [k, v] : n.members) o[k] = json_value_from(v);
      return o;
    }
  }
  return Value();
}

Doc json_doc_from(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type) {
    case T::Null: return Doc(nullptr);
    case T::Bool: return Doc(n.boolean);
    case T::Unsigned: return Doc(n.u);
    case T::Signed: return Doc(n.i);
    case T::Float: return Doc(n.f);
    case T::String: return Doc(n.string);
    case T::Array: {
      Doc a = Doc::array();
      for (const auto& e : n.items) a.push_back(json_doc_from(e));
      return a;
    }
    case T::Object: {
      Doc o = Doc::object();
      for (const auto& [k, v] : n.members) o[k] = json_doc_from(v);
      return o;
    }
  }
  return Doc();
}

JsonResult<std::string> json_write(const Value& value) { return write_doc(value, 0); }
JsonResult<std::string> json_write(const Doc& value) { return write_doc(value, 0); }
JsonResult<std::string> json_write_pretty(const Value& value) { return write_doc(value, 2); }
JsonResult<std::string> json_write_pretty(const Doc& value) { return write_doc(value, 2); }

void json_append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_unexpected(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type) {
    case T::Null: return "null";
    case T::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case T::Unsigned: return fmt::format("integer `{}`", n.u);
    case T::Signed: return fmt::format("integer `{}`", n.i);
    case T::Float: return fmt::format("floating point `{}`", format_float_display(n.f));
    case T::String: {
      std::string s = "string ";
      s += '"';
      // Quoted as Rust's debug form would: escapes for quotes, backslashes and controls.
      for (char ch : n.string) {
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
  return {fmt::format("invalid type: {}, expected {}", json_unexpected(node), expected), node.end};
}

JsonError json_invalid_value(const JsonNode& node, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", json_unexpected(node), expected), node.end};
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
