/*
 * Tests the log of changes to registered names: the fingerprints it stores, the passes that
 * compare a fresh list with the last one, and the JSON file it is kept in. A pass takes hashes
 * with snapshots, turns the fields into fingerprints, returns an event per difference and saves
 * the file. The reader tests feed text straight to the parser and compare exact error messages.
 * The file tests compare exact text, so key order and number format are part of what is fixed
 * here.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/names/name_log.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"

namespace {

using namespace vumo::app;
using vumo::test::LogCapture;
using vumo::core::Hash32;
using vumo::test::TempDir;

Hash32 h(std::string_view name) { return vumo::core::blake3_hash(name); }

// Only the signing key is set by default, so a test that passes an encryption key or a fee creates
// a difference in just that field.
NameSnapshot snap(std::optional<std::string> enc = std::nullopt, std::optional<std::uint64_t> fee = std::nullopt) {
  NameSnapshot s;
  s.signing_key = "bn-svk1sign";
  s.encryption_key = std::move(enc);
  s.paymail_fee_sats = fee;
  return s;
}

TEST(FieldFingerprint, KnownValueAndNeverZero) {
  // Zero is kept for an absent value. Setting the lowest bit keeps a present value, even an empty
  // string, from ending up as zero and looking absent.
  EXPECT_EQ(field_fingerprint(std::nullopt), 0u);
  // BLAKE3("") = af1349b9f5f9a1a6…: first 8 bytes little-endian, lowest bit set.
  EXPECT_EQ(field_fingerprint(std::string()), 0xa6a1f9f5b94913afull);
  EXPECT_EQ(field_fingerprint(std::string("x")) & 1u, 1u);
}

TEST(NameLogFile, WrittenAsTheRecordWriterWritesIt) {
  // The direct text writer must give the same bytes as the generic record writer. The three logs
  // are an empty one, one with extreme and absent values, and one with many names.
  std::vector<NameLogDisk> logs(3);
  logs[1].since_ms = 1;
  logs[1].last_seen_ms = 18446744073709551615ull;
  // The last field is the fee, absent here and 0 for b, because a fee of zero and no fee must be
  // written differently.
  logs[1].names[h("a")] = Fields{1, 0, 18446744073709551615ull, 7, std::nullopt};
  logs[1].names[h("b")] = Fields{0, 0, 0, 0, 0};
  logs[1].events = {{5, h("a"), NameChange::Registered, std::nullopt, std::nullopt},
                    {6, h("b"), NameChange::Fee, 0, 9},
                    {7, h("b"), NameChange::Fee, std::nullopt, 3},
                    {8, h("a"), NameChange::Address, 4, std::nullopt}};
  // The | 1 keeps the fingerprints odd like real ones, so 0 becomes 1 and 2 becomes 3.
  for (int i = 0; i < 500; ++i) logs[2].names[h(std::to_string(i))] = Fields{static_cast<std::uint64_t>(i) | 1, 0, 0, 0, i};
  // These three kinds complete the set, as the log above already has Registered, Fee and Address.
  for (const auto c : {NameChange::SigningKey, NameChange::EncryptionKey, NameChange::Profile})
    logs[2].events.push_back({9, h("x"), c, std::nullopt, std::nullopt});
  for (const auto& disk : logs) EXPECT_EQ(name_log_to_text(disk).value(), vumo::core::json_text(disk).value());
}

TEST(NameLogFile, GoldenTextWithLargeFingerprints) {
  TempDir dir;
  NameLog log = load_name_log(dir / "namelog.json");
  std::vector<std::pair<Hash32, NameSnapshot>> pass1 = {{h("a"), snap()}, {h("b"), snap("bn-enc1e", 5)}};
  // The first pass only records what is there. Without that rule, each name already on the list
  // would be reported as newly registered.
  EXPECT_TRUE(update_name_log(log, pass1, 1000).value().empty());
  // Dropping the fee of 5 is the single difference, so the second pass returns one event.
  pass1[1].second.paymail_fee_sats.reset();
  auto events = update_name_log(log, pass1, 2000).value();
  ASSERT_EQ(events.size(), 1u);

  const std::string text = vumo::test::read_file(dir / "namelog.json");
  // The fingerprints come from the tested function itself, so this test fixes the file layout; the
  // value of the hash is fixed by the fingerprint test above.
  const auto fp = [](const char* s) { return std::to_string(field_fingerprint(std::string(s))); };
  const std::string ha = vumo::core::hex_encode_32(h("a")), hb = vumo::core::hex_encode_32(h("b"));
  const std::string fa = R"({"signing":)" + fp("bn-svk1sign") + R"(,"encryption":0,"commitment":0,"address":0,"fee_sats":null})";
  const std::string fb = R"({"signing":)" + fp("bn-svk1sign") + R"(,"encryption":)" + fp("bn-enc1e") +
                         R"(,"commitment":0,"address":0,"fee_sats":null})";
  // Names are written in hash order, so the expected text has to work out which of the two comes
  // first.
  const std::string names = ha < hb ? "\"" + ha + "\":" + fa + ",\"" + hb + "\":" + fb
                                    : "\"" + hb + "\":" + fb + ",\"" + ha + "\":" + fa;
  // The event has no to_sats key because the fee is gone, whereas the absent fee of a name is
  // written as null. since_ms stays at the first pass and last_seen_ms moves on to the second.
  EXPECT_EQ(text, R"({"since_ms":1000,"last_seen_ms":2000,"names":{)" + names + R"(},"events":[{"at_ms":2000,"hash":")" +
                      hb + R"(","change":"fee","from_sats":5}]})");
  ASSERT_GT(field_fingerprint(std::string("bn-svk1sign")), 1ull << 53);  // would not survive a double

  NameLog back = load_name_log(dir / "namelog.json");
  EXPECT_EQ(back.disk, log.disk);
  EXPECT_EQ(name_log_to_text(back.disk).value(), text);
}

TEST(NameLogPass, EventsInOrderAndOnlyAfterTheFirstPass) {
  TempDir dir;
  NameLog log = load_name_log(dir / "namelog.json");
  EXPECT_TRUE(update_name_log(log, {{h("a"), snap()}, {h("b"), snap()}, {h("c"), snap()}}, 10).value().empty());
  EXPECT_EQ(log.disk.since_ms, 10u);
  EXPECT_EQ(log.disk.last_seen_ms, 10u);
  EXPECT_EQ(log.disk.names.size(), 3u);

  // Three fields of one name change at once, and the checks below fix the order of their events:
  // encryption key, profile, fee.
  NameSnapshot changed = snap("bn-enc1new", 100);
  changed.commitment_hex = std::string(64, '0');
  NameSnapshot ipv6_only = snap();  // the IPv6 address is not tracked at all
  auto events = update_name_log(log, {{h("a"), changed}, {h("c"), ipv6_only}, {h("d"), snap()}}, 20).value();
  // Three events come from a and one from the new name d. Neither the unchanged c nor the missing
  // b adds one.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].change, NameChange::EncryptionKey);
  EXPECT_EQ(events[1].change, NameChange::Profile);
  EXPECT_EQ(events[2].change, NameChange::Fee);
  EXPECT_EQ(events[2].from_sats, std::nullopt);
  EXPECT_EQ(events[2].to_sats, 100u);
  EXPECT_EQ(events[3].change, NameChange::Registered);
  EXPECT_EQ(events[3].hash, h("d"));
  EXPECT_EQ(log.disk.names.size(), 4u);  // "b" vanished from the list and is kept
  EXPECT_EQ(log.disk.since_ms, 10u);

  // An absent fee is reported as an empty side of the event: from nothing to 100 in the pass
  // above, and from 100 to nothing here.
  NameSnapshot no_fee = changed;
  no_fee.paymail_fee_sats.reset();
  events = update_name_log(log, {{h("a"), no_fee}}, 30).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from_sats, 100u);
  EXPECT_EQ(events[0].to_sats, std::nullopt);
}

TEST(NameLogPass, EventsAreCappedAndSaveFailuresAreLogged) {
  TempDir dir;
  NameLog log = load_name_log(dir / "namelog.json");
  // A start time other than 0 marks the first pass as done, so the new names below are reported as
  // events.
  log.disk.since_ms = 1;
  for (std::uint64_t i = 0; i < 5000; ++i) log.disk.events.push_back({i, h("old"), NameChange::Address, {}, {}});
  ASSERT_TRUE(update_name_log(log, {{h("x"), snap()}, {h("y"), snap()}, {h("z"), snap()}}, 9999));
  // 5000 old events and 3 new ones make 5003, so the oldest three, at 0, 1 and 2, are dropped and
  // the front is now 3.
  ASSERT_EQ(log.disk.events.size(), 5000u);
  EXPECT_EQ(log.disk.events.front().at_ms, 3u);
  EXPECT_EQ(log.disk.events.back().hash, h("z"));

  // Folders stand at both the final and the temporary path, so the save has no way to succeed.
  std::filesystem::create_directory(dir / "blocked.json");
  std::filesystem::create_directory(dir / "blocked.tmp");  // the temporary file cannot be made
  NameLog failing{dir / "blocked.json", {}, std::nullopt};
  failing.disk.since_ms = 1;
  LogCapture logs;
  // The pass still returns its event when the save fails. The failure shows up only as a log
  // record, so callers cannot learn of it from the result.
  auto events = update_name_log(failing, {{h("new"), snap()}}, 5).value();
  EXPECT_EQ(events.size(), 1u);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vumo_lib::namelog");
  EXPECT_EQ(records[0].message, "cannot save the name log");
}

// One row of the reader table. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct LogText {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

class NameLogReading : public ::testing::TestWithParam<LogText> {};

TEST_P(NameLogReading, ReadsOrRefuses) {
  auto r = deserialize_name_log(GetParam().text);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().display();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().error);
}

// A well-formed hash, so the refusals in the rows using it come from the field under test.
const std::string kHash = std::string(64, 'a');
// Records can be objects or lists by position. An event list of three is accepted, as the two
// amounts at the end may be left out, but a list of two lacks the change and is refused. When both
// hash and change are missing, hash is the one reported. A change may also be written as an object
// holding null.
INSTANTIATE_TEST_SUITE_P(
    Table, NameLogReading,
    ::testing::Values(
        LogText{"empty_object", "{}", ""}, LogText{"empty_list", "[]", ""},
        LogText{"upper_case_0x_key", R"({"names":{"0x)" + std::string(64, 'A') + R"(":{"fee_sats":3}}})", ""},
        LogText{"short_key", R"({"names":{")" + std::string(63, 'a') + R"(":{}}})",
                "expected 64 hex characters, got `" + std::string(63, 'a') + "`"},
        LogText{"event_list_of_three", R"({"events":[[1,")" + kHash + R"(","fee"]]})", ""},
        LogText{"event_list_of_two", R"({"events":[[1,")" + kHash + R"("]]})",
                "invalid length 2, expected struct Event with 5 elements"},
        LogText{"no_change", R"({"events":[{"at_ms":1,"hash":")" + kHash + R"("}]})", "missing field `change`"},
        LogText{"no_hash_no_change", R"({"events":[{"at_ms":1}]})", "missing field `hash`"},
        LogText{"change_case", R"({"events":[{"at_ms":1,"hash":")" + kHash + R"(","change":"Fee"}]})",
                "unknown variant `Fee`, expected one of `registered`, `signing_key`, `encryption_key`, `profile`, "
                "`address`, `fee`"},
        LogText{"change_object_null", R"({"events":[{"at_ms":1,"hash":")" + kHash + R"(","change":{"fee":null}}]})", ""},
        LogText{"change_object_one", R"({"events":[{"at_ms":1,"hash":")" + kHash + R"(","change":{"fee":1}}]})",
                "invalid type: integer `1`, expected unit variant"},
        LogText{"negative_fingerprint", R"({"names":{")" + kHash + R"(":{"signing":-1}}})",
                "invalid value: integer `-1`, expected u64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameLogReading, NullFeesAreDroppedAndWrittenBack) {
  // The null from_sats is read as absent and then left out on writing. The empty name record goes
  // the other way: its missing fields are written out as 0 and null.
  auto r = deserialize_name_log(R"({"names":{")" + kHash + R"(":{}},"events":[{"at_ms":1,"hash":")" + kHash +
                                R"(","change":"fee","from_sats":null,"to_sats":7}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(name_log_to_text(*r).value(), R"({"since_ms":0,"last_seen_ms":0,"names":{")" + kHash +
                                              R"(":{"signing":0,"encryption":0,"commitment":0,"address":0,"fee_sats":null}},"events":[{"at_ms":1,"hash":")" +
                                              kHash + R"(","change":"fee","to_sats":7}]})");
  EXPECT_EQ(name_log_to_text(deserialize_name_log("{}").value()).value(),
            R"({"since_ms":0,"last_seen_ms":0,"names":{},"events":[]})");
}

TEST(NameLogFile, CorruptFileIsMovedAside) {
  TempDir dir;
  // This is valid JSON, but the event has no hash, so the whole log is refused. The unnamed stream
  // closes at the end of the statement, so the text is on disk before the load.
  std::ofstream(dir / "namelog.json") << R"({"events":[{"at_ms":1}]})";
  LogCapture logs;
  NameLog log = load_name_log(dir / "namelog.json");
  EXPECT_EQ(log.disk, NameLogDisk{});
  EXPECT_TRUE(logs.has("name log is invalid, starting empty"));
  EXPECT_TRUE(std::filesystem::exists(dir / "namelog.json.corrupt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "namelog.json"));
}

}  // namespace
