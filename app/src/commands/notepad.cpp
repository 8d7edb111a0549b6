// Signing, verifying, encrypting and decrypting text. The state changes (recent names, own
// names) come only after the whole operation succeeded.

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/text.hpp"

namespace vumo::app::commands {

namespace {

// A blank "signAs" means no signing; any other is passed on as typed.
std::optional<std::string> signer_given(OptionalText sign_as) {
  // Trimming only decides whether the text is blank: "  " becomes no signer, while " carol " is
  // returned with its spaces. A missing value passes through the last line unchanged.
  if (sign_as && core::trim(*sign_as).empty()) return std::nullopt;
  return sign_as;
}

// Takes the write lock itself, so call it without holding a state guard. It changes the list in
// memory and saves nothing here.
void push_recent(AppState& state, std::string_view name) {
  auto inner = state.state_write();
  push_recent_name(inner->names_store, name);
}

CommandOutcome notepad_encrypt_many(const CommandContext& ctx, Texts recipients, Text text, OptionalText sign_as) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  // One result covers all recipients, so a failure returns before any recent name is pushed.
  auto notes = encrypt_to_names(*client, recipients, text, signer_given(std::move(sign_as)));
  if (!notes) return Unexpected(command_error_from_core(std::move(notes).error()));
  // One lock per recipient: the last recipient ends up first.
  for (const auto& block : notes->blocks) push_recent(state, block.recipient);
  // The same signer was requested for the whole batch, so the first block speaks for all. The
  // empty test must come first, as front() on an empty list is undefined.
  if (!notes->blocks.empty() && notes->blocks.front().signer) remember_own_name(state, *notes->blocks.front().signer);
  return notes_encrypted_doc(*notes);
}

CommandOutcome notepad_encrypt(const CommandContext& ctx, Text recipient, Text text, OptionalText sign_as) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  auto note = encrypt_to_name(*client, recipient, text, signer_given(std::move(sign_as)));
  if (!note) return Unexpected(command_error_from_core(std::move(note).error()));
  // Uses the recipient named in the result and not the argument as it was typed.
  push_recent(state, note->recipient);
  if (note->signer) remember_own_name(state, *note->signer);
  return note_encrypted_doc(*note);
}

CommandOutcome notepad_decrypt(const CommandContext& ctx, Text text) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  // Only the text goes in; the name it was encrypted to comes back as opened->recipient.
  auto opened = decrypt_text(*client, text);
  if (!opened) return Unexpected(command_error_from_core(std::move(opened).error()));
  // Stays empty when the opened text brought no verification, so the reply can tell that apart
  // from a signature that was checked and judged.
  std::optional<SignatureVerdict> verification;
  if (opened->verification)
    verification = signer_verdict(state, std::move(*opened->verification), rpc_node_access_factory());
  return note_decrypted_doc(opened->plaintext, opened->recipient, verification);
}

CommandOutcome notepad_verify(const CommandContext& ctx, Text text) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  auto check = verify_text(*client, text);
  if (!check) return Unexpected(command_error_from_core(std::move(check).error()));
  // A successful call is not yet a good signature: the verdict is in signer.kind, and only a
  // Verified name enters the recent list. This must run before the next line, which moves the
  // check away.
  if (check->signer.kind == core::SignerVerdict::Kind::Verified) push_recent(state, check->signer.name);
  return signature_check_doc(signer_verdict(state, std::move(*check), rpc_node_access_factory()));
}

CommandOutcome notepad_sign(const CommandContext& ctx, Text signer, Text text) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  auto note = sign_text(*client, signer, text);
  if (!note) return Unexpected(command_error_from_core(std::move(note).error()));
  // Reached only when signing succeeded, so a name that could not sign is not remembered as an own
  // one.
  remember_own_name(state, note->signer);
  return note_signed_doc(*note);
}

}  // namespace

void add_notepad_commands(CommandTable& t) {
  t.add<Text>("notepad_decrypt", {"text"}, notepad_decrypt);
  // The keys pair with the template types by position: recipient and text are Text, signAs is
  // OptionalText. Reorder both lists and the handler's parameters together.
  t.add<Text, Text, OptionalText>("notepad_encrypt", {"recipient", "text", "signAs"}, notepad_encrypt);
  t.add<Texts, Text, OptionalText>("notepad_encrypt_many", {"recipients", "text", "signAs"}, notepad_encrypt_many);
  t.add<Text, Text>("notepad_sign", {"signer", "text"}, notepad_sign);
  t.add<Text>("notepad_verify", {"text"}, notepad_verify);
}

}  // namespace vumo::app::commands
