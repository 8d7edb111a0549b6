/*
 * Tests the store of the user's own names and the jobs running on them: registrations, key
 * rotations and profile updates. One store with every registration stage is saved, compared with
 * the full expected text and loaded again. A table of broken texts then fixes the parser's
 * messages, and further tests cover what happens on disk with a missing or broken file. Own names
 * are keyed by their BLAKE3 hash, which decides their order in the file as well as how they are
 * looked up. Recent names and the publish argument come last.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "vumo/services/log.hpp"
#include "test_support.hpp"
#include "vumo/app/names/names_store.hpp"
#include "vumo/core/blake3.hpp"

namespace {

using namespace vumo::app;
using vumo::test::LogCapture;
using vumo::test::TempDir;

// Binary mode keeps the bytes as given. The unnamed stream is flushed and closed when the
// statement ends, so a load right after sees the full text.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Covers each registration stage once, and pending, done and failed among the updates, so the
// golden text shows how each of them is laid out.
NamesStore every_stage(const std::filesystem::path& path) {
  NamesStore s;
  s.path = path;
  for (const char* n : {"alice", "bob", "Carol"}) s.own.emplace(vumo::core::blake3_hash(std::string_view(n)), n);
  const Publish pub{true, false, Ipv4SocketAddr::parse("10.0.0.1:4000")};
  // The last start time is the largest 64-bit value, which would change if numbers passed through
  // a double.
  s.registrations = {
      {"r1", pub, StageReserving{"tx1"}, 1},
      {"r2", {false, true, std::nullopt}, StageRegistering{"tx2", "bn-svk1x", std::nullopt}, 2},
      {"r3", pub, StageDone{"7"}, 3},
      {"r4", pub, StageFailed{"The node dropped it."}, 18446744073709551615ull},
  };
  s.rotations = {{"alice", "tx5", std::nullopt, "bn-enc1y", UpdateStage::pending(), 5},
                 {"bob", "tx6", "bn-svk1z", std::nullopt, UpdateStage::done(), 6}};
  // The address is required in a profile job, so the parsed result is unwrapped here. In a publish
  // choice it is optional and stored as parsed.
  s.profiles = {{"alice", "tx7", std::string(64, 'a'), *Ipv4SocketAddr::parse("1.2.3.4:80"),
                 UpdateStage::failed("The node dropped the update. Try again."), 7}};
  return s;
}

TEST(NamesStoreFile, GoldenFileWithEveryStage) {
  TempDir dir;
  auto store = every_stage(dir / "names.json");
  ASSERT_TRUE(save_names_store(store));
  const std::string text = vumo::test::read_file(dir / "names.json");
  // "own" in the order of the names' BLAKE3 hashes, not alphabetical.
  std::vector<std::string> by_hash;
  // The map walks its keys in hash order, and the expected list is built from that walk, with a
  // comma after each name but the last.
  for (const auto& [h, n] : store.own) by_hash.push_back(n);
  std::string own;
  for (std::size_t i = 0; i < by_hash.size(); ++i) own += "    \"" + by_hash[i] + (i + 1 < by_hash.size() ? "\",\n" : "\"\n");
  // A stage has no object of its own. Its fields sit between the stage name and the start time:
  // txid while reserving, seq_id when done, reason when failed. Absent keys and addresses are
  // written as null.
  const std::string expected = "{\n  \"own\": [\n" + own + R"(  ],
  "registrations": [
    {
      "name": "r1",
      "publish": {
        "signing_key": true,
        "encryption_key": false,
        "socket_addr_v4": "10.0.0.1:4000"
      },
      "stage": "reserving",
      "txid": "tx1",
      "started_at_ms": 1
    },
    {
      "name": "r2",
      "publish": {
        "signing_key": false,
        "encryption_key": true,
        "socket_addr_v4": null
      },
      "stage": "registering",
      "txid": "tx2",
      "signing_key": "bn-svk1x",
      "encryption_key": null,
      "started_at_ms": 2
    },
    {
      "name": "r3",
      "publish": {
        "signing_key": true,
        "encryption_key": false,
        "socket_addr_v4": "10.0.0.1:4000"
      },
      "stage": "done",
      "seq_id": "7",
      "started_at_ms": 3
    },
    {
      "name": "r4",
      "publish": {
        "signing_key": true,
        "encryption_key": false,
        "socket_addr_v4": "10.0.0.1:4000"
      },
      "stage": "failed",
      "reason": "The node dropped it.",
      "started_at_ms": 18446744073709551615
    }
  ],
  "rotations": [
    {
      "name": "alice",
      "txid": "tx5",
      "signing_key": null,
      "encryption_key": "bn-enc1y",
      "stage": "pending",
      "started_at_ms": 5
    },
    {
      "name": "bob",
      "txid": "tx6",
      "signing_key": "bn-svk1z",
      "encryption_key": null,
      "stage": "done",
      "started_at_ms": 6
    }
  ],
  "profiles": [
    {
      "name": "alice",
      "txid": "tx7",
      "commitment": ")" + std::string(64, 'a') + R"(",
      "socket_addr": "1.2.3.4:80",
      "stage": "failed",
      "reason": "The node dropped the update. Try again.",
      "started_at_ms": 7
    }
  ]
})";
  EXPECT_EQ(text, expected);

  // Loading must give back equal lists, which catches a field that is written but not read.
  NamesStore back = load_names_store(dir / "names.json");
  EXPECT_EQ(back.own, store.own);
  EXPECT_EQ(back.registrations, store.registrations);
  EXPECT_EQ(back.rotations, store.rotations);
  EXPECT_EQ(back.profiles, store.profiles);

  // A single job is written with the same keys in the same order as in the file, but without white
  // space.
  EXPECT_EQ(registration_to_json(store.registrations[1]).value(),
            R"({"name":"r2","publish":{"signing_key":false,"encryption_key":true,"socket_addr_v4":null},"stage":"registering","txid":"tx2","signing_key":"bn-svk1x","encryption_key":null,"started_at_ms":2})");
  EXPECT_EQ(profile_publish_to_json(store.profiles[0]).value(),
            R"({"name":"alice","txid":"tx7","commitment":")" + std::string(64, 'a') +
                R"(","socket_addr":"1.2.3.4:80","stage":"failed","reason":"The node dropped the update. Try again.","started_at_ms":7})");
}

TEST(NamesStoreFile, ReadingDropsUnknownAndForeignStageKeys) {
  // Mixes unknown keys, a reason on stages that have none, a publish choice given as a list and a
  // stage given as a number. The reader accepts these and the writer brings them to the usual
  // form.
  auto file = deserialize_names_store(R"({"x":1,"own":["a"],"registrations":[{"note":1,"stage":"reserving","reason":"r",
    "txid":"t","name":"n","publish":[true,false],"started_at_ms":1}],"rotations":[{"name":"n","txid":"t","stage":1,
    "reason":"gone","started_at_ms":2}]})");
  ASSERT_TRUE(file) << file.error().display();
  // The parsed file is not a store yet, so the test fills one by hand and adds the hash key for
  // the own name.
  NamesStore s;
  s.own.emplace(vumo::core::blake3_hash(std::string_view("a")), "a");
  s.registrations = file->registrations;
  s.rotations = file->rotations;
  // Update stages are numbered from 0 as pending, done, failed, so 1 reads as done and its reason
  // is dropped.
  EXPECT_EQ(s.rotations[0].stage, UpdateStage::done());
  const std::string text = names_store_to_text(s).value();
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("\"reason\""), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
}

// One row of the refusal table. There is no case for accepted text here, so error must be filled
// in.
struct BadNames {
  const char* name;
  std::string text;
  std::string error;
};

class NamesStoreRefusals : public ::testing::TestWithParam<BadNames> {};

TEST_P(NamesStoreRefusals, ReadsFail) {
  auto r = deserialize_names_store(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().error);
}

// The fields of a sound profile job without its stage, with no braces around them. Rows append a
// stage, so the stage is the one thing that can be wrong.
const std::string kJob = R"("name":"n","txid":"t","socket_addr":"1.2.3.4:5","commitment":"c","started_at_ms":1)";

// Only own is required at the top level, which is why most rows leave out the other lists. With
// two faults in a record, the message names the first one met: a registration without stage and
// start time reports started_at_ms, and a rotation without txid and stage reports txid. A
// top-level list holds four elements, so the fifth in list_of_five counts as trailing text.
INSTANTIATE_TEST_SUITE_P(
    Table, NamesStoreRefusals,
    ::testing::Values(
        BadNames{"no_own", R"({"registrations":[]})", "missing field `own`"},
        BadNames{"list_of_five", R"([[],[],[],[],[]])", "trailing characters"},
        BadNames{"empty_list", "[]", "invalid length 0, expected struct NamesStore with 4 elements"},
        BadNames{"two_stages",
                 R"({"own":[],"registrations":[{"name":"n","publish":[true,true],"started_at_ms":1,"stage":"done","seq_id":"1","stage":"done"}]})",
                 "duplicate field `stage`"},
        BadNames{"no_stage_no_start", R"({"own":[],"registrations":[{"name":"n","publish":[true,true]}]})",
                 "missing field `started_at_ms`"},
        BadNames{"stage_case",
                 R"({"own":[],"registrations":[{"name":"n","publish":[true,true],"started_at_ms":1,"stage":"Done"}]})",
                 "unknown variant `Done`, expected one of `reserving`, `registering`, `done`, `failed`"},
        BadNames{"seq_id_number",
                 R"({"own":[],"registrations":[{"name":"n","publish":[true,true],"started_at_ms":1,"stage":"done","seq_id":7}]})",
                 "invalid type: integer `7`, expected a string"},
        BadNames{"registration_list", R"({"own":[],"registrations":[["n"]]})",
                 "invalid type: sequence, expected struct Registration"},
        BadNames{"publish_ipv6",
                 R"({"own":[],"registrations":[{"name":"n","publish":[true,true,"[::1]:80"],"started_at_ms":1,"stage":"done","seq_id":"1"}]})",
                 "invalid IPv4 socket address syntax"},
        BadNames{"start_fraction",
                 R"({"own":[],"registrations":[{"name":"n","publish":[true,true],"started_at_ms":1.5,"stage":"done","seq_id":"1"}]})",
                 "invalid type: floating point `1.5`, expected u64"},
        BadNames{"failed_without_reason", R"({"own":[],"profiles":[{)" + kJob + R"(,"stage":"failed"}]})",
                 "missing field `reason`"},
        BadNames{"stage_three", R"({"own":[],"profiles":[{)" + kJob + R"(,"stage":3}]})",
                 "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        BadNames{"address_without_port",
                 R"({"own":[],"profiles":[{"name":"n","txid":"t","socket_addr":"1.2.3.4","commitment":"c","started_at_ms":1,"stage":"done"}]})",
                 "invalid IPv4 socket address syntax"},
        BadNames{"rotation_without_txid_and_stage", R"({"own":[],"rotations":[{"name":"n","started_at_ms":1}]})",
                 "missing field `txid`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NamesStoreFile, CorruptFileIsMovedAsideAndMissingFileIsSilent) {
  TempDir dir;
  LogCapture logs;
  // A missing file is the normal first start, so it gives an empty store without a log record.
  EXPECT_TRUE(load_names_store(dir / "names.json").own.empty());
  EXPECT_TRUE(logs.records().empty());

  // The own list is missing, which makes the whole file invalid. It is moved aside unchanged, so
  // its contents can still be recovered by hand.
  write_text(dir / "names.json", R"({"registrations":[]})");
  NamesStore s = load_names_store(dir / "names.json");
  EXPECT_TRUE(s.own.empty());
  EXPECT_EQ(vumo::test::read_file(dir / "names.json.corrupt"), R"({"registrations":[]})");
  EXPECT_TRUE(logs.has("names store is invalid, starting empty"));
  // Saving after the move writes a new names.json and must leave the copy that was set aside as it
  // is.
  ASSERT_TRUE(put_own_name(s, "alice").value());
  EXPECT_EQ(vumo::test::read_file(dir / "names.json.corrupt"), R"({"registrations":[]})");  // kept
}

TEST(OwnNames, HashOrderDuplicatesAndNoRewrite) {
  TempDir dir;
  NamesStore a = load_names_store(dir / "a" / "names.json");
  NamesStore b = load_names_store(dir / "b" / "names.json");
  // The two stores get the same names in opposite order. Their files must still be equal, because
  // the hash decides the order and not the time of adding.
  ASSERT_TRUE(put_own_name(a, "alice").value());
  ASSERT_TRUE(put_own_name(a, "Alice").value());  // case matters
  ASSERT_TRUE(put_own_name(b, "Alice").value());
  ASSERT_TRUE(put_own_name(b, "alice").value());
  EXPECT_EQ(vumo::test::read_file(dir / "a" / "names.json"), vumo::test::read_file(dir / "b" / "names.json"));

  // With the file deleted, a needless save would bring it back, so its absence below proves that
  // adding a known name writes nothing.
  std::filesystem::remove(dir / "a" / "names.json");
  EXPECT_FALSE(put_own_name(a, "alice").value());
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "names.json"));  // not new: nothing written

  // The repeated x has the same hash and so takes one place in the map, which leaves two names
  // from three.
  write_text(dir / "c.json", R"({"own":["x","x","y"]})");
  EXPECT_EQ(load_names_store(dir / "c.json").own.size(), 2u);
  write_text(dir / "d.json", R"({"own":[]})");
  NamesStore d = load_names_store(dir / "d.json");
  EXPECT_TRUE(d.registrations.empty() && d.rotations.empty() && d.profiles.empty());
  // Lists missing from the file that was read are written as empty ones, each on a single line,
  // with no line break at the end of the file.
  ASSERT_TRUE(save_names_store(d));
  EXPECT_EQ(vumo::test::read_file(dir / "d.json"),
            "{\n  \"own\": [],\n  \"registrations\": [],\n  \"rotations\": [],\n  \"profiles\": []\n}");
}

TEST(RecentNames, MoveToFrontCapAndLookup) {
  NamesStore s;
  // The newest goes to the front, giving n2, n1, n0. Pushing n0 again moves it forward and adds no
  // second copy, hence n0, n2, n1.
  for (int i = 0; i < 3; ++i) push_recent_name(s, "n" + std::to_string(i));
  push_recent_name(s, "n0");
  EXPECT_EQ(s.recent, (std::deque<std::string>{"n0", "n2", "n1"}));
  // Names are compared with case, so N0 is a new entry beside n0.
  push_recent_name(s, "N0");
  EXPECT_EQ(s.recent.size(), 4u);
  // These 50 new names fill the whole limit, so the four earlier ones fall off the back and n10 is
  // now the oldest.
  for (int i = 10; i < 60; ++i) push_recent_name(s, "n" + std::to_string(i));
  EXPECT_EQ(s.recent.size(), 50u);
  EXPECT_EQ(s.recent.front(), "n59");
  EXPECT_EQ(s.recent.back(), "n10");

  s.own.emplace(vumo::core::blake3_hash(std::string_view("mine")), "mine");
  // The lookup takes a hash and covers both own and recent names. n0 has been pushed out of the
  // recent list, so it is no longer found.
  EXPECT_EQ(find_own_name(s, vumo::core::blake3_hash(std::string_view("mine"))), "mine");
  EXPECT_EQ(find_own_name(s, vumo::core::blake3_hash(std::string_view("n42"))), "n42");
  EXPECT_EQ(find_own_name(s, vumo::core::blake3_hash(std::string_view("n0"))), std::nullopt);
}

TEST(PublishArg, ReadsTheRegisterNameArgument) {
  // The address may be left out of the argument and then reads as absent. Leaving out publish
  // itself is an error that names the command and the key.
  auto p = parse_publish_arg(vumo::core::Value::parse(R"({"publish":{"signing_key":true,"encryption_key":true}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->socket_addr_v4, std::nullopt);
  EXPECT_EQ(parse_publish_arg(vumo::core::Value::object()).error(), "command register_name missing required key publish");
}

}  // namespace
