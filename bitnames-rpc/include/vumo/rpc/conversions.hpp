#pragma once
// Conversions between a call's JSON result and the typed values the node methods give, and
// the parameter forms they send. Result conversions give the JSON reader's failure, which the
// call wraps as its returned-null or unexpected-shape error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::rpc {

using core::JsonResult;
using core::Value;

// A profile document: key text → JSON value, in byte order of the keys.
using ProfileData = std::map<std::string, Value>;

JsonResult<std::string> value_as_string(Value v);
JsonResult<std::optional<std::string>> value_as_opt_string(Value v);
JsonResult<bool> value_as_bool(Value v);
JsonResult<Ok> value_as_unit(Value v);
JsonResult<Value> value_as_call_result(Value v);
JsonResult<std::uint32_t> value_as_u32(Value v);
JsonResult<std::uint64_t> value_as_u64(Value v);
JsonResult<std::vector<std::string>> value_to_string_list(Value v);
JsonResult<ProfileData> value_to_profile_data(Value v);

Value string_to_value(std::string_view text);
Value hash_hex_to_value(const core::Hash32& hash);
Value document_to_value(const ProfileData& document);

}  // namespace vumo::rpc
