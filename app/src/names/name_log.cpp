/*
 * Keeps a log of what changed about names between successive looks at the node's list.
 * `load_name_log` reads the stored state or marks the log unusable; `update_name_log` reduces each
 * snapshot to `Fields`, compares it with what is stored for the same hash, appends an event per
 * difference and writes the file again. Reading goes through the record tables and codecs, saving
 * through the hand-written `name_log_to_text`, so a key added or renamed on one side has to be
 * changed on the other too.
 */
#include "vumo/app/names/name_log.hpp"

#include <charconv>

#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::core {

namespace {
// Used in both directions, by `change_by_word` for reading and `name_change_word` for writing.
// Stored logs hold these words, so altering one makes older files fail to parse, and a change
// without an entry would be written as an empty word.
constexpr std::pair<app::NameChange, std::string_view> kChanges[] = {
    {app::NameChange::Registered, "registered"}, {app::NameChange::SigningKey, "signing_key"},
    {app::NameChange::EncryptionKey, "encryption_key"}, {app::NameChange::Profile, "profile"},
    {app::NameChange::Address, "address"}, {app::NameChange::Fee, "fee"}};

JsonResult<app::NameChange> change_by_word(const std::string& word, std::optional<JsonPosition> at) {
  for (const auto& [c, w] : kChanges)
    if (w == word) return c;
  // Reached only for an unknown word; the list of accepted ones is built for the error alone.
  std::vector<std::string_view> words;
  for (const auto& [c, w] : kChanges) words.push_back(w);
  return Unexpected(json_unknown_variant(word, words, at));
}

// A 32-byte hash as text: 64 hex digits of either case, optional "0x", surrounding white space.
JsonResult<Hash32> hash_from_text(const std::string& text, std::optional<JsonPosition> at) {
  auto h = parse_hash_hex(text);
  if (!h) return Unexpected(json_custom(h.error().display(), at));
  return *h;
}

struct HashHexCodec {
  static JsonResult<Hash32> read(const JsonNode& n) {
    if (!n.is_string()) return Unexpected(json_invalid_type(n, "a string"));
    return hash_from_text(n.string(), n.end());
  }
  static Doc write(const Hash32& h) { return hex_encode_32(h); }
};

struct NamesCodec {
  using Map = std::map<Hash32, app::Fields>;
  static JsonResult<Map> read(const JsonNode& n) {
    if (!n.is_object()) return Unexpected(json_invalid_type(n, "a map"));
    Map out;
    for (std::size_t m = 0; m < n.members().size(); ++m) {
      const auto& [k, v] = n.members()[m];
      // An error points to the end of the key where that position is known, otherwise to the end
      // of the whole object.
      VUMO_TRY_ASSIGN(Hash32 h, hash_from_text(k, n.members()[m].key_end() ? n.members()[m].key_end() : n.end()));
      VUMO_TRY_ASSIGN(app::Fields f, JsonCodec<app::Fields>::read(v));
      // Keys that differ only in letter case or a "0x" prefix are the same hash, and the later one
      // wins.
      out.insert_or_assign(h, f);
    }
    return out;
  }
  // The map's keys are distinct and already in order, so members are appended without the
  // ordered object's search for an equal key (which made a log of many names quadratic).
  static Doc write(const Map& m) {
    Doc o = Doc::object();
    auto& members = o.get_ref<Doc::object_t&>();
    members.reserve(m.size());
    for (const auto& [h, f] : m) members.Container::emplace_back(hex_encode_32(h), json_doc(f));
    return o;
  }
};

}  // namespace

// Accepts the bare word, or an object with the word as its single key and null as the value: "fee"
// and {"fee":null} both give `Fee`.
JsonResult<app::NameChange> JsonCodec<app::NameChange>::read(const JsonNode& n) {
  if (n.is_string()) return change_by_word(n.string(), n.end());
  if (n.is_object() && n.members().size() == 1) {
    const auto& [key, value] = n.members()[0];
    VUMO_TRY_ASSIGN(auto c, change_by_word(key, n.members()[0].key_end() ? n.members()[0].key_end() : n.end()));
    if (!value.is_null()) return Unexpected(json_invalid_type(value, "unit variant"));
    return c;
  }
  return Unexpected(json_invalid_type(n, "string or map"));
}

Doc JsonCodec<app::NameChange>::write(app::NameChange c) { return std::string(app::name_change_word(c)); }

}  // namespace vumo::core

namespace vumo::app {

namespace {
constexpr std::string_view kNameLogTarget = "vumo_lib::namelog";
}

std::string_view name_change_word(NameChange c) {
  for (const auto& [k, w] : core::kChanges)
    if (k == c) return w;
  return {};
}

// Condenses a text to eight bytes of its BLAKE3 hash, so a change can be noticed without storing
// the text itself. 0 is reserved for an absent value.
std::uint64_t field_fingerprint(const std::optional<std::string>& text) {
  if (!text) return 0;
  const core::Hash32 h = core::blake3_hash(*text);
  std::uint64_t v = 0;
  // Counting down puts hash byte 0 lowest: bytes 01 02 followed by six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<std::size_t>(i)];
  // The low bit is forced on so that a present text can never give 0: 0x0200 becomes 0x0201.
  return v | 1;
}

// The values are positional and must follow the member order of `Fields`. The fee is kept as a
// plain number, because a fee event reports the old and the new amount.
Fields snapshot_fields(const NameSnapshot& s) {
  return {field_fingerprint(s.signing_key), field_fingerprint(s.encryption_key), field_fingerprint(s.commitment_hex),
          field_fingerprint(s.socket_addr_v4), s.paymail_fee_sats};
}

const core::JsonRecord<Fields>& json_record(core::JsonTag<Fields>) {
  static const auto r = core::JsonRecord<Fields>("struct Fields")
                            .field("signing", &Fields::signing, core::kJsonDefault)
                            .field("encryption", &Fields::encryption, core::kJsonDefault)
                            .field("commitment", &Fields::commitment, core::kJsonDefault)
                            .field("address", &Fields::address, core::kJsonDefault)
                            .field("fee_sats", &Fields::fee_sats, core::kJsonDefault);
  return r;
}

// The two amounts are optional and left out when empty, while the other three members carry no
// default. `name_log_to_text` follows the same rule by hand.
const core::JsonRecord<NameEvent>& json_record(core::JsonTag<NameEvent>) {
  static const auto r = core::JsonRecord<NameEvent>("struct Event")
                            .field("at_ms", &NameEvent::at_ms)
                            .field<core::Hash32, core::HashHexCodec>("hash", &NameEvent::hash)
                            .field("change", &NameEvent::change)
                            .field("from_sats", &NameEvent::from_sats, core::kJsonDefault | core::kJsonOmitEmpty)
                            .field("to_sats", &NameEvent::to_sats, core::kJsonDefault | core::kJsonOmitEmpty);
  return r;
}

const core::JsonRecord<NameLogDisk>& json_record(core::JsonTag<NameLogDisk>) {
  static const auto r = core::JsonRecord<NameLogDisk>("struct OnDisk")
                            .field("since_ms", &NameLogDisk::since_ms, core::kJsonDefault)
                            .field("last_seen_ms", &NameLogDisk::last_seen_ms, core::kJsonDefault)
                            .field<std::map<core::Hash32, Fields>, core::NamesCodec>("names", &NameLogDisk::names,
                                                                                    core::kJsonDefault)
                            .field("events", &NameLogDisk::events, core::kJsonDefault);
  return r;
}

core::JsonResult<NameLogDisk> deserialize_name_log(std::string_view text) {
  return core::json_from_text<NameLogDisk>(text);
}

namespace {

void put_number(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and `ec` needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

void put_optional(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) put_number(out, *v);
  else out += "null";
}

}  // namespace

// Written straight into the text, in the form the record writer gives (compact, keys in declared
// order): the log holds every registered name and is saved on every look at the node's list, so
// it is not built as a document first. Hex digests, numbers and the change words need no escapes.
core::JsonResult<std::string> name_log_to_text(const NameLogDisk& disk) {
  std::string out;
  // The factors are estimates per entry that spare repeated growth; the string still grows if they
  // fall short.
  out.reserve(96 + disk.names.size() * 150 + disk.events.size() * 120);
  out += R"({"since_ms":)";
  put_number(out, disk.since_ms);
  out += R"(,"last_seen_ms":)";
  put_number(out, disk.last_seen_ms);
  out += R"(,"names":{)";
  bool first = true;
  for (const auto& [hash, f] : disk.names) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += core::hex_encode_32(hash);
    out += R"(":{"signing":)";
    put_number(out, f.signing);
    out += R"(,"encryption":)";
    put_number(out, f.encryption);
    out += R"(,"commitment":)";
    put_number(out, f.commitment);
    out += R"(,"address":)";
    put_number(out, f.address);
    out += R"(,"fee_sats":)";
    // A missing fee is written as null here, whereas a missing amount in an event leaves its key
    // out.
    put_optional(out, f.fee_sats);
    out += '}';
  }
  out += R"(},"events":[)";
  first = true;
  for (const auto& e : disk.events) {
    if (!first) out += ',';
    first = false;
    out += R"({"at_ms":)";
    put_number(out, e.at_ms);
    out += R"(,"hash":")";
    out += core::hex_encode_32(e.hash);
    out += R"(","change":")";
    out += name_change_word(e.change);
    out += '"';
    if (e.from_sats) {
      out += R"(,"from_sats":)";
      put_number(out, *e.from_sats);
    }
    if (e.to_sats) {
      out += R"(,"to_sats":)";
      put_number(out, *e.to_sats);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// A log comes back in every case, and `unusable` tells whether it may be updated. It is set when
// the file on disk could be neither read nor moved away, so that a later save does not replace it.
NameLog load_name_log(const std::filesystem::path& path) {
  NameLog log{path, {}, std::nullopt};
  const std::string file = path.filename().string();
  auto text = read_own_file_text(path, kSmallStoreLimit);
  if (!text) {
    // No file yet is an ordinary first start: the log is empty and usable.
    if (text.error() == std::errc::no_such_file_or_directory) return log;
    log.unusable = "cannot read " + file + ": " + io_text(text.error());
    log_warn(kNameLogTarget, "cannot read the name log", {{"path", path.string()}, {"err", io_text(text.error())}});
    return log;
  }
  auto disk = deserialize_name_log(*text);
  if (disk) {
    log.disk = std::move(*disk);
    return log;
  }
  const std::string err = disk.error().display();
  // The damaged file has to be out of the way before an empty log is returned as usable, since the
  // next update writes to the same path.
  auto backup = move_aside(path);
  if (!backup) {
    log.unusable = file + " is damaged and cannot be moved aside: " + io_text(backup.error());
    log_warn(kNameLogTarget, "name log is invalid and cannot be moved aside",
             {{"path", path.string()}, {"err", err}, {"move_err", io_text(backup.error())}});
    return log;
  }
  log_warn(kNameLogTarget, "name log is invalid, starting empty",
           {{"path", path.string()}, {"err", err}, {"backup", backup->string()}});
  return log;
}

// Returns the events of this look alone. The first look only records the names, as each of them
// would otherwise be reported as newly registered. A name missing from `names` keeps its stored
// fields and causes no event.
Result<std::vector<NameEvent>, std::string> update_name_log(
    NameLog& log, const std::vector<std::pair<core::Hash32, NameSnapshot>>& names, std::uint64_t now_ms) {
  if (log.unusable) return Unexpected(*log.unusable);
  auto& d = log.disk;
  // A `since_ms` of 0 marks a log that has not had its first look. It is read here because the
  // field is set further down.
  const bool started = d.since_ms != 0;
  std::vector<NameEvent> events;
  for (const auto& [hash, snapshot] : names) {
    const Fields now = snapshot_fields(snapshot);
    auto it = d.names.find(hash);
    if (started) {
      auto add = [&](NameChange c) { events.push_back({now_ms, hash, c, std::nullopt, std::nullopt}); };
      if (it == d.names.end()) {
        add(NameChange::Registered);
      } else {
        const Fields& was = it->second;
        if (was.signing != now.signing) add(NameChange::SigningKey);
        if (was.encryption != now.encryption) add(NameChange::EncryptionKey);
        if (was.commitment != now.commitment) add(NameChange::Profile);
        if (was.address != now.address) add(NameChange::Address);
        // A fee that goes from 100 to none is logged with `from_sats` 100 and no `to_sats`.
        if (was.fee_sats != now.fee_sats) events.push_back({now_ms, hash, NameChange::Fee, was.fee_sats, now.fee_sats});
      }
    }
    // Stored within the loop, so a hash listed twice is compared with its own earlier entry the
    // second time.
    d.names.insert_or_assign(hash, now);
  }
  if (d.since_ms == 0) d.since_ms = now_ms;
  d.last_seen_ms = now_ms;
  d.events.insert(d.events.end(), events.begin(), events.end());
  // The oldest events sit at the front and go first: three over the limit means the first three
  // are erased. The returned `events` is a separate list and is not shortened.
  if (d.events.size() > kNameLogMaxEvents)
    d.events.erase(d.events.begin(), d.events.end() - static_cast<std::ptrdiff_t>(kNameLogMaxEvents));
  // A failed save is logged and the events are still returned. Memory is then ahead of the file,
  // and the next update writes the whole state again.
  auto text = name_log_to_text(d);
  if (!text) {
    log_warn(kNameLogTarget, "cannot save the name log", {{"err", text.error().display()}});
  } else if (auto saved = write_via_tmp(log.path, *text); !saved) {
    log_warn(kNameLogTarget, "cannot save the name log", {{"err", io_text(saved.error())}});
  }
  return events;
}

}  // namespace vumo::app
