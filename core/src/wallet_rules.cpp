/*
 * Holds wallet rules that work on text and JSON alone: what is accepted as a typed name or
 * recovery phrase, how failures are worded, how a payment note is written and read back, and how
 * transactions are taken apart and ordered. A phrase must pass through normalize_phrase before
 * check_phrase_word_count, which splits at plain spaces only. wallet_error_from_node and
 * name_error_from map lower-level errors to NameError, whose display gives the text to show.
 */
#include "vumo/core/wallet_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "vumo/core/text.hpp"

namespace vumo::core {

namespace {

// Gives std::visit one overload per alternative, so adding an alternative without a message does
// not compile.
template <class... F>
struct WalletVisitor : F... {
  using F::operator()...;
};

// Compares ranges directly, so the result does not depend on the locale and bytes above 0x7F are
// simply not letters.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Strips everything but ASCII letters from both ends. Working on bytes is enough: an ASCII
// letter byte never occurs inside a multi-byte character.
std::string_view strip_to_letters(std::string_view piece) {
  // Characters between the outer letters stay: "3.it's," becomes "it's". A piece without letters
  // becomes empty.
  std::size_t begin = 0;
  std::size_t end = piece.size();
  while (begin < end && !is_ascii_letter(piece[begin])) ++begin;
  while (end > begin && !is_ascii_letter(piece[end - 1])) --end;
  return piece.substr(begin, end - begin);
}

// Returns null for anything but an object, so it can be applied at each level of unchecked JSON.
const Value* child(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

// Node and Other carry a finished text that is passed on as it is; the other alternatives hold at
// most the values their sentence needs.
std::string NameError::display() const {
  return std::visit(
      WalletVisitor{
          [](const Node& e) { return e.text; },
          [](const Other& e) { return e.text; },
          [](const AlreadyRegistered& e) { return fmt::format("`{}` is already registered by someone", e.name); },
          [](const NotRegistered& e) { return fmt::format("no BitName called `{}` is registered", e.name); },
          [](const NotHeld& e) { return fmt::format("`{}` is not held by this wallet", e.name); },
          [](const NoSeed&) { return std::string("your wallet is not set up yet (it has no seed)"); },
          [](const SeedAlreadySet&) { return std::string("this wallet already has a different recovery phrase"); },
          [](const BadPhrase& e) { return fmt::format("that recovery phrase isn't valid: {}", e.detail); },
      },
      value);
}

std::string SendError::display() const {
  return std::visit(WalletVisitor{
                        [](const Other& e) { return e.text; },
                        [](const NotAnAddress&) { return std::string("that is not a BitNames address"); },
                        [](const NotEnoughFunds& e) {
                          return fmt::format(
                              "you have {} sats available, and that would spend {} (the amount plus the fee)",
                              e.available_sats, e.total_sats);
                        },
                        [](const Node& e) { return e.text; },
                    },
                    value);
}

std::string PaymailError::display() const {
  return std::visit(
      WalletVisitor{
          [](const Other& e) { return e.text; },
          [](const NotRegistered& e) { return fmt::format("no BitName called `{}` is registered", e.name); },
          [](const NotHeld& e) {
            return fmt::format("`{}` is registered but nothing on-chain holds it right now", e.name);
          },
          [](const WouldSend& e) {
            return fmt::format("{} charges {} sats to be written to, and that would send {}", e.name, e.price,
                               e.amount);
          },
          [](const MemoTooLong& e) {
            return fmt::format("that message is too long for a payment memo ({} bytes; the limit is {})", e.len,
                               kPaymailMemoLimit);
          },
          [](const Notepad& e) { return e.display(); },
          [](const Node& e) { return e.text; },
      },
      value);
}

std::string name_error_display(const NameError& error) { return error.display(); }
std::string send_error_display(const SendError& error) { return error.display(); }
std::string paymail_error_display(const PaymailError& error) { return error.display(); }

// Returns a view into the typed text, which must outlive it. White space at the ends is dropped,
// while ordinary spaces inside are allowed.
Result<std::string_view, NotepadError> check_bitname_input(std::string_view typed) {
  const std::string_view name = trim(typed);
  if (name.empty()) return Unexpected(NotepadError::other("Enter a BitName."));
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and count as
    // control characters below 0x20.
    const auto c = static_cast<unsigned char>(name[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (c < 0x20 || c == 0x7F || c1)
      return Unexpected(NotepadError::other("A BitName cannot contain control characters."));
  }
  return name;
}

// Turns pasted text into lowercase words with single spaces, so " 1. Apple 2. BANANA" becomes
// "apple banana": the pieces "1." and "2." contain no letters and vanish.
std::string normalize_phrase(std::string_view phrase) {
  std::string out;
  auto take = [&out](std::string_view piece) {
    const std::string_view word = strip_to_letters(piece);
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    for (char c : word) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  };
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < phrase.size()) {
    // Remembers where the character starts, because utf8_next moves pos past it and a white space
    // character can be up to three bytes long.
    const std::size_t here = pos;
    if (is_white_space(utf8_next(phrase, pos))) {
      take(phrase.substr(start, here - start));
      start = pos;
    }
  }
  // The last word has no white space after it to trigger the call in the loop. An empty rest adds
  // nothing.
  take(phrase.substr(start));
  return out;
}

// Looks at the number of words only, not at the words themselves or their checksum.
Result<Ok, NameError> check_phrase_word_count(std::string_view normalized) {
  std::size_t words = 0;
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    // When no space is left, find returns npos and the minimum turns it into the end of the text,
    // so the last word is counted too.
    const std::size_t space = std::min(normalized.find(' ', pos), normalized.size());
    if (space > pos) ++words;
    pos = space + 1;
  }
  if (words == 12 || words == 24) return Ok{};
  return Unexpected(NameError{NameError::BadPhrase{
      fmt::format("it has {} words; recovery phrases have 12 or 24", words)}});
}

// Recognises known causes by fragments of the reported message. If nothing was reported or no
// fragment matches, the original failure is passed on unchanged, so a reworded message loses only
// the specific error.
NameError wallet_error_from_node(NodeFailure failure, std::optional<std::string_view> reported) {
  if (!reported) return NameError{std::move(failure)};
  const std::string_view message = *reported;
  if (message.find("seed has already been set") != std::string_view::npos) return NameError{NameError::SeedAlreadySet{}};
  if (message.find("failed to parse mnemonic") != std::string_view::npos) {
    std::string detail;
    // Takes what follows the first ": ", so "failed to parse mnemonic: invalid checksum" gives
    // "invalid checksum".
    if (const std::size_t colon = message.find(": "); colon != std::string_view::npos)
      detail = std::string(message.substr(colon + 2));
    if (detail.empty()) detail = "check the words and their order";
    return NameError{NameError::BadPhrase{std::move(detail)}};
  }
  if (message.find("does not have a seed") != std::string_view::npos) return NameError{NameError::NoSeed{}};
  return NameError{std::move(failure)};
}

// Keeps the kinds that have a counterpart and turns the rest into plain text.
NameError name_error_from(NotepadError error) {
  switch (error.kind) {
    case NotepadError::Kind::Node: return {NodeFailure::from_notepad(std::move(error))};
    case NotepadError::Kind::NotRegistered: return {NameError::NotRegistered{std::move(error.text)}};
    case NotepadError::Kind::NoSeed: return {NameError::NoSeed{}};
    default: return {NameError::Other{error.display()}};
  }
}

// parse_paid_memo reads this exact wording back, so both must change together, and notes already
// sent would then no longer be recognised.
std::string paid_memo(std::uint64_t amount) { return fmt::format("paid {} sats to reach you", amount); }

// Reads "paid 2500 sats to reach you" as 2500. Text after the fixed wording is ignored, so a
// longer note still counts.
std::optional<std::uint64_t> parse_paid_memo(std::string_view note) {
  constexpr std::string_view kHead = "paid ";
  constexpr std::string_view kTail = "sats to reach you";
  if (!note.starts_with(kHead)) return std::nullopt;
  const std::string_view rest = note.substr(kHead.size());
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!rest.substr(space + 1).starts_with(kTail)) return std::nullopt;
  std::string_view number = rest.substr(0, space);
  // One leading plus is accepted, but a plus alone leaves no digits and is refused.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product itself could wrap. At 1844674407370955161 a next
    // digit of 5 just reaches the 64-bit maximum, and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the presence of the "Withdrawal" key under output and content counts; its value is not
// examined.
bool is_withdrawal_output(const Value& output) {
  const Value* inner = child(output, "output");
  const Value* content = inner ? child(*inner, "content") : nullptr;
  return content && child(*content, "Withdrawal") != nullptr;
}

// A "Regular" outpoint holds the id as a member, a "Deposit" as the text before a colon. Without a
// colon the whole text is returned. Other shapes give no id.
std::optional<std::string> outpoint_txid(const Value& outpoint) {
  if (const Value* regular = child(outpoint, "Regular"))
    if (const Value* txid = child(*regular, "txid"); txid && txid->is_string())
      return txid->get_ref<const std::string&>();
  if (const Value* deposit = child(outpoint, "Deposit"); deposit && deposit->is_string()) {
    const std::string& text = deposit->get_ref<const std::string&>();
    return text.substr(0, text.find(':'));
  }
  return std::nullopt;
}

// Sorts the fewest confirmations first, with a missing count treated as 0. The id breaks ties, so
// entries with equal counts keep a fixed order between runs.
bool wallet_order_less(std::optional<std::uint32_t> a_confirmations, std::string_view a_txid,
                       std::optional<std::uint32_t> b_confirmations, std::string_view b_txid) {
  return std::tuple(a_confirmations.value_or(0), a_txid) < std::tuple(b_confirmations.value_or(0), b_txid);
}

}  // namespace vumo::core
