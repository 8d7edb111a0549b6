/*
 * Checks the typed name before anything is sent, then asks the node for the record under the
 * BLAKE3 hash of the checked form. A failed call and an unregistered name give different errors.
 */
#include "vumo/services/name_lookup.hpp"

#include <utility>

#include "vumo/core/blake3.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app {

Result<NameLookup, NotepadError> lookup_bitname(rpc::RpcClient& client, std::string_view typed) {
  VUMO_TRY_ASSIGN(std::string_view name, core::check_bitname_input(typed));
  const core::Hash32 hash = core::blake3_hash(name);
  auto record = rpc::bitname_data(client, hash);
  if (!record) return Unexpected(NotepadError::from_node(std::move(record).error()));
  if (!*record) return Unexpected(NotepadError::not_registered(name));
  return NameLookup{std::move(**record), std::string(name), hash};
}

}  // namespace vumo::app
