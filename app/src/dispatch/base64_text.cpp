/*
 * Decodes standard base64 and explains a refusal precisely. Symbols, length and padding are
 * checked in that order before the core decoder runs, so its failure can be put down to the last
 * symbol.
 */
#include "vumo/app/dispatch/base64_text.hpp"

#include <fmt/format.h>

#include "vumo/core/aead.hpp"

namespace vumo::app {

namespace {
// Leaves out '=', so padding inside the text is a bad symbol: "QQ==QQ" gives symbol 61, offset 2.
bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

Result<core::Bytes, std::string> base64_decode_strict(std::string_view text) {
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i) {
    if (!in_alphabet(text[i]))
      return Unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
  }
  // One symbol left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1 || body % 4 == 1) return Unexpected(std::string("Invalid input length."));
  if (text.size() % 4 != 0 || text.size() - body > 2 || (body % 4 == 0 && body != text.size()))
    return Unexpected(std::string("Invalid padding"));
  auto decoded = core::base64_decode(text);
  if (!decoded) {
    // Everything else was checked: the last symbol carries bits that a canonical encoder leaves 0.
    const std::size_t last = body - 1;
    // "QR==" ends here with symbol 82, offset 1.
    return Unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                  static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
  }
  return std::move(*decoded);
}

}  // namespace vumo::app
