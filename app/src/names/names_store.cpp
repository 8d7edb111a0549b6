/*
 * Keeps names and three kinds of job record in one JSON file, and converts each to and from that
 * JSON. Loading parses the text into a NamesFile and keys the names by their BLAKE3 hash; saving
 * lists them without the hashes and writes the whole file again. Job records are read in two
 * passes: JobReader takes the keys listed for the record, then looks among the rest for the stage
 * and what that stage needs. Once `unusable` is set, saving and adding names are refused, so a
 * file that could not be read or moved aside is not overwritten. Recent names stay in memory.
 */
#include "vumo/app/names/names_store.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "vumo/app/state/settings.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

std::optional<Ipv4SocketAddr> Ipv4SocketAddr::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  // These checks are why the from_chars result below can go unread: one to five digits always
  // parse, and the largest, 99999, fits in `value`. They also refuse signs and spaces, so "+80" is
  // no port.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  // Five digits can still be too many for a port: 65535 passes, 65536 does not. Without this the
  // cast below would wrap it to 0.
  if (value > 65535) return std::nullopt;
  Ipv4SocketAddr a;
  // inet_pton wants a terminated string, which is why the host was copied out of the view. It
  // takes only full dotted decimal and stores the bytes in network order, so ip[0] is the first
  // number, as to_string expects.
  if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

std::string Ipv4SocketAddr::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

}  // namespace vumo::app

namespace vumo::core {

namespace {

// Gives duplicate-key errors a place to point at: just past the member's key where that is
// recorded, otherwise the end of the whole node.
std::optional<JsonPosition> key_end(const JsonNode& n, std::size_t m) {
  if (m < n.members().size())
    if (auto at = n.members()[m].key_end()) return at;
  return n.end();
}

// Reads the members of a job record: its own keys when met, everything else held back for
// the stage, which is read after the record's required keys have been checked.
class JobReader {
 public:
  // Only a reference to the node is kept, so it must outlive the reader. `seen_` takes its size
  // from the member `own_`, which works because `own_` is declared, and so initialised, first.
  JobReader(const JsonNode& n, std::vector<std::string_view> own) : n_(n), own_(std::move(own)), seen_(own_.size()) {}

  // Calls read(index, value) for each own key, refusing repeats; keeps the rest.
  template <class F>
  JsonResult<Ok> scan(F read) {
    // Members are visited in document order, so the first bad or repeated own key is the one
    // reported.
    for (std::size_t m = 0; m < n_.members().size(); ++m) {
      const auto& [key, value] = n_.members()[m];
      auto it = std::find(own_.begin(), own_.end(), key);
      if (it == own_.end()) {
        // Only the index is kept, and nothing is refused here. An unknown key that no stage asks
        // for is therefore ignored.
        held_.push_back(m);
        continue;
      }
      // The index is the key's place in the list given to the constructor. The switch in each
      // caller's lambda depends on that order, so the list and the cases must change together.
      const std::size_t i = static_cast<std::size_t>(it - own_.begin());
      if (seen_[i]) return Unexpected(json_duplicate_field(key, key_end(n_, m)));
      seen_[i] = true;
      VUMO_TRY(read(i, value));
    }
    return Ok{};
  }

  // Must run after scan, which fills `seen_`. The first absent index in `order` is the one
  // reported; optional keys are simply left out of the list.
  JsonResult<Ok> require(std::initializer_list<std::size_t> order) const {
    for (auto i : order)
      if (!seen_[i]) return Unexpected(json_missing_field(own_[i], n_.end()));
    return Ok{};
  }

  // A held-back member by key; a repeat is refused.
  JsonResult<const JsonNode*> held(std::string_view key) const {
    // An absent key gives a null pointer, not an error, so callers decide whether it was required.
    // Repeats are noticed only for keys that are asked for: two "reason" members in a pending
    // record pass.
    const JsonNode* found = nullptr;
    for (auto m : held_) {
      if (n_.members()[m].first != key) continue;
      if (found) return Unexpected(json_duplicate_field(key, key_end(n_, m)));
      found = &n_.members()[m].second;
    }
    return found;
  }

  JsonResult<std::string> held_text(std::string_view key) const {
    VUMO_TRY_ASSIGN(const JsonNode* v, held(key));
    if (!v) return Unexpected(json_missing_field(key, n_.end()));
    return JsonCodec<std::string>::read(*v);
  }

  JsonResult<std::optional<std::string>> held_opt_text(std::string_view key) const {
    VUMO_TRY_ASSIGN(const JsonNode* v, held(key));
    // Absence is a valid answer here, unlike in held_text, which reports a missing field.
    if (!v) return std::optional<std::string>{};
    return JsonCodec<std::optional<std::string>>::read(*v);
  }

  // The index of the stage word among `words`; numbers name a stage by its index.
  JsonResult<std::size_t> tag(const std::vector<std::string_view>& words) const {
    VUMO_TRY_ASSIGN(const JsonNode* v, held("stage"));
    if (!v) return Unexpected(json_missing_field("stage", n_.end()));
    if (v->is_string()) {
      for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == v->string()) return i;
      return Unexpected(json_unknown_variant(v->string(), words, v->end()));
    }
    // With the words pending, done and failed, 2 means failed and 3 is refused. The order of the
    // words is thus part of the file format, not just their spelling.
    if (v->type() == JsonNode::Type::Unsigned) {
      if (v->u() < words.size()) return static_cast<std::size_t>(v->u());
      return Unexpected(json_invalid_value(*v, fmt::format("variant index 0 <= i < {}", words.size())));
    }
    return Unexpected(json_invalid_type(*v, "variant identifier"));
  }

 private:
  const JsonNode& n_;
  std::vector<std::string_view> own_;
  std::vector<bool> seen_;
  std::vector<std::size_t> held_;
};

// Gives every field the same result type, whatever its own type, so one scan lambda can return
// from all its cases.
template <class M>
JsonResult<Ok> read_into(M& out, const JsonNode& v) {
  VUMO_TRY_ASSIGN(out, JsonCodec<M>::read(v));
  return Ok{};
}

JsonResult<app::UpdateStage> read_update_stage(const JobReader& r) {
  // The order must match the index tests below, and the words must match those in
  // write_update_stage.
  VUMO_TRY_ASSIGN(std::size_t i, r.tag({"pending", "done", "failed"}));
  if (i == 0) return app::UpdateStage::pending();
  if (i == 1) return app::UpdateStage::done();
  // Reached only for failed, the one stage that carries data. A reason on a pending or done record
  // is not looked at.
  VUMO_TRY_ASSIGN(std::string reason, r.held_text("reason"));
  return app::UpdateStage::failed(std::move(reason));
}

void write_update_stage(Doc& d, const app::UpdateStage& s) {
  switch (s.kind) {
    case app::UpdateStage::Kind::Pending: d["stage"] = "pending"; break;
    case app::UpdateStage::Kind::Done: d["stage"] = "done"; break;
    case app::UpdateStage::Kind::Failed:
      d["stage"] = "failed";
      d["reason"] = s.reason;
      break;
  }
}

}  // namespace

JsonResult<app::Ipv4SocketAddr> JsonCodec<app::Ipv4SocketAddr>::read(const JsonNode& n) {
  if (!n.is_string()) return Unexpected(json_invalid_type(n, "IPv4 socket address"));
  auto a = app::Ipv4SocketAddr::parse(n.string());
  if (!a) return Unexpected(json_custom("invalid IPv4 socket address syntax", n.end()));
  return *a;
}

Doc JsonCodec<app::Ipv4SocketAddr>::write(const app::Ipv4SocketAddr& a) { return a.to_string(); }

JsonResult<app::Registration> JsonCodec<app::Registration>::read(const JsonNode& n) {
  // Checked before the reader is built, since scan goes through the node's members.
  if (!n.is_object()) return Unexpected(json_invalid_type(n, "struct Registration"));
  app::Registration out;
  JobReader r(n, {"name", "publish", "started_at_ms"});
  VUMO_TRY(r.scan([&](std::size_t i, const JsonNode& v) -> JsonResult<Ok> {
    switch (i) {
      case 0: return read_into(out.name, v);
      case 1: return read_into(out.publish, v);
      // Stands for index 2, started_at_ms, as scan passes only indexes into the list above.
      default: return read_into(out.started_at_ms, v);
    }
  }));
  // Comes before the stage is read, so a record lacking both its name and its stage is reported as
  // lacking the name.
  VUMO_TRY(r.require({0, 1, 2}));
  // The position of each word is the case number below, and the spelling must match what write
  // puts out.
  VUMO_TRY_ASSIGN(std::size_t stage, r.tag({"reserving", "registering", "done", "failed"}));
  switch (stage) {
    case 0: {
      VUMO_TRY_ASSIGN(std::string txid, r.held_text("txid"));
      out.stage = app::StageReserving{std::move(txid)};
      break;
    }
    case 1: {
      app::StageRegistering s;
      VUMO_TRY_ASSIGN(s.txid, r.held_text("txid"));
      // Both keys may be absent while registering, but the txid may not.
      VUMO_TRY_ASSIGN(s.signing_key, r.held_opt_text("signing_key"));
      VUMO_TRY_ASSIGN(s.encryption_key, r.held_opt_text("encryption_key"));
      out.stage = std::move(s);
      break;
    }
    case 2: {
      VUMO_TRY_ASSIGN(std::string seq_id, r.held_text("seq_id"));
      out.stage = app::StageDone{std::move(seq_id)};
      break;
    }
    default: {
      VUMO_TRY_ASSIGN(std::string reason, r.held_text("reason"));
      out.stage = app::StageFailed{std::move(reason)};
      break;
    }
  }
  return out;
}

Doc JsonCodec<app::Registration>::write(const app::Registration& r) {
  Doc d = Doc::object();
  d["name"] = r.name;
  d["publish"] = json_doc(r.publish);
  // The last branch takes whatever is not named before it. A new stage type with a `reason` member
  // would be written as "failed", so give it a branch here as well as a word and a case in read.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, app::StageReserving>) {
          d["stage"] = "reserving";
          d["txid"] = s.txid;
        } else if constexpr (std::is_same_v<S, app::StageRegistering>) {
          d["stage"] = "registering";
          d["txid"] = s.txid;
          // The member is written even when there is no key, though read also accepts a record
          // without it.
          d["signing_key"] = JsonCodec<std::optional<std::string>>::write(s.signing_key);
          d["encryption_key"] = JsonCodec<std::optional<std::string>>::write(s.encryption_key);
        } else if constexpr (std::is_same_v<S, app::StageDone>) {
          d["stage"] = "done";
          d["seq_id"] = s.seq_id;
        } else {
          d["stage"] = "failed";
          d["reason"] = s.reason;
        }
      },
      r.stage);
  d["started_at_ms"] = r.started_at_ms;
  return d;
}

JsonResult<app::KeyRotation> JsonCodec<app::KeyRotation>::read(const JsonNode& n) {
  if (!n.is_object()) return Unexpected(json_invalid_type(n, "struct KeyRotation"));
  app::KeyRotation out;
  JobReader r(n, {"name", "txid", "signing_key", "encryption_key", "started_at_ms"});
  VUMO_TRY(r.scan([&](std::size_t i, const JsonNode& v) -> JsonResult<Ok> {
    switch (i) {
      case 0: return read_into(out.name, v);
      case 1: return read_into(out.txid, v);
      case 2: return read_into(out.signing_key, v);
      case 3: return read_into(out.encryption_key, v);
      default: return read_into(out.started_at_ms, v);
    }
  }));
  // Leaves out 2 and 3, so signing_key and encryption_key may be absent; name, txid and
  // started_at_ms may not.
  VUMO_TRY(r.require({0, 1, 4}));
  VUMO_TRY_ASSIGN(out.stage, read_update_stage(r));
  return out;
}

Doc JsonCodec<app::KeyRotation>::write(const app::KeyRotation& r) {
  Doc d = Doc::object();
  d["name"] = r.name;
  d["txid"] = r.txid;
  d["signing_key"] = JsonCodec<std::optional<std::string>>::write(r.signing_key);
  d["encryption_key"] = JsonCodec<std::optional<std::string>>::write(r.encryption_key);
  write_update_stage(d, r.stage);
  d["started_at_ms"] = r.started_at_ms;
  return d;
}

JsonResult<app::ProfilePublish> JsonCodec<app::ProfilePublish>::read(const JsonNode& n) {
  if (!n.is_object()) return Unexpected(json_invalid_type(n, "struct ProfilePublish"));
  app::ProfilePublish out;
  JobReader r(n, {"name", "txid", "commitment", "socket_addr", "started_at_ms"});
  VUMO_TRY(r.scan([&](std::size_t i, const JsonNode& v) -> JsonResult<Ok> {
    switch (i) {
      case 0: return read_into(out.name, v);
      case 1: return read_into(out.txid, v);
      case 2: return read_into(out.commitment, v);
      // The address goes through its own codec, so one that does not parse makes the whole record
      // fail.
      case 3: return read_into(out.socket_addr, v);
      default: return read_into(out.started_at_ms, v);
    }
  }));
  VUMO_TRY(r.require({0, 1, 2, 3, 4}));
  VUMO_TRY_ASSIGN(out.stage, read_update_stage(r));
  return out;
}

Doc JsonCodec<app::ProfilePublish>::write(const app::ProfilePublish& p) {
  Doc d = Doc::object();
  d["name"] = p.name;
  d["txid"] = p.txid;
  d["commitment"] = p.commitment;
  d["socket_addr"] = p.socket_addr.to_string();
  write_update_stage(d, p.stage);
  d["started_at_ms"] = p.started_at_ms;
  return d;
}

}  // namespace vumo::core

namespace vumo::app {

namespace {
constexpr std::string_view kNamesStoreLogTarget = "vumo_lib::state";
}

const core::JsonRecord<Publish>& json_record(core::JsonTag<Publish>) {
  // Built once, on the first call, and kept until exit, so the returned reference stays valid.
  static const auto r = core::JsonRecord<Publish>("struct Publish")
                            .field("signing_key", &Publish::signing_key)
                            .field("encryption_key", &Publish::encryption_key)
                            .field("socket_addr_v4", &Publish::socket_addr_v4, core::kJsonDefault);
  return r;
}

const core::JsonRecord<NamesFile>& json_record(core::JsonTag<NamesFile>) {
  static const auto r = core::JsonRecord<NamesFile>("struct NamesStore")
                            .field("own", &NamesFile::own)
                            .field("registrations", &NamesFile::registrations, core::kJsonDefault)
                            .field("rotations", &NamesFile::rotations, core::kJsonDefault)
                            .field("profiles", &NamesFile::profiles, core::kJsonDefault);
  return r;
}

core::JsonResult<NamesFile> deserialize_names_store(std::string_view text) {
  return core::json_from_text<NamesFile>(text);
}

core::JsonResult<std::string> names_store_to_text(const NamesStore& store) {
  NamesFile file;
  file.own.reserve(store.own.size());
  // The hashes are dropped because loading computes them again from the names.
  for (const auto& [hash, name] : store.own) file.own.push_back(name);
  file.registrations = store.registrations;
  file.rotations = store.rotations;
  file.profiles = store.profiles;
  return core::json_text_pretty(file);
}

core::JsonResult<std::string> registration_to_json(const Registration& r) { return core::json_text(r); }
core::JsonResult<std::string> key_rotation_to_json(const KeyRotation& r) { return core::json_text(r); }
core::JsonResult<std::string> profile_publish_to_json(const ProfilePublish& p) { return core::json_text(p); }

// Always returns a store. A missing file gives an empty one, an unreadable file an unusable one,
// and a damaged file an empty one once the file has been moved aside.
NamesStore load_names_store(const std::filesystem::path& path) {
  NamesStore store;
  store.path = path;
  const std::string file = path.filename().string();
  auto text = read_own_file_text(path, kSmallStoreLimit);
  if (!text) {
    // No file yet is not a failure: the store stays usable, and the first save creates the file.
    if (text.error() == std::errc::no_such_file_or_directory) return store;
    store.unusable = "cannot read " + file + ": " + io_text(text.error());
    log_warn(kNamesStoreLogTarget, "cannot read the names store", {{"path", path.string()}, {"err", io_text(text.error())}});
    return store;
  }
  auto parsed = deserialize_names_store(*text);
  if (parsed) {
    // The move is only a cast until try_emplace builds the entry, so the hash is taken from the
    // intact name. A name listed twice keeps its first entry.
    for (auto& name : parsed->own) store.own.try_emplace(core::blake3_hash(name), std::move(name));
    store.registrations = std::move(parsed->registrations);
    store.rotations = std::move(parsed->rotations);
    store.profiles = std::move(parsed->profiles);
    return store;
  }
  const std::string err = parsed.error().display();
  auto backup = move_aside(path);
  if (!backup) {
    // The damaged file is still at its path, so the store is closed to saving; otherwise the next
    // save would replace the only copy.
    store.unusable = file + " is damaged and cannot be moved aside: " + io_text(backup.error());
    log_warn(kNamesStoreLogTarget, "names store is invalid and cannot be moved aside",
             {{"path", path.string()}, {"err", err}, {"move_err", io_text(backup.error())}});
    return store;
  }
  // `unusable` stays empty here: the old content is kept in the backup, so new saves may take the
  // path.
  log_warn(kNamesStoreLogTarget, "names store is invalid, starting empty",
           {{"path", path.string()}, {"err", err}, {"backup", backup->string()}});
  return store;
}

Result<Ok, std::string> save_names_store(const NamesStore& store) {
  if (store.unusable) return Unexpected(*store.unusable);
  auto text = names_store_to_text(store);
  if (!text) return Unexpected(text.error().display());
  if (auto written = write_via_tmp(store.path, *text); !written) return Unexpected(io_text(written.error()));
  return Ok{};
}

Result<bool, std::string> put_own_name(NamesStore& store, std::string_view name) {
  if (store.unusable) return Unexpected(*store.unusable);
  auto [it, inserted] = store.own.try_emplace(core::blake3_hash(name), std::string(name));
  // A name already held returns false without writing the file.
  if (!inserted) return false;
  VUMO_TRY(save_names_store(store));
  return true;
}

Result<std::size_t, std::string> put_own_names(NamesStore& store, std::span<const std::string> names) {
  if (store.unusable) return Unexpected(*store.unusable);
  std::size_t added = 0;
  for (const auto& name : names)
    if (store.own.try_emplace(core::blake3_hash(name), name).second) ++added;
  // One write covers the whole batch, and none is made if nothing was new. Adding "a", "b", "a" to
  // a store that holds "b" counts 1 and saves once.
  if (added > 0) VUMO_TRY(save_names_store(store));
  return added;
}

std::optional<std::string> find_own_name(const NamesStore& store, const core::Hash32& hash) {
  if (auto it = store.own.find(hash); it != store.own.end()) return it->second;
  // Recent names carry no hash, so each is hashed in turn. push_recent_name keeps the list short
  // enough for this.
  for (const auto& name : store.recent)
    if (core::blake3_hash(name) == hash) return name;
  return std::nullopt;
}

void push_recent_name(NamesStore& store, std::string_view name) {
  // Removing an equal entry first makes a repeated name move to the front instead of appearing
  // twice. `name` must not be a view into `store.recent`, as the erase would free the text before
  // it is added again.
  std::erase(store.recent, std::string(name));
  store.recent.emplace_front(name);
  while (store.recent.size() > kRecentNamesMax) store.recent.pop_back();
}

Result<Publish, std::string> parse_publish_arg(const core::Value& args, std::string_view command, std::string_view key) {
  return parse_record_arg<Publish>(args, command, key);
}

}  // namespace vumo::app
