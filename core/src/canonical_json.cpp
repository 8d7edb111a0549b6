/*
 * Turns a JSON value into one fixed text, so that equal documents hash alike whatever order their
 * members were stored in. A recursive writer appends to a string its caller passes; canonical_json
 * returns that string, while canonical_commitment hashes it from a buffer kept by the thread. Both
 * go through the same writer, so a change to its output changes the commitments too.
 */
#include "vumo/core/canonical_json.hpp"

#include <algorithm>
#include <cmath>

#include "vumo/core/blake3.hpp"
#include "vumo/core/number_format.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

std::u16string utf16_units(std::string_view utf8) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = utf8_next(utf8, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
      // 0x200, give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void write_canonical(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned:
      // Integers take the double path, so 9007199254740993 is written with the value
      // 9007199254740992.
      out += format_ecmascript(static_cast<double>(v.get<std::uint64_t>()));
      return;
    case Value::value_t::number_integer:
      out += format_ecmascript(static_cast<double>(v.get<std::int64_t>()));
      return;
    case Value::value_t::number_float:
      out += format_ecmascript(v.get<double>());
      return;
    case Value::value_t::string:
      json_append_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      std::vector<std::pair<std::u16string, Value::const_iterator>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(utf16_units(it.key()), it);
      // Names are ordered by UTF-16 units, not by UTF-8 bytes: U+1F600 starts with 0xD83D and so
      // precedes U+FB33, though its UTF-8 bytes sort after it.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [units, it] : members) {
        if (!first) out += ',';
        first = false;
        json_append_string(out, it.key());
        out += ':';
        write_canonical(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string canonical_json(const Value& document) {
  std::string out;
  write_canonical(out, document);
  return out;
}

Hash32 canonical_commitment(const Value& document) {
  // Commitments are taken of every fetched document: the text is written into a buffer kept by
  // the thread, so hashing one is no allocation that is freed again at once. A buffer grown by
  // an unusually large document is let go.
  constexpr std::size_t kKeep = 1u << 20;
  thread_local std::string buffer;
  buffer.clear();
  write_canonical(buffer, document);
  const Hash32 hash = blake3_hash(buffer);
  // Swapping with an empty string frees the storage, which clear alone would hold on to.
  if (buffer.capacity() > kKeep) std::string().swap(buffer);
  return hash;
}

}  // namespace vumo::core
