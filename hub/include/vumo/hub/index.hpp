#pragma once
// The index of hosted documents: each BitName with the commitments published for it.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"

namespace vumo::hub {

inline constexpr std::size_t kMaxCommitmentsPerName = 8;

// Each BitName (as it was published, byte for byte) with its commitments, newest first.
struct Index {
  std::map<std::string, std::vector<std::string>> names;
  bool operator==(const Index&) const = default;
};

// The index file's pretty form.
std::string index_text(const Index& index);
// Fails for anything that is not an index (the caller then starts with none).
core::JsonResult<Index> parse_index(std::string_view text);

// 64 lower-case hexadecimal characters: the only index entries that name a file.
bool is_commitment_hex(std::string_view text);

}  // namespace vumo::hub
