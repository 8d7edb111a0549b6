// Incoming chat messages: opening a block (the ratchet session for SEALED, the node for the
// rest), then filing it into the history after the checks for blocked names and strangers.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/wallet/wallet_ops.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/log.hpp"
#include "vumo/core/peer_sessions.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/rpc/error.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {

namespace {

// Only the node's refusals that speak about the message itself are final: the key is not this
// wallet's, or the block does not decrypt. Anything else (no answer, an error status, an error
// object about itself, a wallet without its seed yet) says nothing about the message, which may
// open on the next try.
bool passing_node_failure(const core::NotepadError& e) {
  if (e.kind == core::NotepadError::Kind::NoSeed) return true;
  if (e.kind != core::NotepadError::Kind::Node) return false;
  const auto* rpc = e.node_as<rpc::RpcError>();
  if (!rpc || rpc->kind != rpc::RpcError::Kind::Rpc) return true;
  return !rpc::is_not_found_error(*rpc) && !rpc::is_undecryptable_error(*rpc);
}

class ClientVerifier final : public core::TextVerifier {
 public:
  ClientVerifier(rpc::RpcClient& client, bool& passing) : client_(client), passing_(passing) {}
  Result<core::SignatureCheck, core::NotepadError> verify_text(std::string_view armored) override {
    auto checked = app::verify_text(client_, armored);
    if (!checked && passing_node_failure(checked.error())) passing_ = true;
    return checked;
  }

 private:
  rpc::RpcClient& client_;
  bool& passing_;
};

void add_candidate(std::vector<std::string>& out, const std::string& name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

// The own prekey pair a first message names: the current ones first, then the retired ones.
std::optional<std::pair<std::string, core::KeyPair>> own_prekey(const core::ChatKeys& keys, const core::Key32& pub) {
  for (const auto& [name, pair] : keys.prekeys)
    if (pair.public_key == pub) return std::pair{name, pair};
  for (const auto& [name, pair] : keys.retired)
    if (pair.public_key == pub) return std::pair{name, pair};
  return std::nullopt;
}

// Whether the peer's ratchet key is the current receiving one or one with skipped messages left.
bool knows_chain(const core::Session& session, const core::Key32& ratchet) {
  if (session.receiving == ratchet) return true;
  return std::any_of(session.skipped.begin(), session.skipped.end(),
                     [&](const auto& entry) { return entry.first.ratchet == ratchet; });
}

// The session a message advanced, kept back with the peer's lock until the message is filed.
struct PendingSession {
  std::optional<PeerSessionGuard> peer;
  std::optional<SessionCommit> session;
  // A message of a reset peer that nothing opens: filed as that, without its attachment.
  bool after_reset = false;
};

std::string joined_notes(std::string first, const std::optional<std::string>& second) {
  if (second) first += "; " + *second;
  return first;
}

Result<core::Opened, std::string> open_sealed(AppState& state, rpc::RpcClient& client, core::ProfileResolver& resolver,
                                              const Envelope& envelope, std::string_view source, bool& passing,
                                              PendingSession& pending) {
  auto parts = core::open_sealed_block(envelope.armored);
  if (!parts) return Unexpected(parts.error().display());
  const std::string& from = envelope.from;
  pending.peer.emplace(state.peer_session_lock(from));
  // Without the key the stored sessions cannot be read: the message waits for it.
  const std::optional<VaultKey> vault_key = state.current_vault_key();
  if (!vault_key) {
    passing = true;
    return Unexpected(std::string("the vault is locked"));
  }
  // A store that does not open now holds the keys this message needs.
  auto stored_keys = open_chat_keys_vault(vault_key, state.chat_keys_path());
  if (!stored_keys) {
    passing = true;
    return Unexpected(stored_keys.error().display());
  }
  const core::ChatKeys keys = *stored_keys ? std::move(**stored_keys) : core::ChatKeys{};

  std::optional<std::pair<std::string, core::KeyPair>> prekey;
  if (parts->header.prekey) prekey = own_prekey(keys, *parts->header.prekey);
  std::vector<std::string> candidates;
  if (prekey) add_candidate(candidates, prekey->first);
  for (const auto& [name, pair] : keys.prekeys) add_candidate(candidates, name);
  for (const auto& name : state.own_names()) add_candidate(candidates, name);

  ClientVerifier verifier(client, passing);
  std::optional<core::SealedOpening> opening;
  std::optional<std::size_t> opened_on;
  std::optional<std::string> session_failure;
  // The one sealed on first, then the kept ones: a message on any of them opens.
  const std::vector<core::Session> order = core::peer_sessions(keys, from);
  const std::string already_read = core::RatchetError::already_read().display();
  for (std::size_t i = 0; i < order.size() && !opening; ++i) {
    for (const auto& candidate : candidates) {
      auto tried = core::open_sealed_message(from, candidate, envelope.armored, source, order[i], verifier, resolver);
      if (tried) {
        opening = std::move(*tried);
        opened_on = i;
        break;
      }
      std::string text = tried.error().display();
      // A copy of a message this session already opened (its chain is one the session knows)
      // ends here: no other way may open it again, least of all a new session from the prekey
      // it named.
      if (text == already_read && knows_chain(order[i], parts->header.ratchet)) return Unexpected(std::move(text));
      if (!session_failure) session_failure = std::move(text);
    }
  }
  std::optional<core::Key32> started_from;
  if (!opening) {
    if (!prekey) {
      // The peer's message is on a session a reset removed here: the user is told of it.
      if (core::peer_was_reset(keys, from) && session_failure != already_read) {
        pending.after_reset = true;
        core::Opened told;
        told.name = from;
        told.text = fmt::format(fmt::runtime(kAfterResetText), from);
        told.trust = core::Trust::unverified(std::string(kAfterResetReason));
        told.sealed = true;
        return told;
      }
      return Unexpected(session_failure ? *session_failure : std::string(kKeyNotHeldText));
    }
    auto accepted = core::session_accept(prekey->second, parts->header);
    if (!accepted) return Unexpected(accepted.error().display());
    auto tried = core::open_sealed_message(from, prekey->first, envelope.armored, source, *accepted, verifier, resolver);
    if (!tried) return Unexpected(tried.error().display());
    // A message from a start one of the sessions (or one they replaced) was made from is a copy
    // once that session has moved past it: starting over from it would throw the session away.
    if (parts->header.ephemeral && core::started_from(order, *parts->header.ephemeral))
      return Unexpected(already_read);
    opening = std::move(*tried);
    started_from = parts->header.ephemeral.value_or(core::Key32{});
  }
  // Only the envelope's sender, proven, may move its sessions on: a block signed by anyone else
  // is filed under its signer and the stored sessions stay. They are stored once the message is;
  // replies go on the session this message opened on.
  if (opening->opened.trust.is_verified() && opening->opened.name == from) {
    // A new session beside one that had already opened this sender's messages is worth a word:
    // it is what a copied signature would look like.
    if (started_from && core::has_opened_any(order))
      opening->opened.note =
          joined_notes(fmt::format(fmt::runtime(kNewSessionNote), from), opening->opened.note);
    auto settled = core::settle_on(order, opened_on, std::move(opening->session), started_from);
    pending.session = SessionCommit{[from, settled = std::move(settled)](core::ChatKeys& k) mutable {
      core::store_peer_sessions(k, from, std::move(settled));
    }};
  }
  return std::move(opening->opened);
}

Result<core::Opened, std::string> open_encrypted(rpc::RpcClient& client, core::ProfileResolver& resolver,
                                                 const Envelope& envelope, std::string_view source, bool& passing) {
  auto decrypted = decrypt_text(client, envelope.armored);
  if (!decrypted) {
    if (passing_node_failure(decrypted.error())) passing = true;
    return Unexpected(decrypted.error().display());
  }
  core::Opened opened;
  if (!decrypted->verification) {
    opened.name = envelope.from;
    opened.text = std::move(decrypted->plaintext);
    opened.trust = core::Trust::unverified("it isn't signed, so there's no proof of who sent it");
  } else {
    opened = core::sealed_signer_verdict(envelope.from, *decrypted->verification);
    opened.note = core::check_sending_device(opened.name, source, resolver);
  }
  opened.recipient = std::move(decrypted->recipient);
  opened.sealed = false;
  return opened;
}

// A folder only the owner may enter, made when missing (with its parents); one an earlier build
// left open to others is closed now.
Result<Ok, std::error_code> private_folder(const std::filesystem::path& folder) { return make_own_folder(folder); }

// The attachment saved under the sender's folder, or the text of why it could not be.
Result<std::filesystem::path, core::FileError> save_attachment(AppState& state, rpc::RpcClient& client,
                                                               std::string_view sender, std::string_view attachment) {
  auto bytes = core::base64_decode(attachment);
  if (!bytes) return Unexpected(core::FileError::damaged("the attachment is damaged"));
  const core::DecryptMsg decrypt = [&](std::string_view key,
                                       std::string_view ciphertext) -> Result<core::Bytes, core::NodeDecryptError> {
    auto plain = rpc::decrypt_msg(client, key, ciphertext);
    if (!plain) {
      const bool not_held = rpc::is_not_found_error(plain.error());
      return Unexpected(core::NodeDecryptError{core::NotepadError::from_node(std::move(plain).error()), not_held});
    }
    return std::move(*plain);
  };
  VUMO_TRY_ASSIGN(core::UnsealedFile file, core::unseal_encrypted_file(std::move(*bytes), decrypt));
  const std::filesystem::path folder = core::safe_join(state.attachments_dir(), sender);
  for (const auto& f : {state.attachments_dir(), folder})
    if (auto made = private_folder(f); !made) return Unexpected(core::FileError::write(f, made.error()));
  // What a peer sent is private: readable by the owner alone.
  return core::write_new_file_in(folder, file.inner.file_name, file.contents(), 0600);
}

}  // namespace

namespace {

Result<core::Opened, std::string> open_incoming(AppState& state, const rpc::RpcClientRef& client,
                                                const Envelope& envelope, std::string_view source, bool& passing,
                                                PendingSession& pending) {
  RpcProfileResolver resolver(client, state.profile_settings());
  if (core::armor_kind(envelope.armored) == core::ArmorKind::Sealed)
    return open_sealed(state, *client, resolver, envelope, source, passing, pending);
  return open_encrypted(*client, resolver, envelope, source, passing);
}

}  // namespace

Result<core::Opened, std::string> open_incoming_message(AppState& state, const rpc::RpcClientRef& client,
                                                        const Envelope& envelope, std::string_view source) {
  bool passing = false;
  PendingSession pending;
  auto opened = open_incoming(state, client, envelope, source, passing, pending);
  if (opened && pending.session) (void)state.commit_session(std::move(*pending.session));
  return opened;
}

Received receive_envelopes(AppState& state, const Envelope& envelope, std::string_view source) {
  // Nothing is opened while nothing opened could be stored.
  if (state.receipt_refusal()) return {.retry = true, .stopped = true};
  auto client = state.node_client();
  if (!client) return {.retry = true};
  bool passing = false;
  PendingSession pending;
  auto opened = open_incoming(state, *client, envelope, source, passing, pending);
  if (!opened) {
    core::log_warn(kChatTarget, "could not read an incoming message", {{"err", opened.error()}, {"from", envelope.from}});
    return {.retry = passing};
  }
  const std::uint64_t received_at = system_clock()->unix_ms();
  const std::string sender = opened->name;
  // A message dropped on purpose still moved its session on.
  const auto dropped = [&]() -> Received {
    if (pending.session) (void)state.commit_session(std::move(*pending.session));
    return {};
  };
  if (core::address_book_is_blocked(state.contacts_snapshot(), sender)) {
    core::log_debug(kChatTarget, "dropped a message from a blocked name", {{"from", sender}});
    return dropped();
  }
  if (opened->recipient && is_stranger(state, sender)) {
    auto price = name_paymail_price(**client, *opened->recipient);
    if (price && *price > 0) {
      core::log_debug(kChatTarget, "dropped an unpaid message from a stranger",
                      {{"from", sender}, {"to", *opened->recipient}});
      return dropped();
    }
  }

  // A block the node decrypted carries no ratchet that refuses a copy: its ciphertext is
  // remembered per sender once filed, and the same one again, at any time, is that copy.
  if (!opened->sealed) {
    pending.peer.emplace(state.peer_session_lock(sender));
    std::string digest = core::encrypted_digest(envelope.armored);
    if (core::encrypted_was_filed(state.chat_keys(), sender, digest)) {
      // Told as the history tells a message it already holds.
      core::log_debug(kChatTarget, "dropped a copy of a message already filed", {{"from", sender}});
      return {.sender = sender};
    }
    pending.session = SessionCommit{[sender, digest = std::move(digest)](core::ChatKeys& k) mutable {
      core::remember_encrypted_filed(k, sender, std::move(digest));
    }};
  }

  core::Message message;
  message.id = core::message_id(envelope.sent_at_ms, envelope.armored);
  message.from_me = false;
  message.text = std::move(opened->text);
  message.at_ms = received_at;
  message.trust = std::move(opened->trust);
  message.note = std::move(opened->note);
  message.sealed = opened->sealed;
  if (envelope.attachment && !pending.after_reset) {
    auto saved = save_attachment(state, **client, sender, *envelope.attachment);
    if (saved) {
      message.file = core::lossy_utf8(saved->string());
    } else if (saved.error().kind == core::FileError::Kind::Notepad && passing_node_failure(saved.error().notepad)) {
      // The file can be fetched only with this item: the message waits for the node with it,
      // and its session is not moved on.
      core::log_warn(kChatTarget, "could not open an incoming message's file",
                     {{"err", saved.error().display()}, {"from", envelope.from}});
      return {.retry = true};
    } else {
      message.note = "an attached file could not be opened: " + saved.error().display();
    }
  }

  // The lock and the stores are asked again under the write lock: a message that cannot be
  // stored now is not taken in, and its session stays as it was.
  if (auto filed = state.file_received(sender, std::move(message), std::move(pending.session)); !filed) {
    core::log_warn(kChatTarget, "cannot file an incoming message", {{"err", filed.error()}, {"from", sender}});
    return {.retry = true, .stopped = true};
  }
  // Used up once the message is stored; contacts.vault is written again only when there is an
  // allowance to use up.
  if (core::address_book_has_allowance_once(state.contacts_snapshot(), sender))
    (void)state.update_contacts([&](core::AddressBook& book) { core::address_book_use_allowance(book, sender); });
  return {.sender = sender};
}

Result<Ok, CommandError> refuse_blocked(AppState& state, std::string_view name) {
  if (core::address_book_is_blocked(state.contacts_snapshot(), name))
    return Unexpected(command_error_new(
        CommandErrorKind::Blocked, fmt::format("You blocked {}. Unblock them in Contacts to write to them.", name)));
  return Ok{};
}

Result<Ok, CommandError> require_payment(AppState& state, rpc::RpcClient& client, std::string_view name) {
  auto price = name_paymail_price(client, name);
  if (!price || *price == 0 || !is_stranger(state, name)) return Ok{};
  CommandError e = command_error_new(
      CommandErrorKind::PaymentRequired,
      fmt::format("{} asks {} sats from people they haven't talked to. Send it with the message, and after they "
                  "reply you can write for free.",
                  name, *price));
  e.data = core::Value{{"name", std::string(name)}, {"price_sats", *price}};
  return Unexpected(std::move(e));
}

bool is_stranger(AppState& state, std::string_view name) {
  {
    const core::AddressBook book = state.contacts_snapshot();
    if (core::address_book_contact(book, name) != nullptr) return false;
    if (core::address_book_is_allowed(book, name)) return false;
  }
  const core::History history = state.history_snapshot();
  const auto messages = core::conversation_messages(history, name);
  return std::none_of(messages.begin(), messages.end(), [](const core::Message& m) { return m.from_me; });
}

}  // namespace vumo::app
