// An own name's chat prekey, kept in chat-keys.vault before anyone may learn of it: a published
// prekey whose secret is gone makes every first message toward it unreadable.

#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/core/ratchet.hpp"

namespace vumo::app {

Result<core::KeyPair, CommandError> ensure_prekey(AppState& state, std::string_view name) {
  if (!state.current_vault_key()) return Unexpected(command_error_internal(std::string(kKeychainWaitText)));
  auto kept = state.update_chat_keys([&](core::ChatKeys& keys) {
    auto it = keys.prekeys.find(std::string(name));
    if (it == keys.prekeys.end()) it = keys.prekeys.emplace(std::string(name), core::keypair_generate()).first;
    return it->second;
  });
  if (!kept) return Unexpected(command_error_from_vault(kept.error()));
  return std::move(*kept);
}

}  // namespace vumo::app
