#pragma once
// A typed BitName looked up on chain: the one lookup the workbench, the profile resolution and the
// hub's name answers all start from.

#include <string>
#include <string_view>

#include "vumo/core/bytes.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

using core::NotepadError;

// A typed name found on chain.
struct NameLookup {
  rpc::BitNameData data;  // as the node returned it
  std::string name;       // the typed name without surrounding white space
  core::Hash32 hash{};    // BLAKE3 of `name`
};

// Input check (no node call when it fails), then one `bitname_data` call.
Result<NameLookup, NotepadError> lookup_bitname(rpc::RpcClient& client, std::string_view typed);

}  // namespace vumo::app
