/*
 * Puts hashes, prices and names into a repeatable order and reads the leading number of a sequence
 * id. The functions share no state; the two that order by hash also drop duplicates, which works
 * only because they sort first.
 */
#include "vumo/app/names/list_orders.hpp"

#include "vumo/core/blake3.hpp"

namespace vumo::app {

void order_name_hashes(std::vector<core::Hash32>& hashes) {
  std::stable_sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

void order_paymail_prices(std::vector<std::pair<std::string, std::uint64_t>>& prices) {
  std::stable_sort(prices.begin(), prices.end());
}

// Reads the digits before the first '-', '.' or ':', after one optional '+': "12-3" and "+12" give
// 12, while "", "-3" and "1a" give no value.
std::optional<std::uint64_t> seq_id_number(std::string_view seq_id) {
  std::string_view part = seq_id.substr(0, std::min(seq_id.find_first_of("-.:"), seq_id.size()));
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap: with `value` at UINT64_MAX
    // / 10 a digit of 5 still fits and 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::pair<core::Hash32, std::string>> order_own_names(const std::vector<std::string>& names) {
  std::vector<std::pair<core::Hash32, std::string>> out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(core::blake3_hash(std::string_view(n)), n);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

}  // namespace vumo::app
