/*
 * Describes to the JSON layer how a Waiting record maps to its field names, and reads a list of
 * such records from a JSON value.
 */
#include "vumo/core/mail_item.hpp"

namespace vumo::core {

const JsonRecord<Waiting>& json_record(JsonTag<Waiting>) {
  // Built on the first call and shared afterwards, which is why a reference can be returned.
  static const auto r = JsonRecord<Waiting>("struct Waiting")
                            .field("id", &Waiting::id)
                            .field("from", &Waiting::from)
                            .field("armored", &Waiting::armored)
                            .field("sent_at_ms", &Waiting::sent_at_ms)
                            .field("stored_at_ms", &Waiting::stored_at_ms)
                            .field("attachment", &Waiting::attachment, kJsonDefault | kJsonOmitEmpty);
  return r;
}

JsonResult<std::vector<Waiting>> deserialize_waiting(const Value& value) {
  return json_from_value<std::vector<Waiting>>(value);
}

}  // namespace vumo::core
