#pragma once
// Canonical JSON (the JSON Canonicalization Scheme) and commitments over it.

#include <string>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"

namespace vumo::core {

// No white space, keys ordered by UTF-16 code units at every depth, numbers in ECMAScript form
// (integers pass through double), strings with the minimal escapes.
std::string canonical_json(const Value& document);

// BLAKE3 of the canonical bytes.
Hash32 canonical_commitment(const Value& document);

}  // namespace vumo::core
