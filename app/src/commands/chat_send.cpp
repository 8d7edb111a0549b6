// The chat commands that send and reach out: sending a text or a small file, collecting hub mail
// on request, publishing this device as an own name's chat endpoint, the chat settings and
// whether a name's profile lists this device. No state lock is held across a network call.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/chat/endpoint_publication.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/core/text.hpp"
#include "vumo/core/unique_fd.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app::commands {

namespace {

namespace fs = std::filesystem;

// The limit itself still passes, since both checks in read_small_file refuse only what is above
// it: 153600 bytes go through, 153601 do not.
inline constexpr std::uint64_t kMaxChatFileBytes = 150 * 1024;

CommandOutcome message_reply(const core::Message& message) { return core::json_doc(message); }

// A blank text is refused before the node client is asked for. Trimming serves that check alone:
// the text is sealed and delivered with its surrounding blanks.
CommandOutcome chat_send(const CommandContext& context, Text from, Text to, Text text) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  if (core::trim(text).empty()) return Unexpected(command_error_new(CommandErrorKind::InvalidInput, "Write something first."));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  VUMO_TRY(refuse_blocked(*state, to));
  VUMO_TRY(require_payment(*state, *client, to));
  // Sealing advances the session with the peer, so the blocked and payment refusals must come
  // before it.
  VUMO_TRY_ASSIGN(SealedText sealed, seal_for_peer(*state, client, from, to, text));
  VUMO_TRY_ASSIGN(core::Message message,
                  deliver_message(*state, client,
                                  Outgoing{from, to, std::move(sealed.armored), std::move(text), std::nullopt,
                                           std::nullopt, sealed.sealed}));
  return message_reply(message);
}

std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Takes the error number instead of reading errno, so the caller captures it at the failing call
// and can also pass one of its own, such as EISDIR.
CommandError unreadable_file(int error) {
  return command_error_new(CommandErrorKind::FileIo, fmt::format("Cannot read that file: {}", os_error_text(error)));
}

// Sizes are shown in whole KB, rounded down: 200000 bytes read as 195 KB against the limit of 150
// KB.
CommandError too_big(std::uint64_t size) {
  return command_error_new(
      CommandErrorKind::InvalidInput,
      fmt::format("that file is too big to send in a message ({} KB; the limit is {} KB). Encrypt it in Files and "
                  "send it another way.",
                  size / 1024, kMaxChatFileBytes / 1024));
}

// The file's bytes; its size is learned first, so a file over the limit is refused unread.
Result<core::Bytes, CommandError> read_small_file(const std::string& path) {
  // No path below closes the descriptor by hand, so `owned` must live until the last use of `fd`.
  const core::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned) return Unexpected(unreadable_file(errno));
  const int fd = owned.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Unexpected(unreadable_file(errno));
  // Opening a directory read-only succeeds, so it has to be caught here; EISDIR gives it the
  // system's own wording.
  if (S_ISDIR(info.st_mode)) return Unexpected(unreadable_file(EISDIR));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxChatFileBytes)
    return Unexpected(too_big(static_cast<std::uint64_t>(info.st_size)));
  // One byte more than allowed is asked for: a file that grew meanwhile is still caught.
  core::Bytes bytes(kMaxChatFileBytes + 1);
  std::size_t got = 0;
  // One read may return less than asked, so the loop runs until the end of the file or until the
  // buffer is full. A full buffer means 153601 bytes, and thus a file over the limit.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(unreadable_file(errno));
    }
    // Zero marks the end of the file. An empty file therefore yields empty bytes without an error,
    // and one that shrank since fstat yields fewer.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxChatFileBytes) {
    // Reading stopped one byte past the limit, so `got` is only a lower bound. The size is asked
    // for again for the message; the count read stands in if that fails or gives less.
    std::uint64_t size = got;
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > size) size = info.st_size;
    return Unexpected(too_big(size));
  }
  bytes.resize(got);
  return bytes;
}

// The last component of the path; "file" when it has none.
std::string chat_file_name(const std::string& path) {
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "..") return "file";
  return name.string();
}

// The file sealed to the recipient's on-chain key and signed by `from`, as the envelope carries it.
Result<std::string, CommandError> file_attachment(rpc::RpcClient& client, std::string_view from, std::string_view to,
                                                  const core::Bytes& contents, const std::string& file_name) {
  core::InnerHeader inner = core::file_inner_header(contents, file_name);
  auto found = file_recipient(client, to);
  if (!found) return Unexpected(command_error_from_core(std::move(found).error()));
  // The header has to be signed before the container is built from it. The recipient was looked up
  // first, so a failed lookup ends the work before any signing.
  if (auto signed_header = sign_file_header(client, from, inner); !signed_header)
    return Unexpected(command_error_from_core(std::move(signed_header).error()));
  auto container = core::make_encrypted_file(inner, contents, found->name, found->encryption_key,
                                             node_encrypt_msg(client));
  if (!container) return Unexpected(command_error_from_files(std::move(container).error()));
  return core::base64_encode(*container);
}

// The refusals come before the file is opened, so nothing is read for a recipient that is refused.
// The file's name becomes the text that the session seals, while the contents travel in the
// attachment, sealed separately.
CommandOutcome chat_send_file(const CommandContext& context, Text from, Text to, Text path) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  VUMO_TRY(refuse_blocked(*state, to));
  VUMO_TRY(require_payment(*state, *client, to));
  VUMO_TRY_ASSIGN(core::Bytes contents, read_small_file(path));
  const std::string file_name = chat_file_name(path);
  // Built whole before sealing: a file that fails here advances no session.
  VUMO_TRY_ASSIGN(std::string attachment, file_attachment(*client, from, to, contents, file_name));
  core::secure_zero(contents);
  VUMO_TRY_ASSIGN(SealedText sealed, seal_for_peer(*state, client, from, to, file_name));
  VUMO_TRY_ASSIGN(core::Message message,
                  deliver_message(*state, client,
                                  Outgoing{from, to, std::move(sealed.armored), file_name, std::move(attachment),
                                           path, sealed.sealed}));
  return message_reply(message);
}

// Both must hold: a vault key is present and the state is not locked. The read lock ends on
// return, so collect_mail runs without it.
bool mail_may_be_collected(AppState& state) {
  auto inner = state.state_read();
  return inner->vault_key.has_value() && !inner->is_locked;
}

// When mail may not be collected the answer is an empty list, the same as when no sender turned
// up, and not an error.
CommandOutcome chat_collect(const CommandContext& context) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  std::vector<std::string> senders;
  if (mail_may_be_collected(*state)) senders = collect_mail(*state);
  core::Doc reply = core::Doc::array();
  for (auto& sender : senders) reply.push_back(core::Doc(std::move(sender)));
  return reply;
}

// Only blank entries are dropped; the rest keep their order and spacing, so {"a", " ", "b "} gives
// {"a", "b "}.
std::vector<std::string> usable_hubs(const ChatSettings& chat) {
  std::vector<std::string> hubs;
  for (const auto& hub : chat.hubs)
    if (!core::trim(hub).empty()) hubs.push_back(hub);
  return hubs;
}

// Passed to keep_profile_job as its warning callback, so trouble saving a job goes to the log and
// does not turn a finished publication into a failed command.
void log_chat_job_warn(std::string_view err) { log_warn(kChatCommandsTarget, "cannot save profile job", {{"err", std::string(err)}}); }

// One document is built up in steps, the endpoint and hubs first and the prekey's public half on
// top, and is published once. Every check on the way returns before the profile is published.
CommandOutcome chat_publish_endpoint(const CommandContext& context, Text name, std::optional<bool> only_this_device) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto node = state->chat_node();
  if (!node || !*node)
    return Unexpected(command_error_new(CommandErrorKind::ChatOffline, "Peer-to-peer networking hasn't started yet."));
  const ProfileSettings profiles = state->profile_settings();
  const std::vector<std::string> hubs = usable_hubs(state->chat_settings());

  auto base = own_profile_base(*client, name, profile_lookup_settings(profiles));
  if (!base) return Unexpected(command_error_from_profile(std::move(base).error()));
  const std::string endpoint_id = (*node)->own_endpoint_id();
  core::Value document = core::profile_set_chat_endpoint(
      *base, endpoint_id, hubs, only_this_device.value_or(false) ? core::OnlyThisDevice::Yes : core::OnlyThisDevice::No);

  // This step precedes the resolver check, so it has run even when the command then ends with the
  // Config error.
  VUMO_TRY_ASSIGN(core::KeyPair prekey, ensure_prekey(*state, name));
  document = core::profile_set_prekey(document, core::hex32(prekey.public_key));
  core::secure_zero(prekey.secret_key);

  if (!profiles.resolver_url || core::trim(*profiles.resolver_url).empty())
    return Unexpected(command_error_new(
        CommandErrorKind::Config,
        "Set a hosted resolver under Settings → Public profiles first, so people can find your endpoint."));
  auto job = publish_profile_doc(*client, name, now_ms(), document, Hosting::resolver(*profiles.resolver_url));
  if (!job) return Unexpected(command_error_from_profile(std::move(job).error()));
  keep_profile_job(*state, *job, log_chat_job_warn);
  publish_endpoint_record(*state, now_ms());
  return core::json_doc(*job);
}

// The settings are stored first and a failure to store them returns at once, so the endpoint
// record follows only a successful change. The reply is read back from the state, not echoed from
// the argument.
CommandOutcome save_chat_settings(const CommandContext& context, ChatSettings chat) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  VUMO_TRY(state->set_chat_settings(std::move(chat)));
  publish_endpoint_record(*state, now_ms());
  return chat_settings_doc(state->chat_settings());
}

// Without a running node there is no own id to compare, so the answer is a plain false, where
// chat_publish_endpoint reports ChatOffline.
CommandOutcome chat_endpoint_published(const CommandContext& context, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto node = state->chat_node();
  if (!node || !*node) return core::Doc(false);
  // A profile that exists but does not verify is an error, not a "no".
  auto document = own_profile_base(*client, name, profile_lookup_settings(state->profile_settings()));
  if (!document) return Unexpected(command_error_from_profile(std::move(document).error()));
  const std::string own = (*node)->own_endpoint_id();
  for (const auto& id : core::profile_chat_endpoints(*document))
    if (id == own) return core::Doc(true);
  return core::Doc(false);
}

}  // namespace

// The quoted argument names follow the order of each handler's parameters. onlyThisDevice is
// optional, and chat_publish_endpoint takes its absence as false.
void add_chat_send_commands(CommandTable& t) {
  t.add<Text, Text, Text>("chat_send", {"from", "to", "text"}, chat_send);
  t.add<Text, Text, Text>("chat_send_file", {"from", "to", "path"}, chat_send_file);
  t.add<>("chat_collect", {}, chat_collect);
  t.add<Text, std::optional<bool>>("chat_publish_endpoint", {"name", "onlyThisDevice"}, chat_publish_endpoint);
  t.add<ChatSettings>("save_chat_settings", {"chat"}, save_chat_settings);
  t.add<Text>("chat_endpoint_published", {"name"}, chat_endpoint_published);
}

}  // namespace vumo::app::commands
