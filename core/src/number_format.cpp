/*
 * Formats doubles as decimal text in three styles, all built on the shortest digits that read back
 * as the same value. shortest_digits splits a number into sign, digits and the position of the
 * decimal point, and the formatters only decide where to put the point, the zeros and any
 * exponent.
 */
#include "vumo/core/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vumo::core {

// The value equals 0.DIGITS times ten to the power n. For 0.00123, to_chars writes 1.23e-03,
// giving digits 123 and n = -2. The value must be finite, as the parsing relies on an exponent
// being present.
ShortestDigits shortest_digits(double value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  const double mag = std::fabs(value);
  if (mag == 0) {
    out.digits.assign(1, '0');
    out.n = 1;
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') out.digits += c;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.n = exp + 1;
  return out;
}

namespace {

// The positional-or-exponent layouts shared by the ECMAScript and JSON writer forms: digits are
// written positionally while the decimal exponent n lies in (min_n, max_n], else in exponent form.
struct Layout {
  int max_n;
  int min_n;
  bool integer_suffix;  // ".0" after an integer written positionally
  bool plus_sign;       // "e+21" rather than "e21"
};

// With k digits, 1500 has digits 15 and n = 4, so two zeros are appended; 12.5 has n = 2 and is
// split after 12; 0.0012 has n = -2 and gets two zeros after the point.
std::string format_with(double value, const Layout& layout) {
  const ShortestDigits d = shortest_digits(value);
  const int k = static_cast<int>(d.digits.size());
  const int n = d.n;
  std::string out = d.negative ? "-" : "";
  if (k <= n && n <= layout.max_n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    if (layout.integer_suffix) out += ".0";
  } else if (0 < n && n <= layout.max_n) {
    out += d.digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(n));
  } else if (layout.min_n < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (k > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    if (n - 1 >= 0) {
      if (layout.plus_sign) out += '+';
    } else {
      out += '-';
    }
    // One digit stands before the point in this form, so the exponent is n - 1: with n = 22 the
    // single digit 1 becomes 1e+21 or 1e21.
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace

std::string format_ecmascript(double value) {
  // Negative zero also gives a plain 0 here.
  if (value == 0) return "0";
  return format_with(value, Layout{21, -6, false, true});
}

std::string format_json_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // 1e15 has n = 16 and is written out with .0, while 1e16 becomes 1e16. At the small end 0.00001
  // stays positional and 0.000001 becomes 1e-6.
  return format_with(value, Layout{16, -5, true, false});
}

// Never uses an exponent, so very large or small values become long runs of zeros.
std::string format_float_display(double value) {
  const ShortestDigits d = shortest_digits(value);
  const int k = static_cast<int>(d.digits.size());
  const int n = d.n;
  std::string out = d.negative ? "-" : "";
  if (value == 0) return out + "0.0";
  if (n >= k) {
    out += d.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (n > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(n));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace vumo::core
