/*
 * Decides whether a content type counts as JSON and reads a request body into an `RpcRequest`. The
 * body may be an array in the order id, method, params, or an object with those keys. Reading
 * stops at the first fault, and the refusal carries its HTTP status: 400 for a body that is not
 * JSON, 422 for JSON of the wrong shape.
 */
#include "vumo/hub/request.hpp"

#include <cctype>

namespace vumo::hub {

using core::JsonNode;

namespace {

constexpr std::string_view kParseFailed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kNotRequest = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kRequestStruct = "struct RpcRequest with 3 elements";

BodyRefusal not_json(const core::JsonError& e) { return {400, std::string(kParseFailed) + e.display()}; }
// A given `path` names the field at fault and goes between the fixed prefix and the error, as in
// "method: ...".
BodyRefusal not_request(const core::JsonError& e, std::string_view path = {}) {
  std::string text(kNotRequest);
  if (!path.empty()) text.append(path).append(": ");
  return {422, text + e.display()};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// "Application/JSON; charset=utf-8" is cut at the semicolon, trimmed and lowered to
// "application/json", which passes. "application/problem+json" passes too; "text/json" does not.
bool is_json_content_type(std::string_view value) {
  const std::string v = lower_ascii(trim(value.substr(0, value.find(';'))));
  const auto slash = v.find('/');
  if (slash == std::string::npos || v.substr(0, slash) != "application") return false;
  const std::string_view sub = std::string_view(v).substr(slash + 1);
  // The size check refuses a bare "+json" with nothing before the suffix.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Result<RpcRequest, BodyRefusal> read_rpc_request(std::string_view body) {
  auto parsed = core::json_parse(body, {.max_depth = 128});
  if (!parsed) return Unexpected(not_json(parsed.error()));
  const JsonNode& root = *parsed;
  RpcRequest request;
  if (root.is_array()) {
    const auto& items = root.items();
    // A fourth item is treated as text running on past the request, so it gives 400, while an
    // array that is too short gives 422.
    if (items.size() > 3) return Unexpected(not_json(core::json_custom("trailing characters", items[3].end())));
    if (items.size() < 2) return Unexpected(not_request(core::json_invalid_length(items.size(), kRequestStruct, root.end())));
    if (!items[1].is_string()) return Unexpected(not_request(core::json_invalid_type(items[1], "a string")));
    request.id = core::json_value_from(items[0]);
    request.method = items[1].string();
    // With two items `params` keeps the value a fresh `RpcRequest` has.
    if (items.size() == 3) request.params = core::json_value_from(items[2]);
    return request;
  }
  if (!root.is_object()) return Unexpected(not_request(core::json_invalid_type(root, "struct RpcRequest")));
  bool have_id = false, have_method = false, have_params = false;
  for (const auto& member : root.members()) {
    const std::string& key = member.first;
    // Unknown keys are skipped, even when repeated. A known key seen twice is refused before its
    // second value is looked at, so neither value silently wins.
    bool* seen = key == "id" ? &have_id : key == "method" ? &have_method : key == "params" ? &have_params : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return Unexpected(not_request(core::json_duplicate_field(key, member.key_end())));
    *seen = true;
    if (key == "method") {
      if (!member.second.is_string())
        return Unexpected(not_request(core::json_invalid_type(member.second, "a string"), "method"));
      request.method = member.second.string();
    } else if (key == "id") {
      request.id = core::json_value_from(member.second);
    } else {
      request.params = core::json_value_from(member.second);
    }
  }
  // Only `method` is required in the object form; a missing `id` or `params` keeps its initial
  // value.
  if (!have_method) return Unexpected(not_request(core::json_missing_field("method", root.end())));
  return request;
}

}  // namespace vumo::hub
