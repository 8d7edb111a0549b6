/*
 * Converts the index, a map from names to lists of commitment texts, to indented JSON and back.
 * index_text lays the text out by hand, and parse_index checks the outer shape before read_names
 * checks and collects the lists. Reading does not test the strings for hex form; is_commitment_hex
 * is a separate check for callers.
 */
#include "vumo/hub/index.hpp"

#include <algorithm>

namespace vumo::hub {

namespace {

// Stops at the first list or item of the wrong kind, so a partly read index is never returned.
core::JsonResult<Index> read_names(const core::JsonNode& names) {
  if (!names.is_object()) return Unexpected(core::json_invalid_type(names, "a map"));
  Index index;
  for (const auto& [name, list] : names.members()) {
    if (!list.is_array()) return Unexpected(core::json_invalid_type(list, "a sequence"));
    std::vector<std::string> commitments;
    for (const auto& item : list.items()) {
      if (!item.is_string()) return Unexpected(core::json_invalid_type(item, "a string"));
      commitments.push_back(item.string());
    }
    index.names.insert_or_assign(name, std::move(commitments));  // a repeated name: the later list
  }
  return index;
}

}  // namespace

// Capital digits are refused, so each 32-byte value has just one accepted spelling.
bool is_commitment_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string index_text(const Index& index) {
  std::string out = "{\n  \"names\": ";
  // Empty maps and lists are written as {} and [] on one line, without the line breaks that
  // entries bring.
  if (index.names.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first_name = true;
    for (const auto& [name, list] : index.names) {
      if (!first_name) out += ',';
      first_name = false;
      out += "\n    ";
      core::json_append_string(out, name);
      out += ": ";
      if (list.empty()) {
        out += "[]";
        continue;
      }
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        out += "\n      ";
        core::json_append_string(out, list[i]);
      }
      out += "\n    ]";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

core::JsonResult<Index> parse_index(std::string_view text) {
  VUMO_TRY_ASSIGN(core::JsonNode root, core::json_parse(text));
  // The index is also accepted as an array of its fields in order, so [{"a": []}] reads like
  // {"names": {"a": []}}.
  if (root.is_array()) {
    const auto& items = root.items();
    if (items.empty()) return Unexpected(core::json_invalid_length(0, "struct Index with 1 element", root.end()));
    if (items.size() > 1) return Unexpected(core::json_custom("trailing characters", items[1].end()));
    return read_names(items[0]);
  }
  if (!root.is_object()) return Unexpected(core::json_invalid_type(root, "struct Index"));
  const core::JsonNode* names = nullptr;
  for (const auto& member : root.members()) {
    // Unknown members are skipped, but a second "names" is an error.
    if (member.first != "names") continue;
    if (names != nullptr) return Unexpected(core::json_duplicate_field("names", member.key_end()));
    names = &member.second;
  }
  if (names == nullptr) return Unexpected(core::json_missing_field("names", root.end()));
  return read_names(*names);
}

}  // namespace vumo::hub
