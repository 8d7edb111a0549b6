#pragma once
// The fixed orders of listed replies. Every order is a stable sort: elements whose keys are
// equal keep the order the caller built them in. Texts compare by their unsigned UTF-8 bytes
// (std::string's own order), hashes byte by byte.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vumo/core/bytes.hpp"

namespace vumo::app {

// Absent values last, present ones ascending.
template <class V>
bool absent_last_less(const std::optional<V>& a, const std::optional<V>& b) {
  if (!a || !b) return a.has_value() && !b.has_value();
  return *a < *b;
}
// Descending, an absent value lower than every present one.
template <class V>
bool absent_low_greater(const std::optional<V>& a, const std::optional<V>& b) {
  if (!a || !b) return a.has_value() && !b.has_value();
  return *b < *a;
}

// Channel posts: latest first.
template <class T, class AtMs>
void order_channel_posts(std::vector<T>& posts, AtMs at_ms) {
  std::stable_sort(posts.begin(), posts.end(), [&](const T& a, const T& b) { return at_ms(b) < at_ms(a); });
}

// The wallet's name hashes: ascending, each hash once.
void order_name_hashes(std::vector<core::Hash32>& hashes);

// Own-name entries and the names of the identity overview: by name, unknown names last.
template <class T, class Name>
void order_by_known_name(std::vector<T>& entries, Name name) {
  std::stable_sort(entries.begin(), entries.end(), [&](const T& a, const T& b) {
    const std::optional<std::string> na = name(a), nb = name(b);
    return absent_last_less(na, nb);
  });
}

// Paid messages: latest first, undated last.
template <class T, class AtMs>
void order_paid_messages(std::vector<T>& messages, AtMs at_ms) {
  std::stable_sort(messages.begin(), messages.end(), [&](const T& a, const T& b) {
    const std::optional<std::uint64_t> x = at_ms(a), y = at_ms(b);
    return absent_low_greater(x, y);
  });
}

// PayMail prices: by own name, then by price.
void order_paymail_prices(std::vector<std::pair<std::string, std::uint64_t>>& prices);

// Pending jobs of the chain inspection: latest started first.
template <class T, class StartedAt>
void order_pending_jobs(std::vector<T>& jobs, StartedAt started_at_ms) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const T& a, const T& b) { return started_at_ms(b) < started_at_ms(a); });
}

// Activity events: by time, then by position, both descending; absent values after present ones.
template <class T, class AtMs, class Position>
void order_activity_events(std::vector<T>& events, AtMs at_ms, Position position) {
  std::stable_sort(events.begin(), events.end(), [&](const T& a, const T& b) {
    const std::optional<std::uint64_t> ta = at_ms(a), tb = at_ms(b);
    if (absent_low_greater(ta, tb)) return true;
    if (absent_low_greater(tb, ta)) return false;
    const std::optional<std::uint64_t> pa = position(a), pb = position(b);
    return absent_low_greater(pa, pb);
  });
}

// The number before the first '-', '.' or ':' of a sequence id, read as unsigned decimal with an
// optional leading '+'; none for an empty part, a lone sign, another character or an overflow.
std::optional<std::uint64_t> seq_id_number(std::string_view seq_id);

inline constexpr std::size_t kActivityNamesMax = 200;

// Registered names of the activity feed: highest sequence number first, those without a number
// last; only the first `limit` are kept. True when some were dropped (the feed's `truncated`).
template <class T, class SeqId>
bool order_registered_names(std::vector<T>& names, SeqId seq_id, std::size_t limit = kActivityNamesMax) {
  std::vector<std::pair<std::optional<std::uint64_t>, T>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) {
    auto number = seq_id_number(seq_id(n));
    keyed.emplace_back(number, std::move(n));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return absent_low_greater(a.first, b.first); });
  names.clear();
  const bool truncated = keyed.size() > limit;
  for (std::size_t i = 0; i < keyed.size() && i < limit; ++i) names.push_back(std::move(keyed[i].second));
  return truncated;
}

// Own names paired with their BLAKE3 hashes: ascending by hash, one entry per hash.
std::vector<std::pair<core::Hash32, std::string>> order_own_names(const std::vector<std::string>& names);

}  // namespace vumo::app
