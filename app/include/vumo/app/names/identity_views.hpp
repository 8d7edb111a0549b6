#pragma once
// The replies of the own-names view: every name the wallet holds with its record on chain, the
// stored name jobs, and whether a typed name is still free.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/app/names/names_store.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/rpc/name_records.hpp"

namespace vumo::app {

// One held name. Every field after `name` is absent when the name is not registered (yet).
struct NameView {
  std::string hash;                 // 64 lower-case hex digits
  std::optional<std::string> name;  // when the names store knows the text
  std::optional<std::string> seq_id;
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  std::optional<rpc::SocketAddrV4> socket_addr_v4;
  std::optional<rpc::SocketAddrV6> socket_addr_v6;
  std::optional<std::string> commitment;  // 64 lower-case hex digits
  std::optional<std::uint64_t> paymail_fee_sats;
  bool operator==(const NameView&) const = default;
};

struct IdentityOverview {
  bool has_seed = false;
  std::vector<NameView> names;
  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
  std::vector<ProfilePublish> profile_jobs;
};

struct NameAvailability {
  std::string name;  // trimmed
  bool available = false;
};

const core::JsonRecord<NameView>& json_record(core::JsonTag<NameView>);
const core::JsonRecord<IdentityOverview>& json_record(core::JsonTag<IdentityOverview>);
const core::JsonRecord<NameAvailability>& json_record(core::JsonTag<NameAvailability>);

// The view of a held name from its hash, the known text and the node's record (none: missing).
NameView name_view(const core::Hash32& hash, std::optional<std::string> name,
                   const std::optional<rpc::BitNameData>& record);

// Named entries first in byte order of the name, then the unnamed ones as they came (stable).
void sort_name_views(std::vector<NameView>& views);

}  // namespace vumo::app
