#include "vumo/chat/envelope.hpp"

#include "vumo/core/json_record.hpp"

namespace vumo::app {

// Found by argument-dependent lookup from the record readers.
const core::JsonRecord<Envelope>& json_record(core::JsonTag<Envelope>) {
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

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest start of a valid sequence is replaced as one.
    std::size_t n = 1;
    while (n <= need && i + n < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + n]);
      const bool ok = n == 1 ? (b >= lo && b <= hi) : is_continuation(b);
      if (!ok) break;
      ++n;
    }
    if (n == need + 1) out.append(bytes.substr(i, n));
    else out += kReplacement;
    i += n;
  }
  return out;
}

}  // namespace vumo::chat
