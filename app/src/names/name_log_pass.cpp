#include "vumo/app/names/name_log_pass.hpp"

#include "vumo/core/hex.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"

namespace vumo::app {

core::Doc watching_doc(const Watching& w) {
  core::Doc d = core::Doc::object();
  d["since_ms"] = w.since_ms;
  d["last_seen_ms"] = w.last_seen_ms;
  d["names"] = w.names;
  return d;
}

NameSnapshot name_snapshot(const rpc::BitNameData& data) {
  const rpc::MutableBitNameData& d = data.data;
  NameSnapshot s;
  s.signing_key = d.signing_pubkey;
  s.encryption_key = d.encryption_pubkey;
  if (d.commitment) s.commitment_hex = core::hex_encode_32(*d.commitment);
  if (d.socket_addr_v4) s.socket_addr_v4 = d.socket_addr_v4->text();
  s.paymail_fee_sats = d.paymail_fee_sats;
  return s;
}

NameLogPass merge_name_log(AppState& state, const std::vector<rpc::BitNameEntry>& names, CopyEvents copy) {
  // The snapshots are made before the lock is taken; only the merge itself holds it.
  std::vector<std::pair<core::Hash32, NameSnapshot>> snapshots;
  snapshots.reserve(names.size());
  for (const auto& entry : names) snapshots.emplace_back(entry.hash, name_snapshot(entry.data));

  NameLogPass pass;
  auto inner = state.state_write();
  const std::uint64_t now = now_ms();
  NameLog& log = inner->name_log;
  // An unusable log already said so when it was loaded; the feed and directory still answer.
  if (auto added = update_name_log(log, snapshots, now)) pass.added = std::move(*added);
  if (copy == CopyEvents::Yes) pass.events = log.disk.events;
  pass.watching = {log.disk.since_ms, log.disk.last_seen_ms, static_cast<std::uint64_t>(log.disk.names.size())};
  return pass;
}

}  // namespace vumo::app
