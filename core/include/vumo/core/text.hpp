#pragma once
// UTF-8 text helpers: validation, counting and cutting by scalar value, white-space trimming.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::core {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool utf8_valid(std::string_view text);
// Length in bytes of the longest well-formed prefix.
std::size_t utf8_valid_prefix(std::string_view text);

// The bytes as text, each ill-formed sequence (the longest start of a valid one, or a single byte)
// becoming one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_count(std::string_view text);

// Decodes the scalar value at `pos` of valid UTF-8 text and moves `pos` past it.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void utf8_append(std::string& out, char32_t cp);

// The first `n` scalar values followed by "…" when the text is longer, else the text.
std::string truncate_chars(std::string_view text, std::size_t n);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space characters at both ends (the text is assumed to be UTF-8; invalid bytes
// are never white space and stop the trimming).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text holds a White_Space character anywhere.
bool contains_white_space(std::string_view text);

// ASCII case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vumo::core
