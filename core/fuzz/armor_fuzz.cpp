// libFuzzer target for the armored-block readers: no input may crash them, and whatever they
// accept must be written back by the writers into text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "vumo/core/armor.hpp"
#include "vumo/core/text.hpp"

namespace {

using namespace vumo::core;

std::string write(const ArmorBlock& block) {
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, SealedBlock>) return armor_sealed_message(b);
        else if constexpr (std::is_same_v<T, EncryptedBlock>) return armor_encrypted_message(b);
        else if constexpr (std::is_same_v<T, PasswordBlock>) return armor_password_message(b);
        else return armor_signed_message(b);
      },
      block);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Round trips hold for text; invalid UTF-8 may join into white space across a line break.
  const bool utf8 = utf8_valid(text);

  const auto kind = armor_kind(text);
  const auto parsed = armor_parse(text);
  check(kind.has_value() || (!parsed && parsed.error().kind == ArmorError::Kind::NothingFound));
  if (parsed) {
    check(armor_block_kind(*parsed) == *kind);
    if (utf8) {
      const std::string again = write(*parsed);
      const auto reread = armor_parse(again);
      check(reread && *reread == *parsed);
    }
  }

  const auto file = armor_read_file_signature(text);
  if (file && utf8) {
    // The writer records control characters of the file name as "_"; all else reads back as it was.
    const auto reread = armor_read_file_signature(armor_file_signature(*file));
    check(reread.has_value());
    FileSignatureBlock expected = *file;
    for (char& c : expected.file)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    check(*reread == expected);
  }

  for (const std::string& block : armor_normalize(text)) {
    check(armor_kind(block).has_value());
    (void)armor_parse(block);
  }

  const std::string body = armor_signed_body(text);
  check(armor_signed_body(body) == body);
  return 0;
}
