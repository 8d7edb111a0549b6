#pragma once
// Text forms of finite doubles, all built on the shortest round-trip digits.

#include <string>

namespace vumo::core {

// Shortest digits d1..dk (no trailing zeros) and exponent n with value = 0.d1..dk × 10^n.
struct ShortestDigits {
  std::string digits;
  int n = 0;
  bool negative = false;
};
ShortestDigits shortest_digits(double value);

// ECMAScript Number::toString (canonical JSON numbers); -0 is "0".
std::string format_ecmascript(double value);
// The JSON writer's float form: "1.0", "0.1", "1e21", "1.5e-7".
std::string format_json_float(double value);
// Plain decimal without exponent and with at least one fractional digit: "5.0", "1e20" as
// "100000000000000000000.0"; used where a reader error quotes a floating point value.
std::string format_float_display(double value);

}  // namespace vumo::core
