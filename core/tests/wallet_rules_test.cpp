#include "vumo/core/wallet_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vumo::core {
namespace {

// For literals known to be valid JSON: the parse result is unwrapped without a check.
Value rules_json(std::string_view text) { return json_parse_value(text).value(); }

// Trimming comes before the control-character check: the line breaks around "alice" are accepted,
// the tab inside "ali\tce" is not. U+0085 and U+009F count as control characters, while U+00A0
// inside a name is kept. The 7F literal is split in two because a hex escape would otherwise
// swallow the "ce" after it.
TEST(BitNameInput, Checks) {
  struct Case {
    std::string typed;
    std::string result;  // the name, or the error text
  } cases[] = {
      {" \t ", "Enter a BitName."},
      {"", "Enter a BitName."},
      {"ali\tce", "A BitName cannot contain control characters."},
      {"ali\x7f" "ce", "A BitName cannot contain control characters."},
      {"ali\u0085ce", "A BitName cannot contain control characters."},
      {"ali\u009fce", "A BitName cannot contain control characters."},
      {"ali\u00a0ce", "ali\u00a0ce"},
      {"\n alice\r\n", "alice"},
      {"\u3000Bob\u2009", "Bob"},
  };
  for (const auto& c : cases) {
    auto r = check_bitname_input(c.typed);
    EXPECT_EQ(r ? std::string(*r) : r.error().display(), c.result) << c.typed;
    if (!r) {
      EXPECT_EQ(r.error().kind, NotepadError::Kind::Other);
    }
  }
  // The view points into this string, so the string must outlive it; the two leading spaces give
  // the offset of 2.
  const std::string typed = "  name ";
  auto view = check_bitname_input(typed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), typed.data() + 2);  // a view into the input
}

TEST(RecoveryPhrase, Normalise) {
  struct Case {
    const char* phrase;
    const char* normal;
  } cases[] = {
      {"1. Apple, 2. Banana", "apple banana"},
      {"  ZOO\u00a0\u2003keeper\n\t-- 42 !! ", "zoo keeper"},
      {"don't stop", "don't stop"},
      {"\u00e9cole caf\u00e9s na\u00efve", "cole caf\u00e9s na\u00efve"},
      {"", ""},
      {"123 ... ???", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phrase(c.phrase), c.normal) << c.phrase;
}

TEST(RecoveryPhrase, WordCount) {
  // Builds n words parted by single spaces; 0 gives the empty text. As "w" repeated passes, this
  // check looks at the count alone, not at the words.
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " w" : "w");
    return s;
  };
  EXPECT_TRUE(check_phrase_word_count(words(12)));
  EXPECT_TRUE(check_phrase_word_count(words(24)));
  // The neighbours of both accepted counts, plus the empty phrase, which is reported as 0 words.
  for (int n : {0, 3, 11, 13, 23, 25}) {
    auto r = check_phrase_word_count(words(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().display(),
              "that recovery phrase isn't valid: it has " + std::to_string(n) + " words; recovery phrases have 12 or 24");
  }
  EXPECT_TRUE(check_phrase_word_count("  " + words(12) + "  "));  // empty pieces do not count
}

// Stands in for the node client's error in the conversions.
struct RulesNodeError {
  int code = 0;
  std::string message;
  // The fixed prefix tells the two outcomes apart: a failure passed through shows it, a rewritten
  // one does not.
  std::string display() const { return "`seed` failed: " + message; }
};

TEST(RecoveryPhrase, NodeFailures) {
  // Gives the same text twice: inside the failure and as the message the node itself reported,
  // which is the one the rules are matched against.
  auto convert = [](std::string_view m) {
    return wallet_error_from_node(NodeFailure::from(RulesNodeError{-1, std::string(m)}), m).display();
  };
  // What follows the colon and space becomes the reason; when nothing follows, a general hint
  // takes its place.
  EXPECT_EQ(convert("failed to parse mnemonic: invalid checksum"), "that recovery phrase isn't valid: invalid checksum");
  EXPECT_EQ(convert("failed to parse mnemonic"), "that recovery phrase isn't valid: check the words and their order");
  EXPECT_EQ(convert("error: failed to parse mnemonic"), "that recovery phrase isn't valid: failed to parse mnemonic");
  EXPECT_EQ(convert("failed to parse mnemonic: "), "that recovery phrase isn't valid: check the words and their order");
  // The seed already being set outranks the parse failure when one message holds both.
  EXPECT_EQ(convert("failed to parse mnemonic; seed has already been set"),
            "this wallet already has a different recovery phrase");
  EXPECT_EQ(convert("wallet does not have a seed"), "your wallet is not set up yet (it has no seed)");
  // Matching is case-sensitive: with a capital "Seed" no rule applies and the node's text is
  // passed on.
  EXPECT_EQ(convert("Seed has already been set"), "`seed` failed: Seed has already been set");

  // A failure the node did not report itself stays whole, even when its text looks like one.
  const NameError kept =
      wallet_error_from_node(NodeFailure::from(RulesNodeError{7, "does not have a seed"}), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<NameError::Node>(kept.value));
  // The original error object can be recovered by its type, so callers still reach the code and
  // not just the text.
  const auto* inner = std::get<NameError::Node>(kept.value).as<RulesNodeError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->code, 7);
  EXPECT_EQ(kept.display(), "`seed` failed: does not have a seed");
}

TEST(WalletErrors, FromNotepadError) {
  EXPECT_TRUE(std::holds_alternative<NameError::NotRegistered>(name_error_from(NotepadError::not_registered("x")).value));
  EXPECT_EQ(name_error_from(NotepadError::not_registered("x")).display(), "no BitName called `x` is registered");
  EXPECT_TRUE(std::holds_alternative<NameError::NoSeed>(name_error_from(NotepadError::no_seed()).value));
  // A kind without a wallet alternative of its own falls back to Other, which keeps the display
  // text.
  const NameError other = name_error_from(NotepadError::not_published("x", kLacksSigningKey));
  ASSERT_TRUE(std::holds_alternative<NameError::Other>(other.value));
  EXPECT_EQ(other.display(), "`x` has not published a signing key");
  EXPECT_EQ(name_error_from(NotepadError::not_text()).display(), "the decrypted message is not text");
  const NameError node = name_error_from(NotepadError::from_node(RulesNodeError{3, "boom"}));
  ASSERT_TRUE(std::holds_alternative<NameError::Node>(node.value));
  EXPECT_EQ(std::get<NameError::Node>(node.value).as<RulesNodeError>()->code, 3);
  EXPECT_EQ(node.display(), "`seed` failed: boom");

  // A NotepadError or NodeFailure carried by these wider error types shows its own text, with
  // nothing added.
  EXPECT_EQ(paymail_error_display({NotepadError::not_your_key("not yours")}), "not yours");
  EXPECT_EQ(send_error_display({NodeFailure::from(RulesNodeError{1, "x"})}), "`seed` failed: x");
}

TEST(PaidMemo, ReadAndWrite) {
  struct Case {
    std::string note;
    // None means the note is no paid memo, which differs from a memo of 0 sats.
    std::optional<std::uint64_t> amount;
  } cases[] = {
      {"paid 250 sats to reach you", 250},
      {"paid +7 sats to reach you", 7},
      {"paid 0 sats to reach you", 0},
      {"paid 007 sats to reach you", 7},
      {"paid 250 sats to reach you, thanks", 250},
      {"paid 18446744073709551615 sats to reach you", 18446744073709551615u},
      {"Paid 250 sats to reach you", std::nullopt},
      {"paid 250  sats to reach you", std::nullopt},
      {"paid -5 sats to reach you", std::nullopt},
      {"paid + sats to reach you", std::nullopt},
      {"paid ++5 sats to reach you", std::nullopt},
      {"paid 18446744073709551616 sats to reach you", std::nullopt},
      {"paid sats to reach you", std::nullopt},
      {"paid 250 sats to reach them", std::nullopt},
      {"paid 250", std::nullopt},
      {"", std::nullopt},
  };
  // The start must match exactly, with single spaces and the same case, but text after "reach you"
  // is ignored. One plus sign and leading zeros are allowed. The greatest 64-bit value,
  // 18446744073709551615, is read; one more gives none instead of wrapping round.
  for (const auto& c : cases) EXPECT_EQ(parse_paid_memo(c.note), c.amount) << c.note;
  EXPECT_EQ(paid_memo(1000), "paid 1000 sats to reach you");
  EXPECT_EQ(parse_paid_memo(paid_memo(1000)), 1000u);
}

TEST(WalletOutputs, WithdrawalAndOutpoints) {
  // Only the key's presence in a content object counts, so a null value is enough. The bare string
  // "Withdrawal" does not match, and JSON of another shape gives false, not an error.
  EXPECT_TRUE(is_withdrawal_output(rules_json(R"({"output":{"content":{"Withdrawal":null}}})")));
  EXPECT_TRUE(is_withdrawal_output(rules_json(R"({"output":{"content":{"Withdrawal":{"x":1}}}})")));
  EXPECT_FALSE(is_withdrawal_output(rules_json(R"({"output":{"content":"Withdrawal"}})")));
  EXPECT_FALSE(is_withdrawal_output(rules_json(R"({"output":{"content":{"BitcoinSats":5}}})")));
  EXPECT_FALSE(is_withdrawal_output(rules_json(R"({"output":[]})")));
  EXPECT_FALSE(is_withdrawal_output(rules_json(R"(null)")));

  EXPECT_EQ(outpoint_txid(rules_json(R"({"Regular":{"txid":"ab","vout":1}})")), "ab");
  // A deposit is given as "txid:vout", and the part before the colon is taken; without a colon the
  // whole text is the id.
  EXPECT_EQ(outpoint_txid(rules_json(R"({"Deposit":"cd:3"})")), "cd");
  EXPECT_EQ(outpoint_txid(rules_json(R"({"Deposit":"ef"})")), "ef");
  EXPECT_EQ(outpoint_txid(rules_json(R"({"Regular":{"txid":5}})")), std::nullopt);
  // A Regular entry whose txid is not text does not end the search: Deposit is still tried.
  EXPECT_EQ(outpoint_txid(rules_json(R"({"Regular":{"txid":5},"Deposit":"gh:0"})")), "gh");
  EXPECT_EQ(outpoint_txid(rules_json(R"({"Coinbase":{}})")), std::nullopt);
  EXPECT_EQ(outpoint_txid(rules_json(R"("ab")")), std::nullopt);
}

TEST(WalletOutputs, HistoryOrder) {
  struct Entry {
    std::string txid;
    std::optional<std::uint32_t> confirmations;
    // Not part of the order; it marks each entry's place in the input, so that equal entries can
    // be told apart.
    int tag;
  };
  std::vector<Entry> list = {{"b", std::nullopt, 1}, {"z", 3, 2}, {"a", 0, 3}, {"m", 1, 4},
                             {"b", 0, 5},            {"ab", 1, 6}, {"a", std::nullopt, 7}};
  // The sort must be stable: entries 3 and 7 share the txid "a" and count as 0 confirmations, so
  // neither is less, and only stability keeps 3 before 7.
  std::stable_sort(list.begin(), list.end(), wallet_entry_less<Entry>);
  std::vector<int> tags;
  for (const auto& e : list) tags.push_back(e.tag);
  // confirmations 0 (absent counts as 0): a(3), a(7), b(1), b(5); then 1: ab, m; then 3.
  EXPECT_EQ(tags, (std::vector<int>{3, 7, 1, 5, 6, 4, 2}));
}

TEST(WalletErrors, DisplayTexts) {
  EXPECT_EQ(NameError{NameError::AlreadyRegistered{"x"}}.display(), "`x` is already registered by someone");
  EXPECT_EQ(name_error_display({NameError::NotHeld{"x"}}), "`x` is not held by this wallet");
  // Fields are filled by position: first the 10 sats available, then the 25 the payment would
  // spend.
  EXPECT_EQ(send_error_display({SendError::NotEnoughFunds{10, 25}}),
            "you have 10 sats available, and that would spend 25 (the amount plus the fee)");
  EXPECT_EQ(send_error_display({SendError::NotAnAddress{}}), "that is not a BitNames address");
  EXPECT_EQ(paymail_error_display({PaymailError::WouldSend{"bob", 100, 150}}),
            "bob charges 100 sats to be written to, and that would send 150");
  EXPECT_EQ(paymail_error_display({PaymailError::MemoTooLong{5000}}),
            "that message is too long for a payment memo (5000 bytes; the limit is 4096)");
  EXPECT_EQ(paymail_error_display({PaymailError::NotHeld{"n"}}),
            "`n` is registered but nothing on-chain holds it right now");
}

}  // namespace
}  // namespace vumo::core
