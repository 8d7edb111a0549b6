#pragma once
// Rules the name, wallet, PayMail and recovery-phrase commands share: typed BitNames, the
// errors of this area, recovery phrases, the paid-message note, the node's wallet outputs and
// outpoints, and the order of the wallet history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vumo/core/json.hpp"
#include "vumo/core/node_failure.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

inline constexpr std::uint64_t kPaymailMemoLimit = 4096;

struct NameError {
  using Node = NodeFailure;
  struct Other { std::string text; };
  struct AlreadyRegistered { std::string name; };
  struct NotRegistered { std::string name; };
  struct NotHeld { std::string name; };
  struct NoSeed {};
  struct SeedAlreadySet {};
  struct BadPhrase { std::string detail; };
  std::variant<Node, Other, AlreadyRegistered, NotRegistered, NotHeld, NoSeed, SeedAlreadySet, BadPhrase> value;
  std::string display() const;
};

struct SendError {
  using Node = NodeFailure;
  struct Other { std::string text; };
  struct NotAnAddress {};
  struct NotEnoughFunds {
    std::uint64_t available_sats = 0;
    std::uint64_t total_sats = 0;
  };
  std::variant<Other, NotAnAddress, NotEnoughFunds, Node> value;
  std::string display() const;
};

struct PaymailError {
  using Node = NodeFailure;
  using Notepad = NotepadError;
  struct Other { std::string text; };
  struct NotRegistered { std::string name; };
  struct NotHeld { std::string name; };
  struct WouldSend {
    std::string name;
    std::uint64_t price = 0;
    std::uint64_t amount = 0;
  };
  struct MemoTooLong { std::uint64_t len = 0; };
  std::variant<Other, NotRegistered, NotHeld, WouldSend, MemoTooLong, Notepad, Node> value;
  std::string display() const;
};

std::string name_error_display(const NameError& error);
std::string send_error_display(const SendError& error);
std::string paymail_error_display(const PaymailError& error);

// The typed text trimmed of white space: not empty and free of control characters; else the
// plain-message variant Other.
Result<std::string_view, NotepadError> check_bitname_input(std::string_view typed);

// Words split at white space, stripped of non-letters at their ends, ASCII lower-cased,
// joined by single spaces.
std::string normalize_phrase(std::string_view phrase);
// 12 or 24 words, else BadPhrase naming the count.
Result<Ok, NameError> check_phrase_word_count(std::string_view normalized);

// A seed operation's node failure. `reported` is the message of the node's own JSON-RPC error
// (nothing for transport failures): a phrase already set, a phrase the node cannot parse and
// a wallet without a seed become their own variants; anything else stays Node.
NameError wallet_error_from_node(NodeFailure failure, std::optional<std::string_view> reported);

// Node, NotRegistered and NoSeed carry over; every other variant becomes Other with its text.
NameError name_error_from(NotepadError error);

// "paid {} sats to reach you", and the amount read back from such a note.
std::string paid_memo(std::uint64_t amount);
std::optional<std::uint64_t> parse_paid_memo(std::string_view note);

// True when `output`.`content`.`Withdrawal` exists, whatever its value.
bool is_withdrawal_output(const Value& output);
// `Regular`.`txid`, else `Deposit` up to its first ":".
std::optional<std::string> outpoint_txid(const Value& outpoint);

// Fewest confirmations first (absent counts as 0), then txid in byte order.
bool wallet_order_less(std::optional<std::uint32_t> a_confirmations, std::string_view a_txid,
                       std::optional<std::uint32_t> b_confirmations, std::string_view b_txid);

// Any wallet history entry with `txid` and `confirmations`; sort with std::stable_sort.
template <class Entry>
bool wallet_entry_less(const Entry& a, const Entry& b) {
  return wallet_order_less(a.confirmations, a.txid, b.confirmations, b.txid);
}

}  // namespace vumo::core
