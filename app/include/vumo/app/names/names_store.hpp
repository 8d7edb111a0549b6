#pragma once
// The names store "names.json": own names, registration, key-rotation and profile jobs,
// and (in memory only) the names typed recently.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json_record.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

// An IPv4 socket address: dotted-decimal address, a colon and the port.
struct Ipv4SocketAddr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  static std::optional<Ipv4SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Ipv4SocketAddr&) const = default;
};

struct Publish {
  bool signing_key = false;
  bool encryption_key = false;
  std::optional<Ipv4SocketAddr> socket_addr_v4;
  bool operator==(const Publish&) const = default;
};

struct StageReserving {
  std::string txid;
  bool operator==(const StageReserving&) const = default;
};
struct StageRegistering {
  std::string txid;
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  bool operator==(const StageRegistering&) const = default;
};
struct StageDone {
  std::string seq_id;
  bool operator==(const StageDone&) const = default;
};
struct StageFailed {
  std::string reason;
  bool operator==(const StageFailed&) const = default;
};
using Stage = std::variant<StageReserving, StageRegistering, StageDone, StageFailed>;

struct Registration {
  std::string name;
  Publish publish;
  Stage stage;
  std::uint64_t started_at_ms = 0;
  bool operator==(const Registration&) const = default;
};

struct UpdateStage {
  enum class Kind { Pending, Done, Failed };
  Kind kind = Kind::Pending;
  std::string reason;  // Failed only
  static UpdateStage pending() { return {}; }
  static UpdateStage done() { return {Kind::Done, {}}; }
  static UpdateStage failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  bool operator==(const UpdateStage&) const = default;
};

struct KeyRotation {
  std::string name;
  std::string txid;
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
  UpdateStage stage;
  std::uint64_t started_at_ms = 0;
  bool operator==(const KeyRotation&) const = default;
};

struct ProfilePublish {
  std::string name;
  std::string txid;
  std::string commitment;
  Ipv4SocketAddr socket_addr;
  UpdateStage stage;
  std::uint64_t started_at_ms = 0;
  bool operator==(const ProfilePublish&) const = default;
};

inline constexpr std::size_t kRecentNamesMax = 50;

struct NamesStore {
  std::filesystem::path path;
  std::map<core::Hash32, std::string> own;  // by BLAKE3 of the name
  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
  std::vector<ProfilePublish> profiles;
  std::deque<std::string> recent;  // newest first; never written
  // Set for the whole run when names.json is there but could not be read, or was damaged and
  // could not be moved aside: the store is then not used, and nothing is saved over the file.
  std::optional<std::string> unusable;
};

// The file's form (what names.json holds).
struct NamesFile {
  std::vector<std::string> own;
  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
  std::vector<ProfilePublish> profiles;
};
const core::JsonRecord<Publish>& json_record(core::JsonTag<Publish>);
const core::JsonRecord<NamesFile>& json_record(core::JsonTag<NamesFile>);

core::JsonResult<NamesFile> deserialize_names_store(std::string_view text);
core::JsonResult<std::string> names_store_to_text(const NamesStore& store);  // pretty

// Compact replies.
core::JsonResult<std::string> registration_to_json(const Registration& r);
core::JsonResult<std::string> key_rotation_to_json(const KeyRotation& r);
core::JsonResult<std::string> profile_publish_to_json(const ProfilePublish& p);

// Never fails: a missing file gives an empty store; a file that does not parse is moved aside
// (move_aside, with a warning) so the next save cannot erase it; a file that cannot be read
// stays where it is and leaves the store unusable.
NamesStore load_names_store(const std::filesystem::path& path);
// The failure's text; an unusable store is never saved.
Result<Ok, std::string> save_names_store(const NamesStore& store);
// Whether the name was new; a new name is saved at once (and stays in memory if that fails).
// An unusable store takes no name.
Result<bool, std::string> put_own_name(NamesStore& store, std::string_view name);
// The same for many names with one save, made only when one of them was new: how many were new.
Result<std::size_t, std::string> put_own_names(NamesStore& store, std::span<const std::string> names);
std::optional<std::string> find_own_name(const NamesStore& store, const core::Hash32& hash);
void push_recent_name(NamesStore& store, std::string_view name);

// The page's `publish` argument of register_name.
Result<Publish, std::string> parse_publish_arg(const core::Value& args, std::string_view command = "register_name",
                                               std::string_view key = "publish");

}  // namespace vumo::app

namespace vumo::core {
template <>
struct JsonCodec<app::Ipv4SocketAddr> {
  static JsonResult<app::Ipv4SocketAddr> read(const JsonNode& n);
  static Doc write(const app::Ipv4SocketAddr& a);
};
template <>
struct JsonCodec<app::Registration> {
  static JsonResult<app::Registration> read(const JsonNode& n);
  static Doc write(const app::Registration& r);
};
template <>
struct JsonCodec<app::KeyRotation> {
  static JsonResult<app::KeyRotation> read(const JsonNode& n);
  static Doc write(const app::KeyRotation& r);
};
template <>
struct JsonCodec<app::ProfilePublish> {
  static JsonResult<app::ProfilePublish> read(const JsonNode& n);
  static Doc write(const app::ProfilePublish& p);
};
}  // namespace vumo::core
