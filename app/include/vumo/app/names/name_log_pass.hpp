#pragma once
// One look at the node's list of names, merged into the state's name log: the merge, its save and
// the copies the caller needs happen in one hold of the write lock, with no node call inside.

#include <cstdint>
#include <cstring>
#include <vector>

#include "vumo/app/names/name_log.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/name_records.hpp"

namespace vumo::app {

// The name log's window as the feed and the directory report it.
struct Watching {
  std::uint64_t since_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t names = 0;
  bool operator==(const Watching&) const = default;
};
core::Doc watching_doc(const Watching& w);

// The fields of a node record the log keeps fingerprints of, in their text forms.
NameSnapshot name_snapshot(const rpc::BitNameData& data);

struct NameLogPass {
  std::vector<NameEvent> added;   // this pass's events
  std::vector<NameEvent> events;  // the whole log after the pass, oldest first (when asked for)
  Watching watching;
};

// Name hashes are BLAKE3 output, so their first bytes already spread evenly.
struct NameHashHasher {
  std::size_t operator()(const core::Hash32& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

enum class CopyEvents { No, Yes };

// Merges `names` (the node's `bitnames`, in its order) at the current time. A log that could not
// be read at start takes no pass; the window and events are then those it holds.
NameLogPass merge_name_log(AppState& state, const std::vector<rpc::BitNameEntry>& names, CopyEvents copy);

}  // namespace vumo::app
