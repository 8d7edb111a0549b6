// The chat commands: the conversation list with the state of the own peer-to-peer endpoint, and
// opening a conversation with what is known about reaching its peer.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/text.hpp"

namespace vumo::app::commands {

// The reply of chat_open.
struct ChatThread {
  std::string name;
  std::vector<core::Message> messages;
  std::vector<std::string> endpoints;
  std::vector<std::string> hubs;
  std::optional<KeyStatus> contact;
  std::optional<std::string> unreachable;
  // Why the history is not shown whole (damage found and set aside): the messages listed are
  // those from before it.
  std::optional<std::string> error;
};

// Written only: the page reads the status, nothing reads it back.
struct KeyStatusReplyCodec {
  static core::JsonResult<std::optional<KeyStatus>> read(const core::JsonNode&) {
    return Unexpected(core::JsonError{"a key status is not read back", std::nullopt});
  }
  static core::Doc write(const std::optional<KeyStatus>& status) { return key_status_doc(status); }
};

const core::JsonRecord<ChatThread>& json_record(core::JsonTag<ChatThread>) {
  static const auto r = core::JsonRecord<ChatThread>("struct ChatThread")
                            .field("name", &ChatThread::name)
                            .field("messages", &ChatThread::messages)
                            .field("endpoints", &ChatThread::endpoints)
                            .field("hubs", &ChatThread::hubs)
                            .field<std::optional<KeyStatus>, KeyStatusReplyCodec>("contact", &ChatThread::contact)
                            .field("unreachable", &ChatThread::unreachable)
                            .field("error", &ChatThread::error);
  return r;
}

std::optional<CommandError> unreadable_history(AppState& state) {
  state.await_history();
  if (ChatStatus status = state.chat_status(); status.history_unreadable) return command_error_internal(*status.history);
  return std::nullopt;
}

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
  // moments, and no lock is held while the list is built. The history first: what it says of
  // itself is known once it is loaded.
  state->await_history();
  ChatStatus status = state->chat_status();
  const core::History history = state->history_snapshot();
  ChatOverview overview;
  overview.endpoint_id = std::move(status.endpoint_id);
  // The page shows this one text: a history that is not whole matters more than networking.
  if (status.history && status.error) overview.error = *status.history + "; " + *status.error;
  else overview.error = status.history ? std::move(status.history) : std::move(status.error);
  overview.conversations = core::history_overview(history);
  overview.unread = core::history_unread_total(history);
  return core::json_doc(overview);
}

CommandOutcome chat_open(const CommandContext& context, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  if (auto refused = unreadable_history(*state)) return Unexpected(std::move(*refused));
  ChatStatus status = state->chat_status();
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  const ChatSettings chat = state->chat_settings();
  ChatThread thread;
  thread.name = name;
  thread.error = std::move(status.history);
  {
    RpcProfileResolver resolver(client, state->profile_settings());
    auto details = core::resolve_chat_profile(name, resolver);
    if (!details) {
      thread.unreachable = details.error().display();
      thread.hubs = merge_hub_lists({}, chat.hubs);
    } else {
      thread.endpoints = std::move(details->endpoints);
      thread.hubs = merge_hub_lists(details->hubs, chat.hubs);
      if (thread.endpoints.empty() && (thread.hubs.empty() || !chat.use_mailbox))
        thread.unreachable = fmt::format("{} hasn't set up chat: their BitName publishes no endpoint.", name);
    }
  }
  thread.messages = state->open_conversation(name);
  thread.contact = check_name_keys(*state, name, rpc_node_access_factory());
  return core::json_doc(thread);
}

}  // namespace

void add_chat_commands(CommandTable& t) {
  t.add<>("chat_overview", {}, chat_overview);
  t.add<Text>("chat_open", {"name"}, chat_open);
}

}  // namespace vumo::app::commands
