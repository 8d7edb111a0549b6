/*
 * Encrypts and decrypts conversation messages with a double ratchet, giving each message its own
 * key. The starting side calls session_start with the peer's prekey and can send at once; the
 * other side calls session_accept with the first header and can send only after its first
 * ratchet_decrypt. A new ratchet key from the peer mixes fresh X25519 output into the root and
 * replaces both chains, while seeds of messages that have not arrived wait in session.skipped.
 * ratchet_encrypt and ratchet_decrypt change the session in place; the copy variants hand back a
 * changed copy.
 */
#include "vumo/core/ratchet.hpp"

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/kdf.hpp"
#include "vumo/core/text.hpp"
#include "vumo/core/x25519.hpp"

namespace vumo::core {

namespace {
// Each info string keeps one derivation's output apart from the others. Both ends must use
// identical strings, or they derive different keys.
constexpr std::string_view kSessionInfo = "vumo session v1";
constexpr std::string_view kRootInfo = "vumo ratchet root v1";
constexpr std::string_view kMessageKeyInfo = "vumo message key v1";
constexpr std::string_view kLabelPrefix = "vumo conversation v1";
const Key32 kZeroSalt{};

// Wipes a secret value when it goes out of scope, whatever path the call takes.
template <class T>
struct Wipe {
  // A reference, so the guard must be declared after the value it wipes; it is then destroyed
  // first, while the value still exists.
  T& value;
  ~Wipe() { secure_zero(value); }
};

struct ChainOutput {
  Key32 seed;
  Key32 next;
};

// Hashing two different bytes under the same chain key gives independent outputs, so a seed kept
// for a late message does not reveal the next chain key.
ChainOutput chain_step(const Key32& chain_key) {
  static const std::uint8_t kSeedByte = 0x01, kNextByte = 0x02;
  return {hmac_sha256(chain_key, ByteView(&kSeedByte, 1)), hmac_sha256(chain_key, ByteView(&kNextByte, 1))};
}

// HKDF with lengths that never fail (32, 56, 64 bytes).
Bytes derive(ByteView salt, ByteView input, std::string_view info, std::size_t length) {
  auto out = hkdf_sha256(salt, input, as_bytes(info), length);
  if (!out) std::abort();  // only a broken OpenSSL installation fails these fixed lengths
  return std::move(*out);
}

struct RootOutput {
  Key32 root;
  Key32 chain;
};

// The old root is the salt and the exchange result the input. The first 32 bytes become the new
// root and the last 32 the chain key; both sides must split them the same way.
RootOutput root_step(const Key32& root, const Key32& shared) {
  Bytes okm = derive(root, shared, kRootInfo, 64);
  RootOutput out{};
  std::copy(okm.begin(), okm.begin() + 32, out.root.begin());
  std::copy(okm.begin() + 32, okm.end(), out.chain.begin());
  secure_zero(okm);
  return out;
}

struct RatchetMessageKey {
  AeadKey key{};
  AeadNonce nonce{};
  ~RatchetMessageKey() {
    secure_zero(key);
    secure_zero(nonce);
  }
};

// Fills the caller's object, whose destructor wipes it, so no second copy of the key is left
// behind. The 56 bytes are a 32-byte key and a 24-byte nonce. Since both follow from the seed, a
// seed must encrypt one message only.
void message_key(const Key32& seed, RatchetMessageKey& out) {
  Bytes okm = derive(kZeroSalt, seed, kMessageKeyInfo, 56);
  std::copy(okm.begin(), okm.begin() + 32, out.key.begin());
  std::copy(okm.begin() + 32, okm.end(), out.nonce.begin());
  secure_zero(okm);
}

// A wrong key and altered data give the same error, because authentication fails alike for both.
RatchetResult<Bytes> open_with_seed(const Key32& seed, ByteView ciphertext, ByteView aad) {
  RatchetMessageKey mk;
  message_key(seed, mk);
  auto plain = aead_open(mk.key, mk.nonce, ciphertext, aad);
  if (!plain) return Unexpected(RatchetError::undecryptable());
  return std::move(*plain);
}

// Writes the highest byte first, so 258 becomes 00 00 01 02.
void put_u32_be(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

std::string RatchetError::display() const {
  switch (kind) {
    case Kind::NotAKey: return "that is not an X25519 public key";
    case Kind::NoSession: return fmt::format("this message can't be opened: there is no session with {}", peer);
    case Kind::Undecryptable: return "the message could not be decrypted (wrong key, or it was altered)";
    case Kind::TooFarAhead: return fmt::format("that message is too far ahead of the conversation ({} skipped)", skipped);
    case Kind::AlreadyRead: return "this message was already read";
  }
  return {};
}

KeyPair keypair_from_secret(const Key32& secret) { return {x25519_public(secret), secret}; }

KeyPair keypair_generate() {
  Key32 secret = random_array<32>();
  KeyPair pair = keypair_from_secret(secret);
  secure_zero(secret);
  return pair;
}

// Does two exchanges against the same prekey. The first gives the session key, which
// session_accept derives again from the ephemeral key in the header; the second performs the first
// ratchet step. The secrets are parameters, so the result is fully determined by the input, and
// wiping them is left to the caller.
RatchetResult<Session> session_start_with(const Key32& peer_prekey, const Key32& ephemeral_secret,
                                          const Key32& ratchet_secret) {
  auto first = x25519(ephemeral_secret, peer_prekey);
  if (!first) return Unexpected(RatchetError::not_a_key());
  Wipe wipe_first{*first};
  auto second = x25519(ratchet_secret, peer_prekey);
  if (!second) return Unexpected(RatchetError::not_a_key());
  Wipe wipe_second{*second};

  Bytes sk = derive(kZeroSalt, *first, kSessionInfo, 32);
  Wipe wipe_sk{sk};
  // Same computation as root_step with the session key as root. The accepting side reaches the
  // same root and chain in its first ratchet_decrypt.
  Bytes okm = derive(sk, *second, kRootInfo, 64);
  Wipe wipe_okm{okm};

  Session s;
  std::copy(okm.begin(), okm.begin() + 32, s.root.begin());
  Key32 chain{};
  std::copy(okm.begin() + 32, okm.end(), chain.begin());
  s.sending_chain = chain;
  secure_zero(chain);
  s.sending = keypair_from_secret(ratchet_secret);
  // There is no receiving chain yet. The peer's first reply carries a different ratchet key, and
  // that starts the chain.
  s.receiving = peer_prekey;
  // This and the ephemeral key go out in each header until a reply has been opened, since until
  // then the peer may still need them to accept the session.
  s.started_against = peer_prekey;
  s.ephemeral = x25519_public(ephemeral_secret);
  return s;
}

RatchetResult<Session> session_start(const Key32& peer_prekey) {
  Key32 e = random_array<32>();
  Key32 r = random_array<32>();
  auto s = session_start_with(peer_prekey, e, r);
  secure_zero(e);
  secure_zero(r);
  return s;
}

// Sets up the root but no chain, so ratchet_decrypt must run with the same header before anything
// can be sent. The caller has to pick the right prekey pair; header.prekey is not looked at here.
RatchetResult<Session> session_accept(const KeyPair& own_prekey, const RatchetHeader& header) {
  if (!header.ephemeral) return Unexpected(RatchetError::undecryptable());
  auto shared = x25519(own_prekey.secret_key, *header.ephemeral);
  if (!shared) return Unexpected(RatchetError::undecryptable());
  Wipe wipe_shared{*shared};
  Bytes sk = derive(kZeroSalt, *shared, kSessionInfo, 32);
  Session s;
  std::copy(sk.begin(), sk.end(), s.root.begin());
  secure_zero(sk);
  // The prekey stands in as the first ratchet key, because the starting side did its second
  // exchange against it.
  s.sending = own_prekey;
  return s;
}

// Binds the label and the header fields to the ciphertext, so a change to any of them makes
// opening fail. Both ends must build the same bytes in the same order.
Bytes ratchet_aad(const RatchetHeader& header, ByteView label) {
  Bytes aad(label.begin(), label.end());
  aad.insert(aad.end(), header.ratchet.begin(), header.ratchet.end());
  put_u32_be(aad, header.pn);
  put_u32_be(aad, header.n);
  if (header.ephemeral) aad.insert(aad.end(), header.ephemeral->begin(), header.ephemeral->end());
  if (header.prekey) aad.insert(aad.end(), header.prekey->begin(), header.prekey->end());
  return aad;
}

// The order of the names gives the direction, so a message from a to b does not open under the
// label for b to a. The receiver must also put the sender first.
std::string conversation_label(std::string_view sender, std::string_view recipient) {
  return fmt::format("{}\n{}\n{}", kLabelPrefix, sender, recipient);
}

RatchetResult<RatchetSealed> ratchet_encrypt(Session& session, ByteView plaintext, ByteView label) {
  if (!session.sending_chain) return Unexpected(RatchetError::undecryptable());
  ChainOutput step = chain_step(*session.sending_chain);
  Wipe wipe_seed{step.seed};
  // The chain moves on before sealing, so even a failed seal uses up its seed and no key and nonce
  // pair serves twice.
  session.sending_chain = step.next;
  secure_zero(step.next);

  RatchetSealed out;
  out.header.ratchet = session.sending.public_key;
  // Tells the receiver how long the previous sending chain was, so it can store the seeds it has
  // not used from it. Message numbers start at 0 in each chain.
  out.header.pn = session.previous;
  out.header.n = session.sent;
  out.header.ephemeral = session.ephemeral;
  out.header.prekey = session.started_against;
  session.sent += 1;

  RatchetMessageKey mk;
  message_key(step.seed, mk);
  auto sealed = aead_seal(mk.key, mk.nonce, plaintext, ratchet_aad(out.header, label));
  if (!sealed) return Unexpected(RatchetError::undecryptable());
  out.ciphertext = std::move(*sealed);
  return out;
}

// Moves the receiving chain forward to the given number and stores the seed of each message
// passed. With received at 3 and until at 5, the seeds of 3 and 4 are stored and received becomes
// 5. Without a receiving chain there is nothing to skip.
RatchetResult<Ok> skip_message_keys(Session& session, std::uint32_t until) {
  if (!session.receiving_chain) return Ok{};
  // Has to come before the subtraction, which is unsigned and would wrap around.
  if (until < session.received) return Unexpected(RatchetError::already_read());
  // Tested before the loop, so a header with a huge number costs no hashing and leaves the session
  // unchanged.
  if (until - session.received > kMaxSkip) return Unexpected(RatchetError::too_far_ahead(until - session.received));
  Key32 chain = *session.receiving_chain;
  Wipe wipe_chain{chain};
  while (session.received < until) {
    ChainOutput step = chain_step(chain);
    // A chain always belongs to a known peer ratchet key; without one a seed could never be found.
    if (session.receiving) session.skipped.insert_or_assign(SkippedKey{*session.receiving, session.received}, step.seed);
    chain = step.next;
    secure_zero(step.seed);
    secure_zero(step.next);
    session.received += 1;
  }
  // The trim below removes entries from the front of the container's order; a message whose seed
  // is dropped can no longer be opened.
  session.receiving_chain = chain;
  while (session.skipped.size() > kMaxSkipped) session.skipped.erase(session.skipped.begin());
  return Ok{};
}

RatchetResult<Bytes> ratchet_decrypt(Session& session, const RatchetHeader& header, ByteView ciphertext,
                                     ByteView label) {
  const Bytes aad = ratchet_aad(header, label);

  // Stored seeds come first: a late message may carry an older ratchet key, which would otherwise
  // be taken for a new one and start a ratchet step.
  if (auto it = session.skipped.find(SkippedKey{header.ratchet, header.n}); it != session.skipped.end()) {
    Key32 seed = it->second;
    Wipe wipe_seed{seed};
    // A stored seed serves one attempt, so a repeat of the message does not find it again.
    session.skipped.erase(it);
    return open_with_seed(seed, ciphertext, aad);
  }

  if (!session.receiving || *session.receiving != header.ratchet) {
    // Must run while session.receiving still holds the old key, because the remaining seeds of the
    // old chain are stored under it.
    VUMO_TRY(skip_message_keys(session, header.pn));
    session.previous = session.sent;
    session.sent = 0;
    session.received = 0;
    session.receiving = header.ratchet;
    auto shared = x25519(session.sending.secret_key, header.ratchet);
    if (!shared) return Unexpected(RatchetError::undecryptable());
    Wipe wipe_shared{*shared};
    // This step uses the current secret and matches the step the peer made for sending. The second
    // one, with a fresh key pair, prepares the reply; the order matters because each step takes
    // the root left by the one before.
    RootOutput down = root_step(session.root, *shared);
    session.root = down.root;
    session.receiving_chain = down.chain;
    secure_zero(down.chain);

    session.sending = keypair_generate();
    auto shared2 = x25519(session.sending.secret_key, header.ratchet);
    if (!shared2) return Unexpected(RatchetError::undecryptable());
    Wipe wipe_shared2{*shared2};
    RootOutput up = root_step(session.root, *shared2);
    session.root = up.root;
    session.sending_chain = up.chain;
    secure_zero(up.chain);
  }

  // Afterwards received equals header.n, so the next chain step yields this message's seed. A
  // number already passed is reported as read.
  VUMO_TRY(skip_message_keys(session, header.n));
  if (!session.receiving_chain) return Unexpected(RatchetError::undecryptable());
  ChainOutput step = chain_step(*session.receiving_chain);
  Wipe wipe_seed{step.seed};
  session.receiving_chain = step.next;
  secure_zero(step.next);
  session.received += 1;

  VUMO_TRY_ASSIGN(Bytes plain, open_with_seed(step.seed, ciphertext, aad));
  // An opened message on the current chain shows that the peer has the session, so later headers
  // can leave these out.
  session.ephemeral.reset();
  session.started_against.reset();
  return plain;
}

RatchetResult<RatchetSent> ratchet_encrypt_copy(const Session& session, ByteView plaintext, ByteView label) {
  // All changes go to this copy, so a failure leaves the caller's session as it was. On success
  // the caller must keep the returned session, or the next message would reuse the same key.
  RatchetSent out{session, {}, {}};
  VUMO_TRY_ASSIGN(RatchetSealed sealed, ratchet_encrypt(out.session, plaintext, label));
  out.header = sealed.header;
  out.ciphertext = std::move(sealed.ciphertext);
  return out;
}

RatchetResult<RatchetOpened> ratchet_decrypt_copy(const Session& session, const RatchetHeader& header,
                                                  ByteView ciphertext, ByteView label) {
  RatchetOpened out{session, {}};
  VUMO_TRY_ASSIGN(out.plaintext, ratchet_decrypt(out.session, header, ciphertext, label));
  return out;
}

std::string hex32(const Key32& bytes) { return hex_encode(bytes); }

RatchetResult<Key32> parse_x25519_public_hex(std::string_view text) {
  const auto bytes = hex_decode(trim(text));
  // Checks the encoding and length only, not whether the key works in an exchange.
  if (!bytes || bytes->size() != 32) return Unexpected(RatchetError::not_a_key());
  Key32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

}  // namespace vumo::core
