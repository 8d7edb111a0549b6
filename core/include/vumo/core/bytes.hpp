#pragma once
// Byte strings and fixed-size values shared by every module.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}
inline std::string to_string(ByteView b) { return std::string(as_chars(b)); }

// Overwrites memory that held a secret (keys, passwords) so it does not outlive its use.
void secure_zero(void* data, std::size_t size);

// `size` zero bytes; a large buffer asks for huge pages before it is first touched, since
// faulting in a whole file 4 KiB at a time costs more than reading it.
Bytes zeroed_bytes(std::size_t size);
template <class C>
void secure_zero(C& container) {
  secure_zero(container.data(), container.size() * sizeof(typename C::value_type));
}

// Constant-time equality of two byte strings of equal length; false when lengths differ.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace vumo::core
