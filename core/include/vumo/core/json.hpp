#pragma once
// JSON: the generic value types, the strict reader and the two writers.
//
// `Value` keeps object keys in byte order (every generic document, RPC params); `Doc` keeps
// them in insertion order (records written in their declared order). Records are read from
// a `JsonNode` tree made by the strict reader, which keeps repeated keys so that a record
// reader can refuse a known key given twice, and keeps unsigned, signed and float numbers apart.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vumo/core/result.hpp"

namespace vumo::core {

using Value = nlohmann::json;
using Doc = nlohmann::ordered_json;

struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

// A reader failure: the reader's generic sentence, and where reading stopped when it read text.
struct JsonError {
  std::string message;
  std::optional<JsonPosition> at;

  // The message followed by " at line L column C" when the position is known.
  std::string display() const;
  // The text's values could not all be held in memory.
  bool is_out_of_memory() const { return message == "out of memory"; }
};

template <class T>
using JsonResult = Result<T, JsonError>;

struct JsonMember;

// One value of a document as the strict reader gives it: 24 bytes, with a string, array or
// object held behind one owned pointer. Read from text, a value keeps where it ends; built by
// hand or from a generic value, it has no position.
class JsonNode {
 public:
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  JsonNode() noexcept { v_.u = 0; }
  ~JsonNode() { release(); }
  JsonNode(const JsonNode& other);
  JsonNode(JsonNode&& other) noexcept : v_(other.v_), line_(other.line_), column_(other.column_), type_(other.type_) {
    other.type_ = Type::Null;
    other.v_.u = 0;
  }
  JsonNode& operator=(const JsonNode& other);
  JsonNode& operator=(JsonNode&& other) noexcept;

  static JsonNode null() { return {}; }
  static JsonNode boolean_node(bool b);
  static JsonNode unsigned_node(std::uint64_t u);
  static JsonNode signed_node(std::int64_t i);
  static JsonNode float_node(double f);
  static JsonNode string_node(std::string text);
  static JsonNode array(std::vector<JsonNode> items = {});
  // No default argument: a member list is not a complete type here, and clang instantiates one.
  static JsonNode object();
  static JsonNode object(std::vector<JsonMember> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }
  bool is_number() const { return type_ == Type::Unsigned || type_ == Type::Signed || type_ == Type::Float; }

  // The value when the node is of that type; false, zero or empty otherwise.
  bool boolean() const { return type_ == Type::Bool && v_.b; }
  std::uint64_t u() const { return type_ == Type::Unsigned ? v_.u : 0; }
  std::int64_t i() const { return type_ == Type::Signed ? v_.i : 0; }
  double f() const { return type_ == Type::Float ? v_.f : 0; }
  const std::string& string() const;
  const std::vector<JsonNode>& items() const;
  const std::vector<JsonMember>& members() const;  // in document order, repeats kept

  // Last byte of the value, when read from text.
  std::optional<JsonPosition> end() const {
    if (line_ == 0) return std::nullopt;
    return JsonPosition{line_, column_};
  }
  // The first member with this key, if any.
  const JsonNode* find(std::string_view key) const;
  // Moves the value of member `index` out of an object, leaving null in its place; null when
  // there is no such member.
  JsonNode take_member_value(std::size_t index);
  // Moves item `index` out of an array, leaving null in its place; null when there is none.
  JsonNode take_item(std::size_t index);

 private:
  friend class JsonReader;
  void release() noexcept;

  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string* string;
    std::vector<JsonNode>* items;
    std::vector<JsonMember>* members;
  } v_;
  std::uint32_t line_ = 0;  // 0: not read from text
  std::uint32_t column_ = 0;
  Type type_ = Type::Null;
};

// One member of an object: its key, its value and where the key ends when read from text.
// It binds as a pair: `const auto& [key, value] = member`.
struct JsonMember {
  std::string first;
  JsonNode second;
  std::uint32_t key_line = 0;  // 0: not read from text
  std::uint32_t key_column = 0;

  JsonMember() = default;
  JsonMember(std::string key, JsonNode value) : first(std::move(key)), second(std::move(value)) {}

  std::optional<JsonPosition> key_end() const {
    if (key_line == 0) return std::nullopt;
    return JsonPosition{key_line, key_column};
  }

  template <std::size_t I>
  const auto& get() const {
    if constexpr (I == 0) return first;
    else return second;
  }
  template <std::size_t I>
  auto& get() {
    if constexpr (I == 0) return first;
    else return second;
  }
};

struct JsonParseOptions {
  std::size_t max_depth = 128;
  // Values (keys and containers included) the tree may hold. A text of more is refused as one
  // that cannot be held in memory, before any of it is built: a tree costs 24 bytes or more a
  // value however few bytes of text the value took, so a reader of outside input sets this to
  // bound what one text can cost.
  std::size_t max_values = static_cast<std::size_t>(-1);
};

// Strict reading of one JSON text: no byte-order mark, only white space after the value,
// valid UTF-8, nesting at most `max_depth` deep. Error texts are the reader's generic ones
// ("expected value", "trailing characters", "recursion limit exceeded", …) with the position.
// A text whose values cannot be held in memory, or that holds more than `max_values`, gives
// "out of memory"; nothing is thrown.
JsonResult<JsonNode> json_parse(std::string_view text, const JsonParseOptions& options = {});
// The same, giving a generic value (a key given twice keeps its last value).
JsonResult<Value> json_parse_value(std::string_view text, const JsonParseOptions& options = {});

JsonNode json_node_from(const Value& value);
JsonNode json_node_from(const Doc& value);
Value json_value_from(const JsonNode& node);
Doc json_doc_from(const JsonNode& node);

// Compact (no white space) and pretty (two-space indentation, "key": value) writing.
// A string that is not valid UTF-8 cannot be written; the error says so.
JsonResult<std::string> json_write(const Value& value);
JsonResult<std::string> json_write(const Doc& value);
JsonResult<std::string> json_write_pretty(const Value& value);
JsonResult<std::string> json_write_pretty(const Doc& value);

// Appends `text` as a JSON string (quotes included); the text must be valid UTF-8.
void json_append_string(std::string& out, std::string_view text);

// The refusals of records written straight into text, as the document writer words them.
inline constexpr std::string_view kJsonBadText = "a text to write is not valid UTF-8";
inline constexpr std::string_view kJsonBadKey = "a key to write is not valid UTF-8";
// Appends `text` as a JSON string, or refuses a text that is not valid UTF-8 with `refusal`.
JsonResult<Ok> json_append_text(std::string& out, std::string_view text, std::string_view refusal = kJsonBadText);

// How reader errors describe a value that was given: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const JsonNode& node);

// The reader's generic errors, positioned at `node` when it was read from text.
JsonError json_invalid_type(const JsonNode& node, std::string_view expected);
JsonError json_invalid_value(const JsonNode& node, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected,
                              std::optional<JsonPosition> at = std::nullopt);
JsonError json_missing_field(std::string_view key, std::optional<JsonPosition> at = std::nullopt);
JsonError json_duplicate_field(std::string_view key, std::optional<JsonPosition> at = std::nullopt);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
JsonError json_unknown_variant(std::string_view given, const std::vector<std::string_view>& variants,
                               std::optional<JsonPosition> at = std::nullopt);
JsonError json_custom(std::string message, std::optional<JsonPosition> at = std::nullopt);

}  // namespace vumo::core

template <>
struct std::tuple_size<vumo::core::JsonMember> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, vumo::core::JsonMember> {
  using type = std::string;
};
template <>
struct std::tuple_element<1, vumo::core::JsonMember> {
  using type = vumo::core::JsonNode;
};
