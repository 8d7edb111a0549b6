// Texts sealed with a password: signed first as an own name when asked. Both commands work
// without the node unless a signature is to be made or checked.

#include <utility>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/password_message.hpp"
#include "vumo/core/text.hpp"

namespace vumo::app::commands {
namespace {

CommandOutcome notepad_encrypt_password(const CommandContext& context, Text text, Text password,
                                        OptionalText sign_as) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  std::string payload;
  if (sign_as && !core::trim(*sign_as).empty()) {
    VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
    auto signed_note = sign_text(*client, *sign_as, text);
    if (!signed_note) return Unexpected(command_error_from_core(std::move(signed_note).error()));
    // Remembered before sealing: the signature was made, whatever the sealing says.
    remember_own_name(*state, signed_note->signer);
    payload = std::move(signed_note->armored);
  } else {
    payload = std::move(text);
  }
  // The key derivation is long work: it runs on the blocking pool.
  auto sealed = run_blocking(context.runtime, [&] { return core::seal_password_message(payload, password); });
  core::secure_zero(payload);
  if (!sealed) return Unexpected(command_error_from_password(std::move(sealed).error()));
  return core::Doc(std::move(*sealed));
}

CommandOutcome notepad_decrypt_password(const CommandContext& context, Text text, Text password) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  auto opened = run_blocking(context.runtime, [&] { return core::open_password_message(text, password); });
  if (!opened) return Unexpected(command_error_from_password(std::move(opened).error()));
  std::optional<SignatureVerdict> verification;
  // Nothing after the opening fails the command: without a node or a signed text there is
  // simply no verification.
  if (auto client = state->node_client()) {
    if (auto check = verify_text(**client, *opened))
      verification = signer_verdict(*state, std::move(*check), rpc_node_access_factory());
  }
  return note_decrypted_doc(*opened, std::nullopt, verification);
}

}  // namespace

void add_password_message_commands(CommandTable& t) {
  t.add<Text, Text>("notepad_decrypt_password", {"text", "password"}, notepad_decrypt_password);
  t.add<Text, Text, OptionalText>("notepad_encrypt_password", {"text", "password", "signAs"},
                                  notepad_encrypt_password);
}

}  // namespace vumo::app::commands
