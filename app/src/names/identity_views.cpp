/*
 * Shapes names and identity data for JSON and puts name lists into a fixed order. `name_view`
 * flattens a hash, an optional name and an optional node record into one `NameView`, and
 * `sort_name_views` orders a list of such views in place. The `json_record` overloads bind JSON
 * keys to struct members; each table is built once, on the first call, and then shared by
 * reference.
 */
#include "vumo/app/names/identity_views.hpp"

#include <algorithm>

#include "vumo/core/hex.hpp"

namespace vumo::app {

const core::JsonRecord<NameView>& json_record(core::JsonTag<NameView>) {
  static const auto r = core::JsonRecord<NameView>("struct NameView")
                            .field("hash", &NameView::hash)
                            .field("name", &NameView::name)
                            .field("seq_id", &NameView::seq_id)
                            .field("signing_key", &NameView::signing_key)
                            .field("encryption_key", &NameView::encryption_key)
                            .field("socket_addr_v4", &NameView::socket_addr_v4)
                            .field("socket_addr_v6", &NameView::socket_addr_v6)
                            .field("commitment", &NameView::commitment)
                            .field("paymail_fee_sats", &NameView::paymail_fee_sats);
  return r;
}

const core::JsonRecord<IdentityOverview>& json_record(core::JsonTag<IdentityOverview>) {
  static const auto r = core::JsonRecord<IdentityOverview>("struct IdentityOverview")
                            .field("has_seed", &IdentityOverview::has_seed)
                            .field("names", &IdentityOverview::names)
                            .field("registrations", &IdentityOverview::registrations)
                            .field("rotations", &IdentityOverview::rotations)
                            .field("profile_jobs", &IdentityOverview::profile_jobs);
  return r;
}

const core::JsonRecord<NameAvailability>& json_record(core::JsonTag<NameAvailability>) {
  static const auto r = core::JsonRecord<NameAvailability>("struct NameAvailability")
                            .field("name", &NameAvailability::name)
                            .field("available", &NameAvailability::available);
  return r;
}

NameView name_view(const core::Hash32& hash, std::optional<std::string> name,
                   const std::optional<rpc::BitNameData>& record) {
  NameView view;
  view.hash = core::hex_encode_32(hash);
  view.name = std::move(name);
  // Without a record the remaining fields keep the defaults of `NameView`, so the hash and the
  // name still reach the caller.
  if (!record) return view;
  const rpc::MutableBitNameData& data = record->data;
  view.seq_id = record->seq_id;
  view.signing_key = data.signing_pubkey;
  view.encryption_key = data.encryption_pubkey;
  view.socket_addr_v4 = data.socket_addr_v4;
  view.socket_addr_v6 = data.socket_addr_v6;
  if (data.commitment) view.commitment = core::hex_encode_32(*data.commitment);
  view.paymail_fee_sats = data.paymail_fee_sats;
  return view;
}

// Named views come first in byte order, unnamed ones after them in the order they came in, since
// the sort is stable. For example [none, "bob", "Zed"] becomes ["Zed", "bob", none], as 'Z' (0x5A)
// is below 'b' (0x62).
void sort_name_views(std::vector<NameView>& views) {
  std::stable_sort(views.begin(), views.end(), [](const NameView& a, const NameView& b) {
    if (a.name && b.name) return *a.name < *b.name;  // char_traits<char> compares as unsigned bytes
    // Two unnamed views give false both ways and so count as equal, which the sort needs for a
    // valid ordering.
    return a.name.has_value() && !b.name.has_value();
  });
}

}  // namespace vumo::app
