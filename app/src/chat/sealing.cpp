// Sealing a chat text for a peer: the ratchet session toward the peer's published prekey, or the
// node's encryption for the peer's on-chain key when no usable prekey is published.

#include <string>

#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app {

namespace {

// Turns a chat text into an armored block for one peer. The peer's prekey is resolved first and
// picks the path: without a usable one, the node encrypts to the peer's on-chain key; with one,
// the text goes through a ratchet session, stored or newly started. Both paths sign the text as
// the sending name before encrypting, and the flag in the result is true for the ratchet and false
// for the node. On the ratchet path the peer's lock is held from reading the session until its
// advanced state is stored.
CommandError ratchet_failure(const core::RatchetError& e) {
  return command_error_new(CommandErrorKind::InvalidInput, e.display());
}

// The peer's published prekey, when its profile resolves and the key is one.
std::optional<core::Key32> published_prekey(AppState& state, const rpc::RpcClientRef& client, std::string_view to) {
  RpcProfileResolver resolver(client, state.profile_settings());
  auto chat = core::resolve_chat_profile(to, resolver);
  // A profile that does not resolve, a missing prekey and one that does not parse all end as
  // nullopt, which sends the text through the node.
  if (!chat || !chat->prekey) return std::nullopt;
  auto key = core::parse_x25519_public_hex(*chat->prekey);
  if (!key) return std::nullopt;
  return *key;
}

Result<SealedText, CommandError> encrypt_through_node(rpc::RpcClient& client, std::string_view from,
                                                      std::string_view to, std::string_view text) {
  if (core::trim(text).empty())
    return Unexpected(command_error_new(CommandErrorKind::InvalidInput, "There is nothing to encrypt."));
  auto found = lookup_bitname(client, to);
  if (!found) return Unexpected(command_error_from_core(std::move(found).error()));
  if (!found->data.data.encryption_pubkey)
    return Unexpected(command_error_from_core(core::NotepadError::not_published(to, core::kLacksEncryptionKey)));
  const std::string key = *found->data.data.encryption_pubkey;
  // The whole signed note is encrypted, not the bare text, so the signature travels inside the
  // ciphertext.
  auto signed_note = sign_text(client, from, text);
  if (!signed_note) return Unexpected(command_error_from_core(std::move(signed_note).error()));
  auto ciphertext = rpc::encrypt_msg(client, key, signed_note->armored);
  if (!ciphertext) return Unexpected(command_error_from_rpc(std::move(ciphertext).error()));
  core::EncryptedBlock block{std::string(to), key, std::move(*ciphertext)};
  return SealedText{core::armor_encrypted_message(block), false};
}

}  // namespace

Result<SealedText, CommandError> seal_for_peer(AppState& state, const rpc::RpcClientRef& client, std::string_view from,
                                               std::string_view to, std::string_view text) {
  // The resolution runs before any lock: it may wait on the network.
  const std::optional<core::Key32> prekey = published_prekey(state, client, to);
  if (!prekey) return encrypt_through_node(*client, from, to, text);

  // Held to the end: two sends to one peer starting from the same session state would use the same
  // message key twice. Receiving takes this lock too.
  PeerSessionGuard peer = state.peer_session_lock(to);
  core::Session session;
  {
    core::ChatKeys keys = state.chat_keys();
    // A stored session wins over the prekey just resolved, which only starts a session when there
    // is none.
    if (auto it = keys.sessions.find(std::string(to)); it != keys.sessions.end()) {
      session = std::move(it->second);
    } else {
      auto started = core::session_start(*prekey);
      if (!started) return Unexpected(ratchet_failure(started.error()));
      session = std::move(*started);
    }
  }
  auto signed_note = sign_text(*client, from, text);
  if (!signed_note) return Unexpected(command_error_from_core(std::move(signed_note).error()));
  const std::string label = core::conversation_label(from, to);
  auto sent = core::ratchet_encrypt_copy(session, core::as_bytes(signed_note->armored), core::as_bytes(label));
  if (!sent) return Unexpected(ratchet_failure(sent.error()));

  core::SealedBlock block;
  block.to = std::string(to);
  block.ratchet = core::hex32(sent->header.ratchet);
  block.pn = sent->header.pn;
  block.n = sent->header.n;
  // Present only when the header carries them; the receiver finds its own key pair by the prekey
  // and starts its session from this header.
  if (sent->header.ephemeral) block.ephemeral = core::hex32(*sent->header.ephemeral);
  if (sent->header.prekey) block.prekey = core::hex32(*sent->header.prekey);
  block.ciphertext = core::base64_encode(sent->ciphertext);

  // Stored before the block leaves: a session used again from an older state repeats nonces.
  auto stored = state.update_chat_keys(
      [&](core::ChatKeys& keys) { keys.sessions.insert_or_assign(std::string(to), std::move(sent->session)); });
  // If the advanced session cannot be stored, the finished block is dropped and the caller gets
  // the error.
  if (!stored) return Unexpected(command_error_from_vault(stored.error()));
  return SealedText{core::armor_sealed_message(block), true};
}

}  // namespace vumo::app
