#pragma once
// A peer's sessions in the chat key store: the one messages to the peer are sealed on, the
// earlier ones kept beside it so that none of the peer's messages is stranded, the mark a reset
// leaves, and the ENCRYPTED blocks already filed from the peer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/chat_keys.hpp"

namespace vumo::core {

// Sessions kept beside the one sealed on; the least recently used goes first.
inline constexpr std::size_t kKeptSessions = 4;
// Ephemeral keys of first messages remembered against copies.
inline constexpr std::size_t kPeerStartsKept = 8;
// Digests of ENCRYPTED blocks remembered per peer.
inline constexpr std::size_t kEncryptedFiledKept = 4096;

// The peer's sessions in the order a message is tried on them: the one sealed on, then the kept
// ones, most recently used first.
std::vector<Session> peer_sessions(const ChatKeys& keys, const std::string& peer);

// The order after a message of the peer opened on `opened`: it goes first, the session it came
// from (at `from_index` of `order`; none for a session the message started) is taken out. A
// started session remembers its first message's ephemeral key and those the others remember.
std::vector<Session> settle_on(std::vector<Session> order, std::optional<std::size_t> from_index, Session opened,
                               std::optional<Key32> started_from);

// Writes `order` back for the peer (the first is sealed on, at most kKeptSessions are kept) and
// ends a reset of the peer: one of its messages opened again.
void store_peer_sessions(ChatKeys& keys, const std::string& peer, std::vector<Session> order);

// Removes every session of the peer and marks the reset; whether there was one.
bool remove_peer_sessions(ChatKeys& keys, const std::string& peer);
bool peer_was_reset(const ChatKeys& keys, const std::string& peer);

// Whether any of `order` was started from a first message with this ephemeral key.
bool started_from(const std::vector<Session>& order, const Key32& ephemeral);
// Whether any of `order` has opened a message of the peer (a session accepted from a first
// message, or one of ours the peer answered).
bool has_opened_any(const std::vector<Session>& order);

// A short digest of an ENCRYPTED block's ciphertext: the same ciphertext is the same message,
// whatever headers or white space surround it.
std::string encrypted_digest(std::string_view armored);
bool encrypted_was_filed(const ChatKeys& keys, const std::string& peer, const std::string& digest);
void remember_encrypted_filed(ChatKeys& keys, const std::string& peer, std::string digest);

}  // namespace vumo::core
