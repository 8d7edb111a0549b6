// Working on the stored conversations as a whole: searching them, exporting one as text,
// forgetting one with its ratchet session or resetting the session alone; and the two lists of
// the address book that chat reads, the allowed strangers and the followed channels.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/peer_sessions.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app::commands {

namespace {

constexpr std::size_t kSearchLimit = 50;

CommandOutcome chat_search(const CommandContext& ctx, Text query) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // Searched where it is held, under the read lock: only the hits are copied, never the history.
  std::vector<core::SearchHit> hits;
  if (auto refused = unreadable_history(*state)) return Unexpected(std::move(*refused));
  {
    auto inner = state->state_read();
    hits = core::history_search(inner->history, query, kSearchLimit);
  }
  return core::json_doc(hits);
}

// Written whole through a file of the program's own, so a file already at that path is either
// kept or replaced, never half written, and no other file of the user's is touched; and only
// into a folder that is there (the export never makes one).
Result<Ok, std::error_code> write_export(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(status)) return Unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (!std::filesystem::is_directory(status)) return Unexpected(std::make_error_code(std::errc::not_a_directory));
  // A conversation in clear text: for the owner's eyes only.
  return write_user_file(path, text, 0600);
}

CommandOutcome chat_export(const CommandContext& ctx, Text name, Text path, OptionalText me) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  // Not "nothing to export" while the conversations cannot be read.
  if (auto refused = unreadable_history(*state)) return Unexpected(std::move(*refused));
  std::vector<core::Message> messages;
  {
    const core::History history = state->history_snapshot();
    const auto held = core::conversation_messages(history, name);
    messages.assign(held.begin(), held.end());
  }
  if (messages.empty())
    return Unexpected(command_error_new(CommandErrorKind::NotFound, "There is nothing to export yet."));
  const std::string text = core::export_conversation(name, me, messages);
  if (auto written = write_export(path, text); !written)
    return Unexpected(
        command_error_new(CommandErrorKind::FileIo, "Cannot write that file: " + io_text(written.error())));
  return core::Doc(path);
}

// Removes the peer's ratchet sessions (the kept ones too) under the peer's lock, so a message being sealed for that
// peer meanwhile cannot store its advanced session again afterwards; whether there was one. A
// store that does not open, or cannot be sealed, is the command's failure: the session stays.
Result<bool, CommandError> drop_session(AppState& state, const std::string& name) {
  auto removed = state.update_chat_keys([&](core::ChatKeys& keys) { return core::remove_peer_sessions(keys, name); });
  if (!removed) return Unexpected(command_error_from_vault(removed.error()));
  return *removed;
}

CommandOutcome chat_forget(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  PeerSessionGuard peer = state->peer_session_lock(name);
  VUMO_TRY(state->save_history([&](core::History& history) { core::history_forget(history, name); }));
  VUMO_TRY(drop_session(*state, name));
  return core::Doc(nullptr);
}

CommandOutcome chat_reset_session(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  PeerSessionGuard peer = state->peer_session_lock(name);
  VUMO_TRY_ASSIGN(bool dropped, drop_session(*state, name));
  return core::Doc(dropped);
}

CommandOutcome chat_allow(const CommandContext& ctx, Text name, bool once) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) {
    core::address_book_allow(book, name, once ? core::AllowMode::Once : core::AllowMode::Always);
  }));
  return core::Doc(nullptr);
}

CommandOutcome chat_disallow(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY(state->update_contacts([&](core::AddressBook& book) { core::address_book_disallow(book, name); }));
  return core::Doc(nullptr);
}

CommandOutcome channels_followed(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  return core::json_doc(state->followed_channels());
}

CommandOutcome channel_follow(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(std::vector<std::string> followed, state->set_channel_followed(name, true));
  return core::json_doc(followed);
}

CommandOutcome channel_unfollow(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(std::vector<std::string> followed, state->set_channel_followed(name, false));
  return core::json_doc(followed);
}

}  // namespace

void add_chat_manage_commands(CommandTable& t) {
  t.add<Text>("chat_search", {"query"}, chat_search);
  t.add<Text, Text, OptionalText>("chat_export", {"name", "path", "me"}, chat_export);
  t.add<Text>("chat_forget", {"name"}, chat_forget);
  t.add<Text>("chat_reset_session", {"name"}, chat_reset_session);
  t.add<Text, bool>("chat_allow", {"name", "once"}, chat_allow);
  t.add<Text>("chat_disallow", {"name"}, chat_disallow);
  t.add<>("channels_followed", {}, channels_followed);
  t.add<Text>("channel_follow", {"name"}, channel_follow);
  t.add<Text>("channel_unfollow", {"name"}, channel_unfollow);
}

}  // namespace vumo::app::commands
