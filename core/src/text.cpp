/*
 * Validates, repairs, counts, cuts and trims UTF-8 held as raw bytes. utf8_sequence_length decides
 * what is well formed, and validation, decoding and trimming rest on it. utf8_next moves a byte
 * position past one sequence, or past a single byte where the text is malformed, so loops over it
 * end on any input. The trim functions return views, so the caller's text must outlive them.
 */
#include "vumo/core/text.hpp"

#include <cstdint>
#include <cstring>

namespace vumo::core {

namespace {

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are not UTF-8.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t c = b(pos);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms. They and stray
  // continuation bytes end at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(pos + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    const std::uint8_t c1 = b(pos + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    const std::uint8_t c1 = b(pos + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// Returns the offset of the first malformed sequence, or the full size if there is none. For the
// bytes 61 62 FF 63 it is 2.
std::size_t utf8_valid_prefix(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII (most texts, all keys and digests) are passed eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy allows a read at any alignment. The mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    // The fast loop can end exactly at the end of the text, where the next call would read past
    // it.
    if (pos >= text.size()) break;
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

bool utf8_valid(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

namespace {

// Length of the longest start of a well-formed sequence at `pos` (at least 1): the bytes that one
// U+FFFD stands for where the sequence there is broken or cut short.
std::size_t utf8_broken_length(std::string_view s, std::size_t pos) {
  // Expects a position where the sequence is not well formed. For E2 82 41 it returns 2, so one
  // U+FFFD is followed by "A". For ED A0 80 it returns 1, because A0 is above the limit for ED,
  // and the other two bytes are then replaced one by one.
  const auto c = static_cast<std::uint8_t>(s[pos]);
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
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
    return 1;
  }
  std::size_t n = 1;
  while (n <= need && pos + n < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[pos + n]);
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

}  // namespace

// Each round drops at least one byte, so the loop ends. The output can outgrow the reserved size,
// as one bad byte becomes three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t ok = utf8_valid_prefix(bytes);
    out.append(bytes.substr(0, ok));
    bytes.remove_prefix(ok);
    if (bytes.empty()) break;
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(utf8_broken_length(bytes, 0));
  }
  return out;
}

// Counts the bytes that are not continuation bytes. This equals the number of code points in valid
// text; a stray continuation byte counts as nothing here, though utf8_next returns a character for
// it.
std::size_t utf8_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The position must lie inside the text. For E2 82 AC the lead byte gives 2, and shifting in 02
// and 2C gives U+20AC.
char32_t utf8_next(std::string_view text, std::size_t& pos) {
  const auto c = static_cast<std::uint8_t>(text[pos]);
  std::size_t n = utf8_sequence_length(text, pos);
  if (n == 0) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + i]) & 0x3F);
  pos += n;
  return cp;
}

// Does not check its input: the code point must be at most 0x10FFFF and no surrogate. For example
// E9 becomes C3 A9.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The ellipsis comes on top of n characters: "hello" cut to 3 gives "hel…", while "abc" stays
// whole.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < n) {
    utf8_next(text, pos);
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\xE2\x80\xA6";  // …
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (utf8_sequence_length(text, pos) == 0) break;
    if (!is_white_space(utf8_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Steps back over continuation bytes to the start of the last character. With "a" followed by E3
// 80 80 it goes from 3 to 1, finds a white space sequence of exactly three bytes and leaves "a". A
// length that does not match means malformed bytes, and trimming stops there.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t pos = start;
    if (utf8_sequence_length(text, pos) != end - start) break;
    if (!is_white_space(utf8_next(text, pos))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_white_space(utf8_next(text, pos))) return true;
  return false;
}

// Folds ASCII letters only; other bytes must be identical.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vumo::core
