#pragma once
// Two installations of vumo-headless that write to each other: alice on the fake node's wallet
// "/a" and bob on "/b", the fake node as hosted resolver and one or more small hubs on loopback.

#include <gtest/gtest.h>

#include <string>

#include "chat_side.hpp"
#include "fake_node_fixture.hpp"
#include "small_hub.hpp"

namespace vumo::headless::testing {

class ChatPair : public rpc::test_fixture::FakeNodeTest {
 protected:
  void SetUp() override {
    FakeNodeTest::SetUp();
    register_name(alice_);
    register_name(bob_);
  }

  static void register_name(const Side& side) {
    ASSERT_TRUE(register_chat_name(url("/"), url(side.wallet()), side.name(), side.wallet())) << side.name();
  }

  void start(Side& side, const Side::Options& options) { side.start(url(side.wallet()), url("/"), options); }

  // Publishes the side's endpoint and puts the name update into a block.
  Reply publish(Side& side, const core::Value& extra = core::Value::object()) {
    core::Value args{{"name", side.name()}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    Reply r = side.call("chat_publish_endpoint", args);
    if (r.ok) control("fake_mine", core::Value::array());
    return r;
  }
  // Publishes `document` as the side's whole profile.
  void publish_document(Side& side, const core::Value& document) {
    const Reply r = side.call("publish_profile", {{"name", side.name()}, {"document", document}, {"hosting", nullptr}});
    ASSERT_TRUE(r.ok) << r.value;
    control("fake_mine", core::Value::array());
  }
  // The side's profile document as anyone resolves it.
  core::Value profile_of(Side& reader, const std::string& name) {
    return reader.call("resolve_profile", {{"name", name}}).value["document"];
  }

  Side alice_{"alice", "/a"};
  Side bob_{"bob", "/b"};
};

}  // namespace vumo::headless::testing
