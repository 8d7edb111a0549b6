/*
 * Carries out name lookups, signing and decryption through the node client, turning each RPC error
 * into a core::NodeFailure with node_failure. The rpc:: prefix on the calls matters: without it,
 * the name would find the member function itself and not the free function.
 */
#include "vumo/rpc/node_access.hpp"

#include "vumo/rpc/methods.hpp"

namespace vumo::rpc {

Result<std::optional<core::NameRecord>, core::NodeFailure> RpcNodeAccess::bitname_data(const core::Hash32& name_hash) {
  auto r = rpc::bitname_data(*client_, name_hash);
  if (!r) return Unexpected(node_failure(std::move(r.error())));
  // A name without data is a successful, empty answer, kept apart from a failed call.
  if (!*r) return std::optional<core::NameRecord>{};
  auto& d = **r;
  // Only the sequence id and the two public keys are passed on; the commitment, socket addresses
  // and fee are dropped.
  return std::optional<core::NameRecord>(
      core::NameRecord{std::move(d.seq_id), std::move(d.data.signing_pubkey), std::move(d.data.encryption_pubkey)});
}

Result<std::string, core::NodeFailure> RpcNodeAccess::sign_arbitrary_msg(std::string_view verifying_key,
                                                                         std::string_view message) {
  auto r = rpc::sign_arbitrary_msg(*client_, verifying_key, message);
  if (!r) return Unexpected(node_failure(std::move(r.error())));
  return std::move(*r);
}

Result<core::Bytes, core::NodeFailure> RpcNodeAccess::decrypt_msg(std::string_view encryption_key,
                                                                  std::string_view ciphertext) {
  auto r = rpc::decrypt_msg(*client_, encryption_key, ciphertext);
  if (!r) return Unexpected(node_failure(std::move(r.error())));
  return std::move(*r);
}

}  // namespace vumo::rpc
