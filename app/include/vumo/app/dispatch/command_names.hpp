#pragma once
// The fixed table of the page's commands, one row each with every fact the dispatcher keeps about
// it, and the exact, allocation-free match of a name. A subject file registers the command's
// arguments and body under the row's name (CommandTable::add); a row without them answers as
// unavailable, a registration without a row stops the program at start.

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace vumo::app {

// The vault files a change seals, for the checks that refuse it before anything is done.
enum class VaultStores : unsigned { None = 0, Contacts = 1, History = 2, ChatKeys = 4 };
constexpr VaultStores operator|(VaultStores a, VaultStores b) {
  return static_cast<VaultStores>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_store(VaultStores set, VaultStores one) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0;
}

struct CommandRow {
  std::string_view name;
  // The vault files the command changes: it is refused before its body runs while nothing it
  // changes could be saved (AppState::vault_write_refusal). chat_send and chat_send_file seal
  // chat-keys.vault only toward a peer with a prekey; that store's failure is theirs when it
  // happens, before anything leaves.
  VaultStores seals = VaultStores::None;
  // It holds a whole backup in memory while it runs, whatever it answers: the freed memory goes
  // back to the system afterwards instead of staying with the thread that ran it.
  bool holds_whole_backup = false;
};

namespace detail {

inline constexpr CommandRow kUnsortedCommandRows[] = {
    // Crypto workbench: messages and files
    {.name = "checksums_create"},
    {.name = "checksums_verify"},
    {.name = "file_decrypt"},
    {.name = "file_encrypt"},
    {.name = "file_sign"},
    {.name = "file_verify"},
    {.name = "label_identity"},
    {.name = "my_identities"},
    {.name = "name_suggestions"},
    {.name = "notepad_decrypt"},
    {.name = "notepad_decrypt_password"},
    {.name = "notepad_encrypt"},
    {.name = "notepad_encrypt_many"},
    {.name = "notepad_encrypt_password"},
    {.name = "notepad_sign"},
    {.name = "notepad_verify"},
    {.name = "resolve_name"},
    // Names, keys and registration jobs
    {.name = "dismiss_name_job"},
    {.name = "identity_overview"},
    {.name = "name_availability"},
    {.name = "register_name"},
    {.name = "rotate_keys"},
    {.name = "wallet_check_backup"},
    {.name = "wallet_new_phrase"},
    {.name = "wallet_restore"},
    // Profiles, directory and activity
    {.name = "activity_feed"},
    {.name = "directory"},
    {.name = "name_key_control"},
    {.name = "new_receive_address"},
    {.name = "publish_profile"},
    {.name = "refresh_names"},
    {.name = "resolve_directory_name"},
    {.name = "resolve_profile"},
    {.name = "save_profile_settings"},
    // Chat and channels
    {.name = "channel_declare"},
    {.name = "channel_follow", .seals = VaultStores::Contacts},
    {.name = "channel_open"},
    {.name = "channel_post"},
    {.name = "channel_posts"},
    {.name = "channel_unfollow", .seals = VaultStores::Contacts},
    {.name = "channels_followed"},
    {.name = "chat_allow", .seals = VaultStores::Contacts},
    {.name = "chat_collect"},
    {.name = "chat_disallow", .seals = VaultStores::Contacts},
    {.name = "chat_endpoint_published"},
    {.name = "chat_export"},
    {.name = "chat_forget", .seals = VaultStores::History | VaultStores::ChatKeys},
    {.name = "chat_open"},
    {.name = "chat_overview"},
    {.name = "chat_publish_endpoint", .seals = VaultStores::ChatKeys},
    {.name = "chat_reset_session", .seals = VaultStores::ChatKeys},
    {.name = "chat_rotate_prekey", .seals = VaultStores::ChatKeys},
    {.name = "chat_search"},
    {.name = "chat_send", .seals = VaultStores::History},
    {.name = "chat_send_file", .seals = VaultStores::History},
    {.name = "hub_info"},
    {.name = "paymail_quote"},
    {.name = "paymail_send", .seals = VaultStores::History},
    {.name = "paymail_set_price"},
    {.name = "save_chat_settings"},
    // Wallet and PayMail
    {.name = "paymail_collect"},
    {.name = "paymail_inbox"},
    {.name = "wallet_address_for_name"},
    {.name = "wallet_deposit_address"},
    {.name = "wallet_history"},
    {.name = "wallet_overview"},
    {.name = "wallet_quote"},
    {.name = "wallet_send"},
    {.name = "wallet_withdraw"},
    // Node, chain and managed node
    {.name = "chain_inspect"},
    {.name = "chain_request_bmm"},
    {.name = "chain_transaction"},
    {.name = "get_settings"},
    {.name = "managed_node_install"},
    {.name = "managed_node_start"},
    {.name = "managed_node_status"},
    {.name = "managed_node_stop"},
    {.name = "node_status"},
    {.name = "save_network_settings"},
    {.name = "save_settings"},
    {.name = "test_connection"},
    // Contacts, lock and backup
    {.name = "contact_add", .seals = VaultStores::Contacts},
    {.name = "contact_block", .seals = VaultStores::Contacts},
    {.name = "contact_remove", .seals = VaultStores::Contacts},
    {.name = "contact_set_note", .seals = VaultStores::Contacts},
    {.name = "contact_trust_current_keys", .seals = VaultStores::Contacts},
    {.name = "contact_unblock", .seals = VaultStores::Contacts},
    {.name = "contacts_overview"},
    {.name = "lock_now"},
    {.name = "lock_remove"},
    {.name = "lock_set"},
    {.name = "lock_set_idle"},
    {.name = "lock_status"},
    {.name = "lock_touch"},
    {.name = "lookup_name"},
    {.name = "unlock"},
    {.name = "vault_export", .holds_whole_backup = true},
    {.name = "vault_import", .holds_whole_backup = true},
    // Hub server
    {.name = "own_hub_start"},
    {.name = "own_hub_status"},
    {.name = "own_hub_stop"},
    {.name = "own_hub_use"},
    {.name = "save_own_hub_settings"},
};

constexpr bool shorter_then_bytes(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace detail

inline constexpr std::size_t kCommandCount = std::size(detail::kUnsortedCommandRows);
inline constexpr std::size_t kShortestCommandName = 6;
inline constexpr std::size_t kLongestCommandName = 26;

namespace detail {

constexpr std::array<CommandRow, kCommandCount> sorted_command_rows() {
  std::array<CommandRow, kCommandCount> rows{};
  std::copy(std::begin(kUnsortedCommandRows), std::end(kUnsortedCommandRows), rows.begin());
  std::sort(rows.begin(), rows.end(), [](const CommandRow& a, const CommandRow& b) {
    return shorter_then_bytes(a.name, b.name);
  });
  return rows;
}

}  // namespace detail

// By length, then by bytes; a command's index in this table is its identity.
inline constexpr std::array<CommandRow, kCommandCount> kCommandRows = detail::sorted_command_rows();

namespace detail {
constexpr std::array<std::string_view, kCommandCount> command_names() {
  std::array<std::string_view, kCommandCount> names{};
  for (std::size_t i = 0; i < kCommandCount; ++i) names[i] = kCommandRows[i].name;
  return names;
}
}  // namespace detail

inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = detail::command_names();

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
