/*
 * Signs, verifies, encrypts and decrypts armored text through the node, which does the key work,
 * while this code picks the keys, builds and parses the blocks and turns refusals into messages
 * for the user. Keys for signing and encrypting come from a name's published record, except in
 * sign_text_as, where the caller supplies the key. Signing comes before encryption, so a signature
 * travels inside the ciphertext and decrypt_text checks it once a block opens. The functions at
 * the end turn results into documents.
 */
#include "vumo/app/workbench/workbench.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/text.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_access.hpp"

namespace vumo::app {

namespace {

NotepadError notepad_node_error(rpc::RpcError error) { return NotepadError::from_node(std::move(error)); }

std::string own_key_text(KeyPurpose purpose, std::string_view name) {
  if (purpose == KeyPurpose::Signing)
    return fmt::format("Your wallet doesn't hold the signing key for `{}`, so you can't sign as it.", name);
  return fmt::format("This message was encrypted for {}, and your wallet doesn't hold that key.", name);
}

core::Doc optional_text_doc(const std::optional<std::string>& text) {
  return text ? core::Doc(*text) : core::Doc(nullptr);
}

// One block's attempt; the error says whether the remaining blocks are still worth trying.
Result<DecryptedText, NotepadError> open_block(rpc::RpcClient& client, const core::EncryptedBlock& block) {
  auto key = core::parse_encryption_key(block.key);
  if (!key) return Unexpected(NotepadError::other("The encrypted block is damaged: " + key.error().display()));
  auto plain = rpc::decrypt_msg(client, *key, block.ciphertext);
  // The recipient label is optional in a block, so the refusal falls back to a general wording
  // when it is absent.
  if (!plain)
    return Unexpected(require_own_key(client, std::move(plain).error(), block.to ? *block.to : "its recipient",
                                      KeyPurpose::Decrypting));
  std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // Clears the node's reply buffer once its bytes have been copied; the copy goes on as the
  // returned plaintext.
  core::secure_zero(*plain);
  if (!core::utf8_valid(text)) return Unexpected(NotepadError::not_text());
  DecryptedText out;
  // A signed block inside the plaintext is checked at once. Otherwise `verification` stays empty,
  // which judge_signature takes to mean unsigned. A signature that doesn't match is still a
  // result, but a check that can't be completed fails the whole attempt.
  if (auto inner = core::armor_parse(text); inner && core::armor_block_kind(*inner) == core::ArmorKind::Signed) {
    VUMO_TRY_ASSIGN(core::SignatureCheck check, verify_signed_block(client, std::get<core::SignedBlock>(*inner)));
    out.verification = std::move(check);
  }
  out.plaintext = std::move(text);
  out.recipient = block.to;
  return out;
}

}  // namespace

// Turns the node's refusal to use a key into the reason the user can act on: no seed, a key that
// isn't theirs, or the node's own error when the refusal is about something else.
NotepadError require_own_key(rpc::RpcClient& client, rpc::RpcError refusal, std::string_view name,
                             KeyPurpose purpose) {
  if (rpc::is_no_seed_error(refusal)) return NotepadError::no_seed();
  if (!rpc::is_not_found_error(refusal)) return notepad_node_error(std::move(refusal));
  // The node holds no such key: either the wallet has no seed at all, or the key is not ours.
  auto has_seed = rpc::get_wallet_master_xvk(client);
  // Only a successful reply that holds nothing shows there is no seed. If this lookup fails, the
  // answer stays that the key isn't held.
  if (has_seed && !*has_seed) return NotepadError::no_seed();
  return NotepadError::not_your_key(own_key_text(purpose, name));
}

// Returns the name as the lookup gives it, not as typed, with the encryption key it publishes; a
// name without such a key is refused.
Result<FileRecipient, NotepadError> file_recipient(rpc::RpcClient& client, std::string_view typed) {
  VUMO_TRY_ASSIGN(NameLookup found, lookup_bitname(client, typed));
  if (!found.data.data.encryption_pubkey) return Unexpected(NotepadError::not_published(found.name, core::kLacksEncryptionKey));
  return FileRecipient{found.name, *found.data.data.encryption_pubkey};
}

// The signature covers a statement built from `inner.blake3`, so that hash must be set before the
// call. The header's signer fields are filled only after signing succeeds, which leaves it
// unchanged on failure.
Result<Ok, NotepadError> sign_file_header(rpc::RpcClient& client, std::string_view signer, core::InnerHeader& inner) {
  VUMO_TRY_ASSIGN(NoteSigned note, sign_text(client, signer, core::file_statement(inner.blake3)));
  inner.signer = std::move(note.signer);
  inner.signing_key = std::move(note.verifying_key);
  inner.signature = core::signed_block_signature(note.armored);
  return Ok{};
}

// The returned function holds the client by reference, so the client must outlive it.
core::EncryptMsg node_encrypt_msg(rpc::RpcClient& client) {
  return [&client](std::string_view to_key, std::string_view message) -> Result<std::string, NotepadError> {
    auto wrapped = rpc::encrypt_msg(client, to_key, message);
    if (!wrapped) return Unexpected(NotepadError::from_node(std::move(wrapped).error()));
    return std::move(*wrapped);
  };
}

namespace {

// The canonical form of a text to sign, refused when it is empty or reads as a hub's request.
Result<std::string, NotepadError> signable_body(std::string_view text) {
  // Both tests below look at the canonical body, because that is the text that gets signed, not
  // the text as typed.
  std::string body = core::armor_signed_body(text);
  if (body.empty()) return Unexpected(NotepadError::other("There is nothing to sign."));
  if (core::reads_as_hub_statement(body))
    return Unexpected(NotepadError::other(
        "This text begins like a request Vumo signs for a hub, so it is not signed: its signature could be used as that request."));
  return body;
}

// Expects a body that has passed signable_body. Whether the wallet holds the signer's key shows
// only here, when the node is asked to use it.
Result<NoteSigned, NotepadError> sign_body(rpc::RpcClient& client, SigningName signer, std::string body) {
  auto signature = rpc::sign_arbitrary_msg(client, signer.key, body);
  if (!signature) return Unexpected(require_own_key(client, std::move(signature).error(), signer.name, KeyPurpose::Signing));
  std::string data = std::move(*signature);
  // The block stores bare hex, so "0xab12" becomes "ab12".
  if (data.starts_with("0x")) data.erase(0, 2);
  // The name and key are copied into the block because the result below still needs to move them
  // out of `signer`.
  core::SignedBlock block{std::move(body), signer.name, signer.key, std::move(data)};
  return NoteSigned{core::armor_signed_message(block), std::move(signer.name), std::move(signer.key)};
}

}  // namespace

// Finds the signing key the name publishes now. Success doesn't mean that the wallet holds that
// key.
Result<SigningName, NotepadError> signing_name(rpc::RpcClient& client, std::string_view signer) {
  VUMO_TRY_ASSIGN(NameLookup found, lookup_bitname(client, signer));
  if (!found.data.data.signing_pubkey) return Unexpected(NotepadError::not_published(found.name, core::kLacksSigningKey));
  return SigningName{std::move(found.name), *found.data.data.signing_pubkey};
}

// The body is tested before the name is looked up, so a text that can't be signed costs no node
// call.
Result<NoteSigned, NotepadError> sign_text(rpc::RpcClient& client, std::string_view signer, std::string_view text) {
  VUMO_TRY_ASSIGN(std::string body, signable_body(text));
  VUMO_TRY_ASSIGN(SigningName name, signing_name(client, signer));
  return sign_body(client, std::move(name), std::move(body));
}

// Skips the name lookup, so a caller that keeps the result of signing_name can sign several texts
// with one lookup. The key is used as given and isn't compared with the name's current one.
Result<NoteSigned, NotepadError> sign_text_as(rpc::RpcClient& client, SigningName signer, std::string_view text) {
  VUMO_TRY_ASSIGN(std::string body, signable_body(text));
  return sign_body(client, std::move(signer), std::move(body));
}

Result<core::SignatureCheck, NotepadError> verify_text(rpc::RpcClient& client, std::string_view text) {
  VUMO_TRY_ASSIGN(core::ArmorBlock block, core::armor_parse(text));
  switch (core::armor_block_kind(block)) {
    case core::ArmorKind::Encrypted:
      return Unexpected(
          NotepadError::other("This message is encrypted. Decrypt it first; its signature is checked automatically."));
    case core::ArmorKind::Sealed:
      return Unexpected(NotepadError::other("This message belongs to a conversation in Chat, which opens it there. "
                                            "Sealed messages can't be read anywhere else."));
    case core::ArmorKind::Password:
      return Unexpected(NotepadError::other(
          "This message is encrypted with a password. Open it with the password; any signature inside is checked then."));
    // The other kinds have all returned, which is what lets std::get below take the signed block
    // without throwing.
    case core::ArmorKind::Signed: break;
  }
  return verify_signed_block(client, std::get<core::SignedBlock>(block));
}

// Answers two separate questions: whether the signature fits the text and the key in the block,
// and whether the claimed name publishes that key. The second is answered even when the first
// fails, so a Verified signer means nothing unless `signature_valid` is also true; judge_signature
// tests that first.
Result<core::SignatureCheck, NotepadError> verify_signed_block(rpc::RpcClient& client,
                                                               const core::SignedBlock& block) {
  auto key = core::parse_verifying_key(block.key);
  if (!key) return Unexpected(NotepadError::other("The signature block is damaged: " + key.error().display()));
  auto signature = core::normalize_signature_hex(block.signature);
  if (!signature) return Unexpected(NotepadError::other("The signature block is damaged."));
  auto valid = rpc::verify_signature(client, *signature, *key, rpc::SignatureKind::Arbitrary, block.text);
  if (!valid) return Unexpected(notepad_node_error(std::move(valid).error()));

  core::SignerVerdict verdict;
  using V = core::SignerVerdict::Kind;
  // A signer made only of blanks counts as no signer at all.
  if (block.signer && !core::trim(*block.signer).empty()) {
    auto found = lookup_bitname(client, *block.signer);
    // An unregistered name is a finding about the signer and goes into the verdict. Any other
    // lookup failure leaves the question open, so it is returned as an error.
    if (!found && found.error().kind == NotepadError::Kind::NotRegistered) {
      verdict.kind = V::UnknownName;
      verdict.name = std::move(found.error().text);
    } else if (!found) {
      return Unexpected(std::move(found).error());
    } else if (found->data.data.signing_pubkey == *key) {
      verdict.kind = V::Verified;
      verdict.name = std::move(found->name);
      verdict.seq_id = std::move(found->data.seq_id);
    } else {
      // Also reached when the name publishes no signing key, since an empty optional never equals
      // a key; `onchain_key` is then empty.
      verdict.kind = V::KeyMismatch;
      verdict.name = std::move(found->name);
      verdict.onchain_key = std::move(found->data.data.signing_pubkey);
    }
  } else {
    // With no name claimed, every registered name is searched for the block's key. Matches are
    // only hints: the verdict stays Unclaimed, and the entries are name hashes in hex, not
    // readable names.
    auto names = rpc::bitnames(client);
    if (!names) return Unexpected(notepad_node_error(std::move(names).error()));
    verdict.kind = V::Unclaimed;
    for (const auto& entry : *names)
      if (entry.data.data.signing_pubkey == *key) verdict.matching_names.push_back(core::hex_encode_32(entry.hash));
  }
  core::SignatureCheck out;
  out.message = block.text;
  out.signature_valid = *valid;
  out.signer = std::move(verdict);
  // Moved out only now, because the comparisons above still read the key.
  out.verifying_key = std::move(*key);
  return out;
}

// Encrypts to the key that the recipient's name publishes, signing first when `sign_as` is set.
// The outer block names only the recipient; the signer's name is inside the ciphertext and in the
// returned note.
Result<NoteEncrypted, NotepadError> encrypt_to_name(rpc::RpcClient& client, std::string_view recipient,
                                                    std::string_view text,
                                                    const std::optional<std::string>& sign_as) {
  if (core::trim(text).empty()) return Unexpected(NotepadError::other("There is nothing to encrypt."));
  VUMO_TRY_ASSIGN(NameLookup found, lookup_bitname(client, recipient));
  if (!found.data.data.encryption_pubkey)
    return Unexpected(NotepadError::not_published(found.name, core::kLacksEncryptionKey));
  const std::string key = *found.data.data.encryption_pubkey;
  std::string payload(text);
  std::optional<std::string> signer;
  if (sign_as) {
    VUMO_TRY_ASSIGN(NoteSigned signed_note, sign_text(client, *sign_as, text));
    // The whole armored block replaces the plain text, so the reader gets the signer's name and
    // key along with the message.
    payload = std::move(signed_note.armored);
    signer = std::move(signed_note.signer);
  }
  auto ciphertext = rpc::encrypt_msg(client, key, payload);
  if (!ciphertext) return Unexpected(notepad_node_error(std::move(ciphertext).error()));
  std::string armored = core::armor_encrypted_message({found.name, key, std::move(*ciphertext)});
  return NoteEncrypted{std::move(armored), std::move(found.name), key, std::move(signer)};
}

// Makes one block per recipient, all from the same payload. Any failure on the way returns an
// error and no blocks, even if some recipients' ciphertexts were already made.
Result<NotesEncrypted, NotepadError> encrypt_to_names(rpc::RpcClient& client, const std::vector<std::string>& recipients,
                                                      std::string_view text,
                                                      const std::optional<std::string>& sign_as) {
  if (core::trim(text).empty()) return Unexpected(NotepadError::other("There is nothing to encrypt."));
  std::vector<std::string> names;
  for (const auto& typed : recipients) {
    VUMO_TRY_ASSIGN(std::string_view name, core::check_bitname_input(typed));
    // Repeats are compared in their checked form and dropped, keeping first-seen order: alice,
    // bob, alice gives two blocks, alice's first.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  if (names.empty()) return Unexpected(NotepadError::other("Enter at least one BitName to encrypt to."));

  // All keys are collected before anything is signed or encrypted, so one recipient without a key
  // stops the job early.
  std::vector<std::pair<std::string, std::string>> keys;  // (name, encryption key text)
  for (const auto& name : names) {
    VUMO_TRY_ASSIGN(NameLookup found, lookup_bitname(client, name));
    if (!found.data.data.encryption_pubkey)
      return Unexpected(NotepadError::not_published(found.name, core::kLacksEncryptionKey));
    keys.emplace_back(std::move(found.name), std::move(*found.data.data.encryption_pubkey));
  }

  std::string payload(text);
  std::optional<std::string> signer;
  // Signed once, outside the loop below, so each recipient gets the same signature.
  if (sign_as) {
    VUMO_TRY_ASSIGN(NoteSigned signed_note, sign_text(client, *sign_as, text));
    payload = std::move(signed_note.armored);
    signer = std::move(signed_note.signer);
  }

  NotesEncrypted out;
  for (auto& [name, key] : keys) {
    auto ciphertext = rpc::encrypt_msg(client, key, payload);
    if (!ciphertext) return Unexpected(notepad_node_error(std::move(ciphertext).error()));
    std::string armored = core::armor_encrypted_message({name, key, std::move(*ciphertext)});
    // A blank line separates the blocks in the joined text, and none comes before the first or
    // after the last.
    if (!out.armored.empty()) out.armored += "\n\n";
    out.armored += armored;
    // The name and key can be moved now that the block text is built, but the signer is copied
    // because later blocks need it too.
    out.blocks.push_back({std::move(armored), std::move(name), std::move(key), signer});
  }
  return out;
}

// Opens the first block the wallet has the key for. A text for several names, as encrypt_to_names
// makes, holds a block for each, and the reader may own only one of those names.
Result<DecryptedText, NotepadError> decrypt_text(rpc::RpcClient& client, std::string_view text) {
  std::vector<core::EncryptedBlock> blocks;
  for (const auto& piece : core::armor_normalize(text)) {
    auto parsed = core::armor_parse(piece);
    if (parsed && core::armor_block_kind(*parsed) == core::ArmorKind::Encrypted)
      blocks.push_back(std::move(std::get<core::EncryptedBlock>(*parsed)));
  }
  if (blocks.empty()) {
    // With no encrypted block found, the text is parsed as a whole to tell the user what it is
    // instead, or to return the parser's own error.
    VUMO_TRY_ASSIGN(core::ArmorBlock first, core::armor_parse(text));
    switch (core::armor_block_kind(first)) {
      case core::ArmorKind::Signed:
        return Unexpected(NotepadError::other("This message is signed, not encrypted. Use Verify instead."));
      case core::ArmorKind::Sealed:
        return Unexpected(NotepadError::other("This message belongs to a conversation in Chat. It is encrypted to "
                                              "that conversation's keys, not to a BitName, so only Chat can open it."));
      case core::ArmorKind::Password:
        return Unexpected(NotepadError::other(
            "This message is encrypted with a password, not to a BitName. Enter the password to open it."));
      case core::ArmorKind::Encrypted:
        // The splitter and the whole-text reader disagree; the block the reader found is tried.
        blocks.push_back(std::move(std::get<core::EncryptedBlock>(first)));
        break;
    }
  }
  std::optional<NotepadError> remembered;
  for (const auto& block : blocks) {
    auto opened = open_block(client, block);
    if (opened) return opened;
    // Without a seed the wallet has no key for the remaining blocks either, so trying them would
    // be pointless.
    if (opened.error().kind == NotepadError::Kind::NoSeed) return Unexpected(std::move(opened).error());
    // The first failure is the one reported: if blocks for alice and bob both fail, the message is
    // about alice's.
    if (!remembered) remembered = std::move(opened).error();
  }
  // Always set here: `blocks` has at least one entry by now, and each one that failed without
  // returning left or found an error.
  return Unexpected(std::move(*remembered));
}

// Each call of the factory wraps the client it is given in a new access object;
// build_paymail_inbox passes the factory on to check_name_keys.
NodeAccessFactory rpc_node_access_factory() {
  return [](const rpc::RpcClientRef& client) -> std::shared_ptr<core::NodeAccess> {
    return std::make_shared<rpc::RpcNodeAccess>(client);
  };
}

// The fields depend on `status`, so a reader must look at that first. For a key mismatch,
// `onchain_key` is null when the name publishes no signing key.
core::Doc signer_verdict_doc(const core::SignerVerdict& verdict) {
  using V = core::SignerVerdict::Kind;
  core::Doc out = core::Doc::object();
  switch (verdict.kind) {
    case V::Verified:
      out["status"] = "verified";
      out["name"] = verdict.name;
      out["seq_id"] = verdict.seq_id;
      break;
    case V::KeyMismatch:
      out["status"] = "key_mismatch";
      out["name"] = verdict.name;
      out["onchain_key"] = optional_text_doc(verdict.onchain_key);
      break;
    case V::UnknownName:
      out["status"] = "unknown_name";
      out["name"] = verdict.name;
      break;
    case V::Unclaimed:
      out["status"] = "unclaimed";
      out["matching_names"] = verdict.matching_names;
      break;
  }
  return out;
}

// `signature_valid` and `signer` stay separate here as in the check itself, so a reader has to
// weigh both.
core::Doc signature_check_doc(const SignatureVerdict& verdict) {
  core::Doc out = core::Doc::object();
  out["signature_valid"] = verdict.outcome.signature_valid;
  out["signer"] = signer_verdict_doc(verdict.outcome.signer);
  out["verifying_key"] = verdict.outcome.verifying_key;
  out["message"] = verdict.outcome.message;
  out["trusted"] = verdict.trusted;
  out["known_matches"] = verdict.known_matches;
  out["contact"] = key_status_doc(verdict.contact);
  return out;
}

core::Doc note_signed_doc(const NoteSigned& note) {
  core::Doc out = core::Doc::object();
  out["armored"] = note.armored;
  out["signer"] = note.signer;
  out["verifying_key"] = note.verifying_key;
  return out;
}

// `signer` is null for a note that was encrypted without signing.
core::Doc note_encrypted_doc(const NoteEncrypted& note) {
  core::Doc out = core::Doc::object();
  out["armored"] = note.armored;
  out["recipient"] = note.recipient;
  out["encryption_key"] = note.encryption_key;
  out["signer"] = optional_text_doc(note.signer);
  return out;
}

core::Doc notes_encrypted_doc(const NotesEncrypted& notes) {
  core::Doc out = core::Doc::object();
  out["armored"] = notes.armored;
  core::Doc blocks = core::Doc::array();
  core::Doc recipients = core::Doc::array();
  for (const auto& block : notes.blocks) {
    blocks.push_back(note_encrypted_doc(block));
    recipients.push_back(block.recipient);
  }
  out["blocks"] = std::move(blocks);
  out["recipients"] = std::move(recipients);
  // One signing covers all the blocks, so the first block's signer speaks for the whole set; an
  // empty set gives null.
  out["signer"] = notes.blocks.empty() ? core::Doc(nullptr) : optional_text_doc(notes.blocks.front().signer);
  return out;
}

// A null `verification` means the plaintext held no signed block, whereas a signature that didn't
// match appears as a document with `signature_valid` false.
core::Doc note_decrypted_doc(const std::string& plaintext, const std::optional<std::string>& recipient,
                             const std::optional<SignatureVerdict>& verification) {
  core::Doc out = core::Doc::object();
  out["plaintext"] = plaintext;
  out["recipient"] = optional_text_doc(recipient);
  out["verification"] = verification ? signature_check_doc(*verification) : core::Doc(nullptr);
  return out;
}

}  // namespace vumo::app
