#pragma once
// Registration of the command bodies, one function per subject. Each subject's file registers its
// commands with their argument keys in the order of the body's parameters.

#include <optional>
#include <string>
#include <vector>

#include "vumo/app/dispatch/dispatcher.hpp"

namespace vumo::app::commands {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// The arguments are read as the real body will read them, then the call is answered as
// unavailable: a page that sends bad arguments learns so already.
inline constexpr auto kUnavailable = [](const CommandContext&, auto&&...) -> CommandOutcome {
  return Unexpected(command_unavailable_error());
};

// The state every real body works on; a context without one (a table tested on its own) gets an
// internal error instead of a crash.
inline Result<AppState*, CommandError> context_state(const CommandContext& context) {
  if (!context.state) return Unexpected(command_error_internal("the application state is not available"));
  return context.state.get();
}

// The failure of a command that reads the conversations while chat.vault cannot be opened, once
// the history has loaded: an empty answer would hide that they exist.
std::optional<CommandError> unreadable_history(AppState& state);

void add_notepad_commands(CommandTable& t);           // signing, verifying, encrypting text
void add_identity_commands(CommandTable& t);          // own names and name lookups
void add_identity_wallet_commands(CommandTable& t);   // the own-names view, the wallet's recovery phrase
void add_name_job_commands(CommandTable& t);          // registering names, replacing keys, dismissing jobs
void add_password_message_commands(CommandTable& t);  // messages sealed with a password
void add_files_commands(CommandTable& t);             // checksum lists, file containers, file signatures
void add_node_commands(CommandTable& t);              // node settings, node status, connection trial
void add_chain_commands(CommandTable& t);             // transactions, block requests, chain inspection
void add_activity_commands(CommandTable& t);          // the activity feed
void add_directory_commands(CommandTable& t);         // registered names, their changes and holders
void add_profile_commands(CommandTable& t);           // publishing and resolving profiles, their settings
void add_nodesetup_commands(CommandTable& t);         // the managed node: install, status, start, stop
void add_wallet_commands(CommandTable& t);            // balance, history, payments, deposits, paid messages
void add_contacts_commands(CommandTable& t);          // saved contacts, their edits, name lookup
void add_lock_commands(CommandTable& t);              // the passphrase lock and the idle lock
void add_backup_commands(CommandTable& t);            // the encrypted backup's export and import

// The own hub: settings, start and stop, offering it to chat.
void add_own_hub_commands(CommandTable& t);
// Conversations: the list, opening one.
void add_chat_commands(CommandTable& t);
// Channels: declaring, opening, posting, reading.
void add_channel_commands(CommandTable& t);

// Conversations as a whole (search, export, forgetting), allowed names, followed channels.
void add_chat_manage_commands(CommandTable& t);
// PayMail: quotes, paid first messages, the own names' price.
void add_paymail_commands(CommandTable& t);
// The chat prekey of an own name: a new pair, published.
void add_chat_prekey_commands(CommandTable& t);
// Asking a hub about itself.
void add_hub_info_commands(CommandTable& t);
// Sending texts and files, collecting mail, the own chat endpoint and the chat settings.
void add_chat_send_commands(CommandTable& t);

// Whether the transaction is in a block: none without an id (no node call), when the node does
// not know it, and on any failure of the question.
std::optional<bool> transaction_confirmed(rpc::RpcClient& client, const std::optional<std::string>& txid);

}  // namespace vumo::app::commands
