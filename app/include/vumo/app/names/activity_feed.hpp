#pragma once
// The activity feed: registrations and record changes of names, paid messages on chain, the
// wallet's transactions and the user's own name jobs, as sentences, newest first. It is built
// afresh on every call; building it brings the name log up to date.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/names/name_log_pass.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"

namespace vumo::app {

enum class ActivityKind { NameRegistered, PaidMessage, Wallet, Job, NameChanged };
std::string_view activity_kind_word(ActivityKind kind);

struct ActivityEvent {
  ActivityKind kind = ActivityKind::NameRegistered;
  std::string detail;
  std::optional<std::string> name;
  std::optional<core::Hash32> hash;
  std::optional<std::string> txid;
  std::optional<std::string> seq_id;
  std::optional<std::int64_t> sats;
  std::optional<std::uint64_t> at_ms;
  bool seen = false;
  std::optional<std::uint64_t> position;
  bool mine = false;
  bool operator==(const ActivityEvent&) const = default;
};
// `seen` is written only when true.
core::Doc activity_event_doc(const ActivityEvent& event);

struct ActivityFeed {
  std::vector<ActivityEvent> events;
  std::uint64_t total_names = 0;
  bool truncated = false;
  Watching watching;
};
core::Doc activity_feed_doc(const ActivityFeed& feed);

// Each chain-wide source is bounded by this many events.
inline constexpr std::size_t kActivitySourceMax = 200;

// The leading number of a sequence id, by which registrations are placed.
std::optional<std::uint64_t> seq_id_position(std::string_view seq_id);

// Fails only without a node client or when the node's list of names cannot be had; the name log
// is then left as it was. Every other failing source only leaves its events out.
Result<ActivityFeed, CommandError> build_activity_feed(AppState& state);

}  // namespace vumo::app
