#include "commands/registry.hpp"

namespace vumo::app::commands {

void add_files_commands(CommandTable& t) {
  t.add<Texts, OptionalText>("checksums_create", {"paths", "outputPath"}, kUnavailable);
  t.add<Text>("checksums_verify", {"path"}, kUnavailable);
  t.add<Text, OptionalText>("file_decrypt", {"path", "outputDir"}, kUnavailable);
  t.add<Text, Text, OptionalText>("file_encrypt", {"recipient", "path", "signAs"}, kUnavailable);
  t.add<Text, Text>("file_sign", {"signer", "path"}, kUnavailable);
  t.add<Text, OptionalText>("file_verify", {"path", "signaturePath"}, kUnavailable);
}

}  // namespace vumo::app::commands
