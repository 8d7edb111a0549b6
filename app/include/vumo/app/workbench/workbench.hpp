#pragma once
// The workbench's work on text through the node: looking names up, the own-key check after a
// refusal, signing and verifying SIGNED blocks, encrypting to names and opening ENCRYPTED
// blocks; and the reply forms of the results. The keys stay in the node; these routines
// prepare the text, find the keys on chain and write and read the armor. None of them touches
// the application state; each makes its node calls one after the other.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/routines.hpp"
#include "vumo/services/name_lookup.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/error.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

using core::NotepadError;

enum class KeyPurpose { Signing, Decrypting };

// What a refusal to sign or decrypt means: no seed, a key the wallet does not hold, or the
// refusal itself. Never success; at most one `get_wallet_master_xvk` call.
NotepadError require_own_key(rpc::RpcClient& client, rpc::RpcError refusal, std::string_view name,
                             KeyPurpose purpose);

struct NoteSigned {
  std::string armored;
  std::string signer;
  std::string verifying_key;
};

// Signs the canonical form of `text` as `signer` (typed; trimmed by the lookup).
Result<NoteSigned, NotepadError> sign_text(rpc::RpcClient& client, std::string_view signer, std::string_view text);

// The name a text is signed as and its on-chain signing key: the half of signing that needs no
// text, so it can be looked up while the text is still being made (a file's digest).
struct SigningName {
  std::string name;
  std::string key;
};
// `signer` typed, trimmed by the lookup; refused when unregistered or without a signing key.
Result<SigningName, NotepadError> signing_name(rpc::RpcClient& client, std::string_view signer);
// `sign_text` for a name already looked up: the same checks of the text, one node call.
Result<NoteSigned, NotepadError> sign_text_as(rpc::RpcClient& client, SigningName signer, std::string_view text);

// ---- sealing files ----

// The registered name a file is sealed to and its on-chain encryption key.
struct FileRecipient {
  std::string name;
  std::string encryption_key;
};
Result<FileRecipient, NotepadError> file_recipient(rpc::RpcClient& client, std::string_view typed);
// Signs the file's statement (its BLAKE3 hash) as `signer` into the container's inner header.
Result<Ok, NotepadError> sign_file_header(rpc::RpcClient& client, std::string_view signer, core::InnerHeader& inner);
// The node's encryption to a recipient's key, as the container wraps its file key.
core::EncryptMsg node_encrypt_msg(rpc::RpcClient& client);

// The first block of the text must be a SIGNED block; a rejected signature is no failure.
Result<core::SignatureCheck, NotepadError> verify_text(rpc::RpcClient& client, std::string_view text);
// The signature first, then the signer against the chain.
Result<core::SignatureCheck, NotepadError> verify_signed_block(rpc::RpcClient& client,
                                                               const core::SignedBlock& block);

struct NoteEncrypted {
  std::string armored;
  std::string recipient;
  std::string encryption_key;
  std::optional<std::string> signer;
};

// `sign_as` none: unsigned. An empty text is not none (the lookup refuses it): callers pass
// none for a blank value.
Result<NoteEncrypted, NotepadError> encrypt_to_name(rpc::RpcClient& client, std::string_view recipient,
                                                    std::string_view text,
                                                    const std::optional<std::string>& sign_as);

struct NotesEncrypted {
  std::string armored;  // the blocks joined with one empty line between them
  std::vector<NoteEncrypted> blocks;
};

// Every name is checked and looked up before anything is signed or encrypted; repeated names
// (after trimming, byte for byte) are encrypted to once.
Result<NotesEncrypted, NotepadError> encrypt_to_names(rpc::RpcClient& client, const std::vector<std::string>& recipients,
                                                      std::string_view text,
                                                      const std::optional<std::string>& sign_as);

struct DecryptedText {
  std::optional<core::SignatureCheck> verification;  // the first block inside was SIGNED
  std::string plaintext;
  std::optional<std::string> recipient;  // the opened block's To header as written
};

// Tries the ENCRYPTED blocks of the text in order; the first that opens is the result.
Result<DecryptedText, NotepadError> decrypt_text(rpc::RpcClient& client, std::string_view text);

// The node access the signer verdicts use, over the state's client.
NodeAccessFactory rpc_node_access_factory();

// --- Reply forms (keys in the order written) ---

// {"status", then the variant's keys}
core::Doc signer_verdict_doc(const core::SignerVerdict& verdict);
// signature_valid, signer, verifying_key, message, trusted, known_matches, contact
core::Doc signature_check_doc(const SignatureVerdict& verdict);
// armored, signer, verifying_key
core::Doc note_signed_doc(const NoteSigned& note);
// armored, recipient, encryption_key, signer
core::Doc note_encrypted_doc(const NoteEncrypted& note);
// armored, blocks, recipients, signer (of the first block)
core::Doc notes_encrypted_doc(const NotesEncrypted& notes);
// plaintext, recipient, verification
core::Doc note_decrypted_doc(const std::string& plaintext, const std::optional<std::string>& recipient,
                             const std::optional<SignatureVerdict>& verification);

}  // namespace vumo::app
