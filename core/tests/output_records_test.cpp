/*
 * Checks the small readers that pick one fact out of an output or spend record held as generic
 * JSON: an amount, a name's presence, a reservation's txid or the spending txid. A record of
 * another shape gives an empty optional and no error, so callers can try one reader after another
 * on the same content.
 */
#include <gtest/gtest.h>

#include "vumo/core/output_records.hpp"

using namespace vumo::core;

TEST(OutputRecords, ReadersTakeOnlyTheirShapes) {
  // The amount is the largest u64, which would lose its exact value if it passed through a double.
  const Value spent = Value::parse(R"({"output":{"content":{"BitcoinSats":18446744073709551615}},
                                        "inpoint":{"Regular":{"txid":"ab12","vout":0}}})");
  EXPECT_EQ(utxo_bitcoin_sats(spent), 18446744073709551615ull);
  EXPECT_EQ(inpoint_regular_txid(spent), "ab12");

  const std::string hash(64, 'c');
  struct Row {
    const char* content;
    std::optional<std::uint64_t> sats;
    bool bitname;
    std::optional<std::string> reservation;
  };
  // Amounts must be non-negative integers; a fraction, or digits in quotes, is not converted. The
  // second BitName is one digit short of 64. A reservation yields its first element, provided that
  // is a string, so `[]` and `[7]` give nothing. The last two rows mention BitcoinSats without
  // being an object that holds it.
  const Row rows[] = {
      {R"({"BitcoinSats":5000})", 5000, false, std::nullopt},
      {R"({"BitcoinSats":-1})", std::nullopt, false, std::nullopt},
      {R"({"BitcoinSats":1.5})", std::nullopt, false, std::nullopt},
      {R"({"BitcoinSats":"5000"})", std::nullopt, false, std::nullopt},
      {R"({"BitName":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"})", std::nullopt, true,
       std::nullopt},
      {R"({"BitName":"ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"})", std::nullopt, false,
       std::nullopt},
      {R"({"BitNameReservation":["txid1", "commitment"]})", std::nullopt, false, "txid1"},
      {R"({"BitNameReservation":[]})", std::nullopt, false, std::nullopt},
      {R"({"BitNameReservation":[7]})", std::nullopt, false, std::nullopt},
      {R"([{"BitcoinSats":1}])", std::nullopt, false, std::nullopt},
      {R"("BitcoinSats")", std::nullopt, false, std::nullopt},
  };
  for (const auto& r : rows) {
    const Value c = Value::parse(r.content);
    EXPECT_EQ(content_bitcoin_sats(c), r.sats) << r.content;
    EXPECT_EQ(content_bitname(c).has_value(), r.bitname) << r.content;
    EXPECT_EQ(content_reservation(c), r.reservation) << r.content;
  }
  // The outer layers are right here and the mismatch sits further in: a list as content, a number
  // as txid, and a bare string where an object is expected.
  EXPECT_FALSE(utxo_bitcoin_sats(Value::parse(R"({"output":{"content":[]}})")));
  EXPECT_FALSE(inpoint_regular_txid(Value::parse(R"({"inpoint":{"Regular":{"txid":5}}})")));
  EXPECT_FALSE(inpoint_regular_txid(Value::parse(R"({"inpoint":"Regular"})")));
}
