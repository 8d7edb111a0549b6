// Publishing this device's endpoint record at the chat hubs: a real endpoint on loopback and
// small hubs that keep an endpoint directory and a log of the requests they got.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fake_node_process.hpp"
#include "log_capture.hpp"
#include "small_hub.hpp"
#include "test_support.hpp"
#include "vumo/app/chat/endpoint_publication.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/chat/direct.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/log.hpp"

namespace vumo::chat {
namespace {

using namespace std::chrono_literals;

using vumo::test::LogCapture;
using test::SmallHub;

struct Device {
  // Declared first so that it is destroyed last, after the state that keeps its files in it.
  test::TempDir dir;
  app::AppStateRef state = app::create_app_state(dir / "config", dir / "data",
                                                 std::make_shared<app::testing::FakeCredentialStore>(), "vumo-test");
  app::ChatBinding binding;

  // Binds a real endpoint under the device's own chat key and hands it to the state. Until this
  // has run, publishing sends nothing. A failed assertion leaves this helper but not the calling
  // test.
  void start_chat() {
    auto key = state->chat_secret_key();
    ASSERT_TRUE(key);
    auto bound = p2p_chat_transport({"127.0.0.1:0"})->bind(*key);
    ASSERT_TRUE(bound) << bound.error();
    binding = *bound;
    state->load_chat_history(binding.endpoint);
  }
  void set_hubs(std::vector<std::string> hubs) {
    // Changes a copy of the current settings, so the others keep their values.
    auto settings = state->chat_settings();
    settings.hubs = std::move(hubs);
    ASSERT_TRUE(state->set_chat_settings(settings));
  }
};

TEST(EndpointPublication, EachHubInOrderGetsTheSignedRecord) {
  LogCapture logs;
  SmallHub first, second, refusing(true);
  const std::string down = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  Device device;
  // The blank entry is skipped, and the repeated hub is asked twice. The unreachable and the
  // refusing one stand before the last, so its record shows that a failure does not stop the pass.
  device.set_hubs({first.url(), "   ", first.url(), down, refusing.url(), second.url()});

  app::publish_endpoint_record(*device.state, 1000);  // before chat start: nothing
  EXPECT_TRUE(first.puts().empty());

  device.start_chat();
  app::publish_endpoint_record(*device.state, 1000);
  ASSERT_EQ(first.puts().size(), 2u);
  // One pass sends the same record to every hub it reaches.
  EXPECT_EQ(first.puts()[0], first.puts()[1]);
  ASSERT_EQ(second.puts().size(), 1u);
  EXPECT_EQ(second.puts()[0], first.puts()[0]);
  EXPECT_EQ(refusing.puts().size(), 1u);

  // What a peer finds at the hub leads to this device.
  const auto own = device.binding.endpoint->own_endpoint_id();
  const auto stored = second.directory().at(own);
  // The two positions agree when the first relay_url key is directly followed by null.
  EXPECT_EQ(stored.dump().find("\"relay_url\":null"), stored.dump().find("\"relay_url\""));
  auto record = core::json_from_value<core::EndpointRecord>(stored);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at_ms, 1000u);
  // Goes through the same check as a found record, so the id and addresses compared below come
  // from its result and not from the raw JSON.
  auto peer = core::check_endpoint_record(*record);
  ASSERT_TRUE(peer);
  EXPECT_EQ(core::endpoint_id_text(peer->endpoint_id), own);
  EXPECT_EQ(peer->addresses, device.binding.endpoint->address_set().direct);

  const auto failures = logs.fields_of("cannot publish where we are");
  // One failure for the unreachable hub and one for the refusing one, in list order. The blank
  // entry leaves none.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("hub=" + down), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("hub=" + refusing.url()), std::string::npos) << failures[1];

  // A later pass sends a newer record.
  app::publish_endpoint_record(*device.state, 2000);
  // The hub now holds the record with the time given to the second pass.
  EXPECT_EQ(core::json_from_value<core::EndpointRecord>(second.directory().at(own))->at_ms, 2000u);
}

TEST(EndpointPublication, NothingWithoutAHub) {
  SmallHub hub;
  Device device;
  device.start_chat();
  // Chat is running here, so the blank hubs are the sole reason that nothing is sent.
  device.set_hubs({" ", ""});
  app::publish_endpoint_record(*device.state, 5);
  device.set_hubs({hub.url()});
  // Changing the settings does not publish by itself; the next pass does.
  EXPECT_TRUE(hub.puts().empty());
  app::publish_endpoint_record(*device.state, 5);
  EXPECT_EQ(hub.puts().size(), 1u);
}

}  // namespace
}  // namespace vumo::chat
