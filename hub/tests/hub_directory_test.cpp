// The endpoint directory over real HTTP: records signed by their own endpoint key, stored one
// file per key, found from every text form of the key, refused when stale or older than held.

#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "endpoint_device.hpp"
#include "hub_fixture.hpp"
#include "vumo/hub/directory.hpp"
#include "vumo/hub/item_files.hpp"

namespace vumo::hub::test {
namespace {

namespace fs = std::filesystem;
using core::Value;

// Sends signed endpoint records to a hub over HTTP and checks both its answers and the file it
// keeps for each endpoint key. A put is refused for a malformed id, too many addresses, a time too
// far from the clock, a wrong signature or a newer record already held. A get finds the same file
// from several spellings of the key and deletes a record more than a day old. Times start from the
// system clock for that reason, and some tests write the file directly to reach states a put would
// refuse.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
constexpr std::uint64_t kMinute = 60'000;

// The cast is needed because `tolower` is undefined for a negative char other than EOF.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The hub is built from the folder and the node's URL, so it is declared after both and destroyed
// before them.
class HubDirectory : public ::testing::Test {
 protected:
  Value put(const Value& record) { return hub.call("vumo_endpoint_put", Value::array({record})); }
  Value get(std::string_view id) { return hub.call("vumo_endpoint_get", Value::array({id})); }
  // The name is the key's hex form even when the record was published in base-32, so the two forms
  // can't leave two files for one key.
  fs::path file_of(const Device& d) { return dir.path() / "endpoints" / (d.hex() + ".json"); }

  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub{dir.path(), node.url()};
  Device device;
};

TEST_F(HubDirectory, ARecordIsFoundFromEveryFormOfItsKey) {
  const auto at = now_ms();
  const Value record = device.record(device.hex(), at, {"1.2.3.4:5", "[::1]:7"}, "https://relay.example/");
  EXPECT_EQ(put(record), Value({{"id", 7}, {"jsonrpc", "2.0"}, {"result", nullptr}}));
  EXPECT_EQ(vumo::test::read_file(file_of(device)),
            fmt::format(R"({{"endpoint_id":"{}","addresses":["1.2.3.4:5","[::1]:7"],"relay_url":"https://relay.example/","at_ms":{},"signature":"{}"}})",
                        device.hex(), at, record["signature"].get<std::string>()));
  // Base-32 is taken in either case and with white space around it. Hex has to be lower case, as
  // the refusals below show.
  for (const std::string& form : {device.b32(), lower(device.b32()), "  " + device.b32() + "\n", device.hex()})
    EXPECT_EQ(get(form)["result"], record) << form;
  // The answer's members come in byte order of their keys.
  const auto raw = hub.post(Value{{"id", 1}, {"method", "vumo_endpoint_get"}, {"params", {device.hex()}}}.dump());
  // Checked on the raw body, because parsing it into a value would lose the order in which the
  // members were sent.
  EXPECT_TRUE(raw.body.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"addresses":["1.2.3.4:5","[::1]:7"],"at_ms":)"))
      << raw.body;

  // Published by its base-32 form: the same file, the id kept as sent.
  const Value again = device.record(device.b32(), at + 1, {});
  EXPECT_EQ(put(again)["result"], nullptr) << put(again).dump();
  EXPECT_EQ(vumo::test::read_file(file_of(device)),
            fmt::format(R"({{"endpoint_id":"{}","addresses":[],"relay_url":null,"at_ms":{},"signature":"{}"}})", device.b32(),
                        at + 1, again["signature"].get<std::string>()));
  EXPECT_EQ(get(device.hex())["result"], again);

  // The list form goes by the record's own order.
  const Value listed = device.record(device.hex(), at + 2, {"5.6.7.8:9"});
  // Position stands for the name here, and the null is the relay URL. The signature still holds
  // because the values are the ones that were signed.
  EXPECT_EQ(put(Value::array({listed["endpoint_id"], listed["addresses"], nullptr, listed["at_ms"], listed["signature"]}))["result"],
            nullptr);
  EXPECT_EQ(get(device.hex())["result"], listed);
}

TEST_F(HubDirectory, RefusalsLeaveTheHeldRecordAsItWas) {
  const auto now = now_ms();
  ASSERT_EQ(put(device.record(device.hex(), now, {"1.2.3.4:5"}))["result"], nullptr);
  const std::string held = vumo::test::read_file(file_of(device));

  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(fmt::format("1.2.3.{}:5", i));
  // Wrong in two ways on purpose: the answer names the addresses, so their count is checked before
  // the signature.
  Value badly_signed = device.record(device.hex(), now, seventeen);
  badly_signed["signature"] = std::string(128, '0');
  Value foreign = device.record(device.hex(), now, {"9.9.9.9:9"});
  foreign["addresses"] = Value::array({"6.6.6.6:6"});
  Value slashed = device.record(device.hex(), now, {});
  slashed["endpoint_id"] = "../" + device.hex();

  struct Case {
    std::string what;
    Value record;
    std::string message;
  };
  // The refused times lie 11 minutes either side of the clock and the accepted one below is 9
  // minutes ahead, which leaves room for the time the test itself takes. `now - 1` is fresh enough
  // and fails against the held record alone.
  const std::vector<Case> cases = {
      {"upper-case hex", device.record(upper(device.hex()), now, {}), "that is not an endpoint id"},
      {"a path", slashed, "that is not an endpoint id"},
      {"17 addresses and a bad signature", badly_signed, "too many addresses"},
      {"11 minutes ahead", device.record(device.hex(), now + 11 * kMinute, {}),
       "that record is too old (or your clock is wrong); publish a fresh one"},
      {"11 minutes old", device.record(device.hex(), now - 11 * kMinute, {}),
       "that record is too old (or your clock is wrong); publish a fresh one"},
      {"addresses changed after signing", foreign, "that record isn't signed by the endpoint it describes"},
      {"older than held", device.record(device.hex(), now - 1, {}), "a newer record for that endpoint is already held"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(put(c.record)["error"], Value({{"code", -1}, {"message", c.message}})) << c.what;
    EXPECT_EQ(vumo::test::read_file(file_of(device)), held) << c.what;
    EXPECT_EQ(fs::directory_iterator(dir.path() / "endpoints") != fs::directory_iterator(), true);
  }
  // One file in all: neither the path nor the upper-case key left a second one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "endpoints"), fs::directory_iterator()), 1);
  EXPECT_EQ(get("../" + device.hex())["result"], nullptr);

  Value unsigned_record = device.record(device.hex(), now, {});
  unsigned_record.erase("signature");
  EXPECT_EQ(put(unsigned_record)["error"], Value({{"code", -32602}, {"message", "expected [record]"}}));
  EXPECT_EQ(hub.call("vumo_endpoint_get", Value::array({5}))["error"]["message"], "expected [endpoint_id]");

  // The same time replaces; 16 addresses and nine minutes ahead pass.
  const Value same_time = device.record(device.hex(), now, {"4.4.4.4:4"});
  // Just strictly older records lose to the held one: `now - 1` was refused above, and `now`
  // replaces it.
  EXPECT_EQ(put(same_time)["result"], nullptr);
  EXPECT_EQ(get(device.hex())["result"], same_time);
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.begin() + 16);
  const Value ahead = device.record(device.hex(), now + 9 * kMinute, sixteen);
  EXPECT_EQ(put(ahead)["result"], nullptr);
  EXPECT_EQ(get(device.hex())["result"], ahead);
}

TEST_F(HubDirectory, AStatementWithNothingToListAndAStaleRecord) {
  // No addresses and no relay: the signed text ends "addresses: \nrelay: -".
  const auto at = now_ms();
  const std::string statement = fmt::format("vumo endpoint record v1\nendpoint: {}\nat: {}\naddresses: \nrelay: -", device.hex(), at);
  // Addresses and relay are left out, and the signature has a `0x` prefix. The record read back
  // gains an empty list and a null relay but keeps the signature as sent, prefix included.
  const Value bare{{"endpoint_id", device.hex()}, {"at_ms", at}, {"signature", "0x" + device.sign(statement)}};
  EXPECT_EQ(put(bare)["result"], nullptr);
  Value expected = bare;
  expected["addresses"] = Value::array();
  expected["relay_url"] = nullptr;
  EXPECT_EQ(get(device.hex())["result"], expected);

  // A day and a millisecond old: gone, file and all.
  const Value stale = device.record(device.hex(), now_ms() - 86'400'001 - kMinute, {"1.2.3.4:5"});
  // The time is 86,400,001 + 60,000 = 86,460,001 ms before now. A put would refuse it, so the file
  // is written directly over the one held for `bare`.
  std::ofstream(file_of(device), std::ios::binary) << endpoint_file_text(*read_endpoint_param(stale));
  EXPECT_EQ(get(device.hex())["result"], nullptr);
  EXPECT_FALSE(fs::exists(file_of(device)));

  // A file that is not a record reads as none and is replaced by the next put.
  std::ofstream(file_of(device), std::ios::binary) << "{\"endpoint_id\":";
  EXPECT_EQ(get(device.hex())["result"], nullptr);
  // Unlike a stale record, an unreadable file is left in place by a get.
  EXPECT_TRUE(fs::exists(file_of(device)));
  EXPECT_EQ(put(bare)["result"], nullptr);
  EXPECT_EQ(get(device.hex())["result"], expected);
}

TEST_F(HubDirectory, ParallelPutsLeaveTheNewestWhole) {
  const auto base = now_ms();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads the file over and over while the puts run. Before the first put there is no file, which
  // isn't counted; a record caught half written would be.
  std::jthread reader([&] {
    while (!done) {
      std::ifstream in(file_of(device), std::ios::binary);
      if (!in) continue;
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (!read_endpoint_file(bytes)) ++torn;
    }
  });
  {
    // Leaving this block joins the writers, so `done` is set after the last put has been answered.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 64; ++i)
      writers.emplace_back([&, i] {
        // Spread over the order of arrival: the newest is not the last to come.
        const std::uint64_t at = base + static_cast<std::uint64_t>((i * 37) % 64);
        // 37 and 64 share no factor, so each offset from 0 to 63 is used once. Writer 19 has the
        // newest (19 * 37 = 703 = 10 * 64 + 63), while writer 63 has 27.
        const auto reply = put(device.record(device.hex(), at, {fmt::format("1.1.1.{}:1", i)}));
        EXPECT_TRUE((reply.contains("result") && reply["result"].is_null()) ||
                    reply["error"]["message"] == "a newer record for that endpoint is already held")
            << reply.dump();
      });
  }
  // Has to come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  const auto held = get(device.hex())["result"];
  EXPECT_EQ(held["at_ms"], base + 63);
  const auto files = std::distance(fs::directory_iterator(dir.path() / "endpoints"), fs::directory_iterator());
  EXPECT_EQ(files, 1);
}

// Whatever a body at the size limit can carry reads back: here a relay URL whose control
// characters are stored as six bytes each.
TEST_F(HubDirectory, ALargestRecordReadsBack) {
  const std::string relay = "https://relay.example/" + std::string(280'000, '\x01');
  const Value record = device.record(device.hex(), now_ms(), {"1.2.3.4:5"}, relay);
  // Each of the 280,000 control characters takes six bytes in JSON, 1,680,000 in all. That stays
  // under the 2,097,152-byte limit, with 200 bytes kept free for the request around the record.
  ASSERT_LT(record.dump().size(), 2'097'152u - 200);
  const Value answer = put(record);
  ASSERT_TRUE(answer.contains("result") && answer["result"].is_null()) << answer.dump().substr(0, 300);
  ASSERT_GT(fs::file_size(file_of(device)), 1'600'000u);
  EXPECT_EQ(get(device.hex())["result"], record);
}

}  // namespace
}  // namespace vumo::hub::test
