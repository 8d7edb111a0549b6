// The chat view's conversation list: every conversation with its last message, newest first, and
// the state of the own peer-to-peer endpoint. It reads a copy of the history and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json_record.hpp"

namespace vumo::app::commands {

namespace {

struct ChatOverview {
  std::optional<std::string> endpoint_id;  // null while no endpoint is bound
  std::optional<std::string> error;        // why networking did not start
  std::vector<core::ConversationSummary> conversations;
  std::uint32_t unread = 0;  // also of the conversations without messages, which are not listed
};

const core::JsonRecord<ChatOverview>& json_record(core::JsonTag<ChatOverview>) {
  static const auto r = core::JsonRecord<ChatOverview>("struct ChatOverview")
                            .field("endpoint_id", &ChatOverview::endpoint_id)
                            .field("error", &ChatOverview::error)
                            .field("conversations", &ChatOverview::conversations)
                            .field("unread", &ChatOverview::unread);
  return r;
}

CommandOutcome chat_overview(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // Two reads of the state: the endpoint fields and the history copy may come from different
  // moments, and no lock is held while the list is built.
  ChatStatus status = state->chat_status();
  const core::History history = state->history_snapshot();
  ChatOverview overview;
  overview.endpoint_id = std::move(status.endpoint_id);
  overview.error = std::move(status.error);
  overview.conversations = core::history_overview(history);
  overview.unread = core::history_unread_total(history);
  return core::json_doc(overview);
}

}  // namespace

void add_chat_commands(CommandTable& t) { t.add<>("chat_overview", {}, chat_overview); }

}  // namespace vumo::app::commands
