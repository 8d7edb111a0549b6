#include "commands/registry.hpp"

namespace vumo::app::commands {

void add_password_message_commands(CommandTable& t) {
  t.add<Text, Text>("notepad_decrypt_password", {"text", "password"}, kUnavailable);
  t.add<Text, Text, OptionalText>("notepad_encrypt_password", {"text", "password", "signAs"}, kUnavailable);
}

}  // namespace vumo::app::commands
