/*
 * Converts between generic JSON values and the types the RPC wrappers use. Readers return either
 * the typed value or a JSON error that says what was expected, which the calling wrapper can put
 * into its own error text. Writers build the values that go into parameters.
 */
#include "vumo/rpc/conversions.hpp"

#include "vumo/core/hex.hpp"
#include "vumo/core/json_record.hpp"

namespace vumo::rpc {
namespace {

template <class T>
JsonResult<T> read_as(const Value& v) {
  return core::json_read<T>(core::json_node_from(v));
}

}  // namespace

JsonResult<std::string> value_as_string(Value v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return Unexpected(core::json_invalid_type(core::json_node_from(v), "a string"));
}

// Null gives an empty optional, while anything else must pass value_as_string, so a number is
// still an error.
JsonResult<std::optional<std::string>> value_as_opt_string(Value v) {
  if (v.is_null()) return std::optional<std::string>{};
  VUMO_TRY_ASSIGN(std::string s, value_as_string(std::move(v)));
  return std::optional<std::string>(std::move(s));
}

JsonResult<bool> value_as_bool(Value v) { return read_as<bool>(v); }

JsonResult<Ok> value_as_unit(Value v) {
  if (v.is_null()) return Ok{};
  return Unexpected(core::json_invalid_type(core::json_node_from(v), "unit"));
}

// Accepts whatever the node sent, null included, for calls whose result has no fixed shape here.
JsonResult<Value> value_as_call_result(Value v) { return v; }

JsonResult<std::uint32_t> value_as_u32(Value v) { return read_as<std::uint32_t>(v); }

JsonResult<std::uint64_t> value_as_u64(Value v) { return read_as<std::uint64_t>(v); }

JsonResult<std::vector<std::string>> value_to_string_list(Value v) { return read_as<std::vector<std::string>>(v); }

JsonResult<ProfileData> value_to_profile_data(Value v) {
  if (!v.is_object()) return Unexpected(core::json_invalid_type(core::json_node_from(v), "a map"));
  ProfileData out;
  // The parameter is this function's own value, so its members can be moved out instead of copied.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), std::move(it.value()));
  return out;
}

Value string_to_value(std::string_view text) { return Value(std::string(text)); }

Value hash_hex_to_value(const core::Hash32& hash) { return Value(core::hex_encode_32(hash)); }

Value document_to_value(const ProfileData& document) {
  Value out = Value::object();
  for (const auto& [k, v] : document) out[k] = v;
  return out;
}

}  // namespace vumo::rpc
