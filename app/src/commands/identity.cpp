#include "commands/registry.hpp"

namespace vumo::app::commands {

void add_identity_commands(CommandTable& t) {
  t.add<Text>("label_identity", {"name"}, kUnavailable);
  t.add<>("my_identities", {}, kUnavailable);
  t.add<>("name_suggestions", {}, kUnavailable);
  t.add<Text>("resolve_name", {"name"}, kUnavailable);
}

}  // namespace vumo::app::commands
