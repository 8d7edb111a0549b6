#pragma once
// Chat messages between BitNames: sealing a text for a peer (the ratchet session when the peer
// publishes a prekey, the node's encryption otherwise), opening what arrives, filing it into
// the history, and the checks that decide whether the user may write to a name.

#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::app {

inline constexpr std::string_view kChatTarget = "vumo_lib::commands::chat";
inline constexpr std::string_view kKeyNotHeldText = "This message was sealed to a key this wallet doesn't hold.";
// The note of a message that started a session while one that had opened the sender's messages
// was stored: a new installation of theirs, or a replay of something they once signed.
inline constexpr std::string_view kNewSessionNote =
    "{}'s messages now come from a new session; if they did not set up Vumo again, someone may be replaying a "
    "message they signed";
// What is filed for a sealed message of a peer whose sessions were reset here, which none of
// ours opens and which starts no new one.
inline constexpr std::string_view kAfterResetText =
    "A message from {} could not be opened: the session with them was reset here. Write to them, so that what "
    "they send after your message starts a new session and can be read.";
inline constexpr std::string_view kAfterResetReason = "it could not be opened after the session was reset";

struct SealedText {
  std::string armored;  // one SEALED MESSAGE or ENCRYPTED MESSAGE block
  bool sealed = false;  // true for the ratchet session
  bool operator==(const SealedText&) const = default;
};

// `to` is used exactly as given. The advanced session is stored before the block is handed
// back; a store that cannot be written fails the call ("internal").
Result<SealedText, CommandError> seal_for_peer(AppState& state, const rpc::RpcClientRef& client, std::string_view from,
                                               std::string_view to, std::string_view text);

// The opened text, the name it is attributed to and the own name it was addressed to. A session
// is stored only for a message verified as the envelope's `from`; every failure leaves the
// stored session as it was.
Result<core::Opened, std::string> open_incoming_message(AppState& state, const rpc::RpcClientRef& client,
                                                        const Envelope& envelope, std::string_view source);

// One envelope into the history: `sender` is the sender's name once the message reached the
// history (also when the history already held it); nothing when it was dropped. `retry` tells
// that it failed for a passing reason (the node not answering, chat-keys.vault not opening, the
// state locked), so that a copy kept elsewhere is worth trying again; `stopped` that the lock
// or a store failure was met, so nothing more should be taken in now. Never fails: failures end
// in a log line or in the message's note. The advanced session is stored only once the message
// is filed (or dropped on purpose).
struct Received {
  std::optional<std::string> sender{};
  bool retry = false;
  bool stopped = false;
};
Received receive_envelopes(AppState& state, const Envelope& envelope, std::string_view source);

// Before anything is sealed: "blocked" for a name the user blocked (trimmed comparison).
Result<Ok, CommandError> refuse_blocked(AppState& state, std::string_view name);
// "payment_required" when the name charges strangers and the user is one to it; a price that
// cannot be learned asks for nothing.
Result<Ok, CommandError> require_payment(AppState& state, rpc::RpcClient& client, std::string_view name);
// Not a stranger: an exact saved contact, an allowed name (either mode, not used up), or a
// conversation holding a message from the user.
bool is_stranger(AppState& state, std::string_view name);

}  // namespace vumo::app
