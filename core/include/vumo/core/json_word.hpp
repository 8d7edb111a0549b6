#pragma once
// Codec of a unit enum whose value may be given as its word ("once") or as a map holding the
// word as its only key with null as the value ({"once": null}). Written as the word.

#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json_record.hpp"

namespace vumo::core {

template <class E>
struct JsonWordOrUnitMapCodec {
  static JsonResult<E> read(const JsonNode& n) {
    if (n.is_string()) return from_word(n.string(), n);
    if (n.is_object()) {
      if (n.members().size() != 1) return Unexpected(json_invalid_value(n, "map with a single key"));
      const auto& [word, value] = n.members().front();
      VUMO_TRY_ASSIGN(E e, from_word(word, n));
      if (!value.is_null()) return Unexpected(json_invalid_type(value, "unit variant"));
      return e;
    }
    return Unexpected(json_invalid_type(n, "string or map"));
  }
  static Doc write(E v) { return Doc(std::string(json_word(v))); }
  static std::string_view json_word(E v) {
    for (const auto& [value, word] : json_variants(JsonTag<E>{}))
      if (value == v) return word;
    return {};
  }

 private:
  static JsonResult<E> from_word(const std::string& given, const JsonNode& at) {
    std::vector<std::string_view> words;
    for (const auto& [value, word] : json_variants(JsonTag<E>{})) {
      if (word == given) return value;
      words.push_back(word);
    }
    return Unexpected(json_unknown_variant(given, words, at.end()));
  }
};

}  // namespace vumo::core
