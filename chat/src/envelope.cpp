/*
 * Converts an envelope to JSON text and back through one shared field table, so a change to the
 * table alters writing and reading together. A failure in either direction is returned as display
 * text instead of the JSON layer's own error.
 */
#include "vumo/chat/envelope.hpp"

#include "vumo/core/json_record.hpp"

namespace vumo::app {

// Found by argument-dependent lookup from the record readers.
const core::JsonRecord<Envelope>& json_record(core::JsonTag<Envelope>) {
  // Built on the first call and reused. The order of the fields matters: it is the order of the
  // written keys.
  static const auto r = core::JsonRecord<Envelope>("struct Envelope")
                            .field("from", &Envelope::from)
                            .field("armored", &Envelope::armored)
                            .field("sent_at_ms", &Envelope::sent_at_ms)
                            .field("attachment", &Envelope::attachment, core::kJsonOmitEmpty | core::kJsonNullIsDefault);
  return r;
}

}  // namespace vumo::app

namespace vumo::chat {

Result<std::string, std::string> write_envelope(const app::Envelope& envelope) {
  auto text = core::json_text(envelope);
  if (!text) return Unexpected(text.error().display());
  return std::move(*text);
}

Result<app::Envelope, std::string> read_envelope(std::string_view body) {
  auto envelope = core::json_from_text<app::Envelope>(body);
  if (!envelope) return Unexpected(envelope.error().display());
  return std::move(*envelope);
}

}  // namespace vumo::chat
