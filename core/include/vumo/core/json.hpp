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
};

template <class T>
using JsonResult = Result<T, JsonError>;

struct JsonMember;

struct JsonNode {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string string;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;                        // in document order, repeats kept
  std::vector<JsonPosition> key_ends;                     // where each member's key ends
  std::optional<JsonPosition> end;                        // last byte of the value, when read from text

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  bool is_number() const { return type == Type::Unsigned || type == Type::Signed || type == Type::Float; }
  // The first member with this key, if any.
  const JsonNode* find(std::string_view key) const;
};

// One member of an object: its key and its value (named as a pair's, for structured bindings).
struct JsonMember {
  std::string first;
  JsonNode second;
};

struct JsonParseOptions {
  std::size_t max_depth = 128;
};

// Strict reading of one JSON text: no byte-order mark, only white space after the value,
// valid UTF-8, nesting at most `max_depth` deep. Error texts are the reader's generic ones
// ("expected value", "trailing characters", "recursion limit exceeded", …) with the position.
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
