#pragma once
// The fixed table of the page's command names and the exact, allocation-free match of a name.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vumo::app {

inline constexpr std::size_t kCommandCount = 103;
inline constexpr std::size_t kShortestCommandName = 6;
inline constexpr std::size_t kLongestCommandName = 26;

namespace detail {

inline constexpr std::array<std::string_view, kCommandCount> kUnsortedCommandNames = {
    // Crypto workbench: messages and files
    "checksums_create", "checksums_verify", "file_decrypt", "file_encrypt", "file_sign", "file_verify",
    "label_identity", "my_identities", "name_suggestions", "notepad_decrypt", "notepad_decrypt_password",
    "notepad_encrypt", "notepad_encrypt_many", "notepad_encrypt_password", "notepad_sign", "notepad_verify",
    "resolve_name",
    // Names, keys and registration jobs
    "dismiss_name_job", "identity_overview", "name_availability", "register_name", "rotate_keys",
    "wallet_check_backup", "wallet_new_phrase", "wallet_restore",
    // Profiles, directory and activity
    "activity_feed", "directory", "name_key_control", "new_receive_address", "publish_profile", "refresh_names",
    "resolve_directory_name", "resolve_profile", "save_profile_settings",
    // Chat and channels
    "channel_declare", "channel_follow", "channel_open", "channel_post", "channel_posts", "channel_unfollow",
    "channels_followed", "chat_allow", "chat_collect", "chat_disallow", "chat_endpoint_published", "chat_export",
    "chat_forget", "chat_open", "chat_overview", "chat_publish_endpoint", "chat_reset_session",
    "chat_rotate_prekey", "chat_search", "chat_send", "chat_send_file", "hub_info", "paymail_quote",
    "paymail_send", "paymail_set_price", "save_chat_settings",
    // Wallet and PayMail
    "paymail_collect", "paymail_inbox", "wallet_address_for_name", "wallet_deposit_address", "wallet_history",
    "wallet_overview", "wallet_quote", "wallet_send", "wallet_withdraw",
    // Node, chain and managed node
    "chain_inspect", "chain_request_bmm", "chain_transaction", "get_settings", "managed_node_install",
    "managed_node_start", "managed_node_status", "managed_node_stop", "node_status", "save_network_settings",
    "save_settings", "test_connection",
    // Contacts, lock and backup
    "contact_add", "contact_block", "contact_remove", "contact_set_note", "contact_trust_current_keys",
    "contact_unblock", "contacts_overview", "lock_now", "lock_remove", "lock_set", "lock_set_idle", "lock_status",
    "lock_touch", "lookup_name", "unlock", "vault_export", "vault_import",
    // Hub server
    "own_hub_start", "own_hub_status", "own_hub_stop", "own_hub_use", "save_own_hub_settings",
};

constexpr bool shorter_then_bytes(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr std::array<std::string_view, kCommandCount> sorted_command_names() {
  auto names = kUnsortedCommandNames;
  std::sort(names.begin(), names.end(), shorter_then_bytes);
  return names;
}

}  // namespace detail

// By length, then by bytes; a command's index in this table is its identity.
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = detail::sorted_command_names();

namespace detail {

// For each length, where its names start in kCommandNames (one past the end at index length + 1).
constexpr std::array<std::size_t, kLongestCommandName + 2> length_starts() {
  std::array<std::size_t, kLongestCommandName + 2> starts{};
  for (std::size_t len = 0; len < starts.size(); ++len) {
    std::size_t i = 0;
    while (i < kCommandCount && kCommandNames[i].size() < len) ++i;
    starts[len] = i;
  }
  return starts;
}
inline constexpr auto kLengthStarts = length_starts();

constexpr bool names_are_distinct() {
  for (std::size_t i = 1; i < kCommandCount; ++i)
    if (kCommandNames[i - 1] == kCommandNames[i]) return false;
  return true;
}
static_assert(names_are_distinct());
static_assert(kCommandNames.front().size() == kShortestCommandName);
static_assert(kCommandNames.back().size() == kLongestCommandName);

}  // namespace detail

// The table index of exactly this name (case kept, nothing trimmed), or none.
constexpr std::optional<std::size_t> find_command(std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return std::nullopt;
  for (std::size_t i = detail::kLengthStarts[name.size()]; i < detail::kLengthStarts[name.size() + 1]; ++i)
    if (kCommandNames[i] == name) return i;
  return std::nullopt;
}

}  // namespace vumo::app
