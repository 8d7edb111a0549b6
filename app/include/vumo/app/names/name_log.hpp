#pragma once
// The name log "namelog.json": a fingerprint of every name's public fields as last seen, and
// the changes noticed from one look at the node's list of names to the next.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

inline constexpr std::size_t kNameLogMaxEvents = 5000;

enum class NameChange { Registered, SigningKey, EncryptionKey, Profile, Address, Fee };

struct Fields {
  std::uint64_t signing = 0;
  std::uint64_t encryption = 0;
  std::uint64_t commitment = 0;
  std::uint64_t address = 0;
  std::optional<std::uint64_t> fee_sats;
  bool operator==(const Fields&) const = default;
};

struct NameEvent {
  std::uint64_t at_ms = 0;
  core::Hash32 hash{};
  NameChange change = NameChange::Registered;
  std::optional<std::uint64_t> from_sats;
  std::optional<std::uint64_t> to_sats;
  bool operator==(const NameEvent&) const = default;
};

struct NameLogDisk {
  std::uint64_t since_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::map<core::Hash32, Fields> names;
  std::vector<NameEvent> events;  // oldest first
  bool operator==(const NameLogDisk&) const = default;
};

struct NameLog {
  std::filesystem::path path;
  NameLogDisk disk;
  // Set for the whole run when namelog.json is there but could not be read, or was damaged and
  // could not be moved aside: no pass runs, and nothing is saved over the file.
  std::optional<std::string> unusable;
};

// The public fields of one name's record as texts: the key texts, the commitment as 64
// lower-case hex digits, the IPv4 socket address as "a.b.c.d:port"; and the PayMail fee.
struct NameSnapshot {
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  std::optional<std::string> commitment_hex;
  std::optional<std::string> socket_addr_v4;
  std::optional<std::uint64_t> paymail_fee_sats;
};

// 0 for an absent field; else the first 8 bytes of BLAKE3 of the text, little-endian, lowest bit set.
std::uint64_t field_fingerprint(const std::optional<std::string>& text);
Fields snapshot_fields(const NameSnapshot& s);

std::string_view name_change_word(NameChange c);

const core::JsonRecord<Fields>& json_record(core::JsonTag<Fields>);
const core::JsonRecord<NameEvent>& json_record(core::JsonTag<NameEvent>);
const core::JsonRecord<NameLogDisk>& json_record(core::JsonTag<NameLogDisk>);

core::JsonResult<NameLogDisk> deserialize_name_log(std::string_view text);
core::JsonResult<std::string> name_log_to_text(const NameLogDisk& disk);  // compact

// Never fails: a missing file gives an empty log; a file that does not parse is moved aside
// (move_aside, with a warning) so the next pass cannot erase it; a file that cannot be read stays
// where it is and leaves the log unusable.
NameLog load_name_log(const std::filesystem::path& path);
// One pass over every registered name in the node's order; saves the log (a failed save is
// logged) and returns this pass's events. An unusable log refuses the pass with its text.
Result<std::vector<NameEvent>, std::string> update_name_log(
    NameLog& log, const std::vector<std::pair<core::Hash32, NameSnapshot>>& names, std::uint64_t now_ms);

}  // namespace vumo::app

namespace vumo::core {
template <>
struct JsonCodec<app::NameChange> {
  static JsonResult<app::NameChange> read(const JsonNode& n);
  static Doc write(app::NameChange c);
};
}  // namespace vumo::core
