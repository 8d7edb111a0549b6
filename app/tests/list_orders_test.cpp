/*
 * Checks the ordering functions for lists of names, posts, payments, jobs and events, along with
 * the number parser behind the registered-name order. A table runs one generic item type through
 * the functions that take a key function, and compares the tags that come out. The remaining tests
 * use the plain types the other functions expect. Ties, absent keys and limits get the most
 * attention, because there a changed sort would still look right on simple input.
 */
#include <gtest/gtest.h>

#include "vumo/app/names/list_orders.hpp"
#include "vumo/core/blake3.hpp"

using namespace vumo;

namespace {
// One type serves the whole table: tag identifies an item in the result, and the other fields are
// possible sort keys. Each row fills in just the keys its order reads, so {"a", 5} sets tag and
// at.
struct Item {
  std::string tag;
  std::optional<std::uint64_t> at = std::nullopt;
  std::optional<std::uint64_t> pos = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::string seq = {};
};
std::vector<std::string> tags(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.tag);
  return out;
}
// Sets the first and last byte, so two hashes can agree at the start and be told apart only by
// byte 31.
core::Hash32 h(std::uint8_t first, std::uint8_t last = 0) {
  core::Hash32 x{};
  x[0] = first;
  x[31] = last;
  return x;
}
}  // namespace

TEST(ListOrders, RecordOrdersByTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* list;
    std::vector<Item> input;
    // The order functions take different key functions, so each row wraps its call in a common
    // signature.
    std::function<void(std::vector<Item>&)> order;
    V expected;
  };
  const auto at = [](const Item& i) { return i.at; };
  // Dereferences without a check, so it may be used only for rows where every item has a time.
  // Rows with undated items use at instead.
  const auto at_value = [](const Item& i) { return *i.at; };
  // Equal or absent keys must keep their input order, which takes a stable sort: a and c both have
  // time 5 and stay in that order. In the last row 12-3 counts as 12 and +7:1 as 7, while the
  // 21-digit text does not fit 64 bits and stays among the numberless.
  const Case cases[] = {
      {"channel posts: latest first, ties keep fetch order",
       {{"a", 5}, {"b", 9}, {"c", 5}, {"d", 1}},
       [&](auto& v) { app::order_channel_posts(v, at_value); },
       V{"b", "a", "c", "d"}},
      {"own-name entries: by bytes, unknown last in input order",
       {{"x", {}, {}, std::nullopt}, {"bob", {}, {}, "bob"}, {"y", {}, {}, std::nullopt}, {"Alice", {}, {}, "Alice"}},
       [](auto& v) { app::order_by_known_name(v, [](const Item& i) { return i.name; }); },
       V{"Alice", "bob", "x", "y"}},
      {"overview names: non-ASCII after ASCII, prefix first",
       {{"é", {}, {}, "\xC3\xA9"}, {"ab", {}, {}, "ab"}, {"a", {}, {}, "a"}, {"Z", {}, {}, "Z"}},
       [](auto& v) { app::order_by_known_name(v, [](const Item& i) { return i.name; }); },
       V{"Z", "a", "ab", "é"}},
      {"paid messages: latest first, undated last in read order",
       {{"u1"}, {"m3", 3}, {"u2"}, {"m9", 9}},
       [&](auto& v) { app::order_paid_messages(v, at); },
       V{"m9", "m3", "u1", "u2"}},
      {"pending jobs: latest started first",
       {{"j1", 1}, {"jmax", UINT64_MAX}, {"j5", 5}},
       [&](auto& v) { app::order_pending_jobs(v, at_value); },
       V{"jmax", "j5", "j1"}},
      {"activity events: time then position, both descending; absent lower",
       {{"t5", 5, std::nullopt}, {"t5p1", 5, 1}, {"none", std::nullopt, 3}, {"t5p7", 5, 7}, {"t9", 9, 0},
        {"none2", std::nullopt, std::nullopt}},
       [&](auto& v) { app::order_activity_events(v, at, [](const Item& i) { return i.pos; }); },
       V{"t9", "t5p7", "t5p1", "t5", "none", "none2"}},
      {"registered names: highest number first, numberless last in input order",
       {{"abc", {}, {}, {}, "abc"}, {"12-3", {}, {}, {}, "12-3"}, {"-4", {}, {}, {}, "-4"},
        {"+7:1", {}, {}, {}, "+7:1"}, {"21 digits", {}, {}, {}, "123456789012345678901"}},
       [](auto& v) { EXPECT_FALSE(app::order_registered_names(v, [](const Item& i) { return i.seq; })); },
       V{"12-3", "+7:1", "abc", "-4", "21 digits"}},
  };
  for (const auto& c : cases) {
    // The functions sort in place and the table is const, so each row works on a copy.
    auto items = c.input;
    c.order(items);
    EXPECT_EQ(tags(items), c.expected) << c.list;
  }
}

TEST(ListOrders, HashesPricesAndOwnNames) {
  // h(2) is given twice and comes out once. The two hashes starting with 1 are decided by their
  // last byte, 3 before 9.
  std::vector<core::Hash32> hashes{h(2), h(1, 9), h(2), h(1, 3)};
  app::order_name_hashes(hashes);
  EXPECT_EQ(hashes, (std::vector<core::Hash32>{h(1, 3), h(1, 9), h(2)}));

  // Sorted by name first and then by price, and both bob entries stay because their prices differ.
  // Alice comes first although added later, as A sorts before b.
  std::vector<std::pair<std::string, std::uint64_t>> prices{{"bob", 9}, {"Alice", 3}, {"bob", 2}};
  app::order_paymail_prices(prices);
  EXPECT_EQ(prices, (std::vector<std::pair<std::string, std::uint64_t>>{{"Alice", 3}, {"bob", 2}, {"bob", 9}}));

  const auto own = app::order_own_names({"carol", "alice", "bob", "alice"});
  ASSERT_EQ(own.size(), 3u);
  // The strict comparison proves ascending hash order and the absence of duplicates in one go; the
  // second alice has already brought four inputs down to three.
  for (std::size_t i = 1; i < own.size(); ++i) EXPECT_LT(own[i - 1].first, own[i].first);
  for (const auto& [hash, name] : own) EXPECT_EQ(hash, core::blake3_hash(std::string_view(name)));
}

TEST(ListOrders, SeqIdNumbersAndTheTwoHundredLimit) {
  // An optional plus and the leading digits count, up to a separator such as -, : or a dot. A
  // trailing space makes the text numberless, and so does 18446744073709551616, one more than 64
  // bits can hold.
  const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
      {"12-3", 12}, {"+7:1", 7}, {"-4", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"5.9", 5}, {"0", 0}, {"1 ", std::nullopt}};
  for (const auto& [text, number] : rows) EXPECT_EQ(app::seq_id_number(text), number) << text;

  // Tries the limit and one past it. With 201 inputs, 0 to 200, the result runs from 200 down to
  // 1: sorting comes before cutting, so the lowest number is lost and the return value is true.
  // With 200 inputs, 199 to 0 all stay.
  for (std::size_t count : {200u, 201u}) {
    std::vector<std::string> seqs;
    for (std::size_t i = 0; i < count; ++i) seqs.push_back(std::to_string(i));
    const bool truncated = app::order_registered_names(seqs, [](const std::string& s) { return s; });
    EXPECT_EQ(truncated, count > 200);
    ASSERT_EQ(seqs.size(), 200u);
    EXPECT_EQ(seqs.front(), std::to_string(count - 1));
    EXPECT_EQ(seqs.back(), std::to_string(count - 200));
  }
}
