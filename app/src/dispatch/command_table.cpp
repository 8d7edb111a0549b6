// The command table of this build: every subject registers its commands once; a command no
// subject registers answers as unavailable.

#include "commands/registry.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"

namespace vumo::app {

// Each call fills slots that CommandTable's constructor preset to the unavailable answer. A name
// can be set once, and a repeated or unknown name aborts the program while the table is built, so
// the order of the calls carries no meaning.
CommandTable build_command_table() {
  CommandTable table;
  commands::add_notepad_commands(table);
  commands::add_identity_commands(table);
  commands::add_identity_wallet_commands(table);
  commands::add_password_message_commands(table);
  commands::add_files_commands(table);
  commands::add_node_commands(table);
  commands::add_chain_commands(table);
  commands::add_activity_commands(table);
  commands::add_directory_commands(table);
  commands::add_profile_commands(table);
  commands::add_nodesetup_commands(table);
  commands::add_wallet_commands(table);
  commands::add_contacts_commands(table);
  commands::add_lock_commands(table);
  commands::add_backup_commands(table);

  commands::add_own_hub_commands(table);
  commands::add_chat_commands(table);

  commands::add_chat_manage_commands(table);
  commands::add_paymail_commands(table);
  commands::add_chat_prekey_commands(table);
  commands::add_hub_info_commands(table);
  commands::add_channel_commands(table);
  commands::add_chat_send_commands(table);
  // A new subject needs its own call above; declaring its function in the registry header is not
  // enough to fill its slots.
  return table;
}

}  // namespace vumo::app
