#include "commands/registry.hpp"

namespace vumo::app::commands {

void add_notepad_commands(CommandTable& t) {
  t.add<Text>("notepad_decrypt", {"text"}, kUnavailable);
  t.add<Text, Text, OptionalText>("notepad_encrypt", {"recipient", "text", "signAs"}, kUnavailable);
  t.add<Texts, Text, OptionalText>("notepad_encrypt_many", {"recipients", "text", "signAs"}, kUnavailable);
  t.add<Text, Text>("notepad_sign", {"signer", "text"}, kUnavailable);
  t.add<Text>("notepad_verify", {"text"}, kUnavailable);
}

}  // namespace vumo::app::commands
