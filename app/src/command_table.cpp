// The command bodies of this build. Each command is registered here once, with its argument keys
// in the order of its parameters; a command not registered answers as unavailable. A subject's
// issue replaces the stand-in line of its commands with the real body.

#include <optional>
#include <string>
#include <vector>

#include "vumo/app/dispatcher.hpp"

namespace vumo::app {

namespace {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// The arguments are read as the real body will read them, then the call is answered as
// unavailable: a page that sends bad arguments learns so already.
constexpr auto kUnavailable = [](const CommandContext&, auto&&...) -> CommandOutcome {
  return Unexpected(command_unavailable_error());
};

void add_workbench_commands(CommandTable& t) {
  t.add<Texts, OptionalText>("checksums_create", {"paths", "outputPath"}, kUnavailable);
  t.add<Text>("checksums_verify", {"path"}, kUnavailable);
  t.add<Text, OptionalText>("file_decrypt", {"path", "outputDir"}, kUnavailable);
  t.add<Text, Text, OptionalText>("file_encrypt", {"recipient", "path", "signAs"}, kUnavailable);
  t.add<Text, Text>("file_sign", {"signer", "path"}, kUnavailable);
  t.add<Text, OptionalText>("file_verify", {"path", "signaturePath"}, kUnavailable);
  t.add<Text>("label_identity", {"name"}, kUnavailable);
  t.add<>("my_identities", {}, kUnavailable);
  t.add<>("name_suggestions", {}, kUnavailable);
  t.add<Text>("notepad_decrypt", {"text"}, kUnavailable);
  t.add<Text, Text>("notepad_decrypt_password", {"text", "password"}, kUnavailable);
  t.add<Text, Text, OptionalText>("notepad_encrypt", {"recipient", "text", "signAs"}, kUnavailable);
  t.add<Texts, Text, OptionalText>("notepad_encrypt_many", {"recipients", "text", "signAs"}, kUnavailable);
  t.add<Text, Text, OptionalText>("notepad_encrypt_password", {"text", "password", "signAs"}, kUnavailable);
  t.add<Text, Text>("notepad_sign", {"signer", "text"}, kUnavailable);
  t.add<Text>("notepad_verify", {"text"}, kUnavailable);
  t.add<Text>("resolve_name", {"name"}, kUnavailable);
}

}  // namespace

CommandTable build_command_table() {
  CommandTable table;
  add_workbench_commands(table);
  return table;
}

}  // namespace vumo::app
