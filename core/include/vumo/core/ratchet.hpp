#pragma once
// Double-ratchet sessions over X25519 for chat between two BitNames.
//
// Every message gets a fresh key from a hash chain; every change of speaker mixes in a new
// Diffie-Hellman exchange. A session starts from the peer's published prekey, with no
// message exchanged first.
//
// The in-place calls change the session they are given, also when they fail. Callers that
// keep sessions in a store use the *_copy calls: they work on a copy and hand it back only on
// success, so that a message that fails to open leaves the stored session as it was, and a
// sender can store the advanced session before any ciphertext leaves (nonces are derived, so
// sending twice from one stored state would reuse a nonce).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/chat_keys.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

struct RatchetError {
  enum class Kind { NotAKey, NoSession, Undecryptable, TooFarAhead, AlreadyRead };
  Kind kind = Kind::Undecryptable;
  std::string peer;           // NoSession
  std::uint32_t skipped = 0;  // TooFarAhead

  static RatchetError not_a_key() { return {Kind::NotAKey, {}, 0}; }
  static RatchetError no_session(std::string peer) { return {Kind::NoSession, std::move(peer), 0}; }
  static RatchetError undecryptable() { return {Kind::Undecryptable, {}, 0}; }
  static RatchetError too_far_ahead(std::uint32_t n) { return {Kind::TooFarAhead, {}, n}; }
  static RatchetError already_read() { return {Kind::AlreadyRead, {}, 0}; }

  std::string display() const;
  bool operator==(const RatchetError&) const = default;
};
inline std::string ratchet_error_display(const RatchetError& e) { return e.display(); }

template <class T>
using RatchetResult = Result<T, RatchetError>;

// What travels beside each ciphertext (the Ratchet, PN, N, Ephemeral and Prekey headers).
struct RatchetHeader {
  Key32 ratchet{};
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
  std::optional<Key32> ephemeral;
  std::optional<Key32> prekey;
  bool operator==(const RatchetHeader&) const = default;
};

struct RatchetSealed {
  RatchetHeader header;
  Bytes ciphertext;
};

inline constexpr std::uint32_t kMaxSkip = 1000;
inline constexpr std::size_t kMaxSkipped = 2000;

KeyPair keypair_generate();
// The pair of a given secret (the secret as drawn; clamping happens inside X25519).
KeyPair keypair_from_secret(const Key32& secret);

// The writing side, toward the peer's prekey. A prekey of low order is refused with NotAKey.
RatchetResult<Session> session_start(const Key32& peer_prekey);
// The same with the ephemeral and first ratchet secrets given instead of drawn.
RatchetResult<Session> session_start_with(const Key32& peer_prekey, const Key32& ephemeral_secret,
                                          const Key32& ratchet_secret);
// The reading side, from its own prekey named by a first message's header.
RatchetResult<Session> session_accept(const KeyPair& own_prekey, const RatchetHeader& header);

RatchetResult<RatchetSealed> ratchet_encrypt(Session& session, ByteView plaintext, ByteView label);
RatchetResult<Bytes> ratchet_decrypt(Session& session, const RatchetHeader& header, ByteView ciphertext,
                                     ByteView label);
RatchetResult<Ok> skip_message_keys(Session& session, std::uint32_t until);

// Copy-then-commit forms: `session` is the advanced copy, to be stored by the caller.
struct RatchetSent {
  Session session;
  RatchetHeader header;
  Bytes ciphertext;
};
struct RatchetOpened {
  Session session;
  Bytes plaintext;
};
RatchetResult<RatchetSent> ratchet_encrypt_copy(const Session& session, ByteView plaintext, ByteView label);
RatchetResult<RatchetOpened> ratchet_decrypt_copy(const Session& session, const RatchetHeader& header,
                                                  ByteView ciphertext, ByteView label);

Bytes ratchet_aad(const RatchetHeader& header, ByteView label);
// "vumo conversation v1" LF sender LF recipient.
std::string conversation_label(std::string_view sender, std::string_view recipient);

std::string hex32(const Key32& bytes);
// 64 hex digits of either case after trimming white space at both ends.
RatchetResult<Key32> parse_x25519_public_hex(std::string_view text);

}  // namespace vumo::core
