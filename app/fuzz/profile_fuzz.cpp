// libFuzzer target for a profile document as a hub or resolver hands it out: the JSON result read
// as the lookup reads it (an object is the document, anything else goes through the document
// reader for its refusal), its commitment, the document check and every section the program reads
// (chat endpoints, hubs and prekey, the pay map, the channel). No input may crash them; the
// commitment is that of the canonical form read again; a document reads into the node's profile
// data and back unchanged; a channel that reads writes back into the document and reads the same;
// the writers keep what they do not touch.
#include <cstddef>
#include <cstdint>

#include "../../core/fuzz/fuzz_support.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/channel_rules.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/transport.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    std::vector<fuzz::Seed> seeds;
    Value doc = Value::object();
    doc["bio"] = "a few words";
    doc["pay"] = Value{{"btc", "bc1qexample"}, {"ln", "alice@example.com"}};
    doc = profile_set_prekey(doc, std::string(64, 'a'));
    doc = profile_set_chat_endpoint(doc, std::string(64, 'e'), std::vector<std::string>{"http://hub.example:8080"},
                                    OnlyThisDevice::No);
    seeds.push_back({"chat", *json_write(doc)});
    Channel channel;
    channel.name = "news";
    channel.kind = Kind::Group;
    channel.authors = {"alice"};
    channel.hubs = {"http://hub.example:8080"};
    channel.members = {"alice", "bob"};
    channel.keys = {{"alice", "sealed-a"}, {"bob", "sealed-b"}};
    channel.epoch = 3;
    channel.title = "News";
    seeds.push_back({"channel", *json_write(channels_serialize(doc, channel))});
    seeds.push_back({"empty", "{}"});
    seeds.push_back({"not-an-object", "[1,2]"});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = json_parse_value(fuzz::text_of(data, size));
  if (!read) return 0;
  const Value& doc = *read;
  if (!doc.is_object()) {
    auto refused = rpc::read_result("bitname_commit", doc, rpc::value_to_profile_data);
    check(!refused.has_value() || doc.is_null());
    return 0;
  }
  const Hash32 commitment = canonical_commitment(doc);
  const auto canonical = json_parse_value(canonical_json(doc));
  check(canonical && canonical_commitment(*canonical) == commitment);

  const auto data_read = rpc::value_to_profile_data(doc);
  check(data_read.has_value() && rpc::document_to_value(*data_read) == doc);

  (void)check_profile_document(doc);
  (void)profile_chat_endpoints(doc);
  (void)profile_chat_hubs(doc);
  (void)profile_chat_prekey(doc);
  (void)profile_pay_map(doc);

  const auto with_prekey = profile_set_prekey(doc, std::string(64, 'b'));
  check(profile_chat_prekey(with_prekey) == std::string(64, 'b'));
  for (const auto& [key, value] : doc.items())
    if (key != "chat") check(with_prekey.contains(key) && with_prekey[key] == value);

  if (const auto channel = profile_channel("alice", doc)) {
    const Value again = channels_serialize(doc, *channel);
    const auto reread = profile_channel("alice", again);
    check(reread && *reread == *channel);
  }
  return 0;
}
