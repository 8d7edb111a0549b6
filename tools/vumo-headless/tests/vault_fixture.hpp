#pragma once
// Sessions over stores laid by the test: a vault key in a credential file of the test's folder,
// contacts.vault and chat.vault sealed with it beside a fake node, and the records such stores
// hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_node_fixture.hpp"
#include "headless_session.hpp"
#include "stored_message.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"

namespace vumo::headless::testing {

using test::stored_message;

// An answer's JSON; a failure of the test (and null) when it is none.
inline core::Value parsed_json(const std::string& json) {
  auto v = core::json_parse_value(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : core::Value();
}

class VaultSessionTest : public rpc::test_fixture::FakeNodeTest {
 protected:
  void SetUp() override {
    FakeNodeTest::SetUp();
    std::filesystem::create_directories(data());
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path keychain() const { return dir_ / "keychain.json"; }
  std::string keychain_env() const { return "VUMO_HEADLESS_KEYCHAIN=file:" + keychain().string(); }
  std::string service() const { return app::credential_service_name_for(dir_.path().string()); }

  // A new vault key (in key_) in the credential file, and the stores sealed with it.
  void seed_vault(const core::History& history, const core::AddressBook& book = {}) {
    FileCredentialStore store(keychain());
    const core::Bytes random = core::random_bytes(key_.size());
    std::copy(random.begin(), random.end(), key_.begin());
    ASSERT_TRUE(app::store_vault_key(store, service(), key_));
    ASSERT_TRUE(app::seal_contacts_vault(key_, data() / "contacts.vault", book));
    ASSERT_TRUE(app::seal_history_vault(key_, data() / "chat.vault", history));
  }

  void write_settings(const core::Value& settings) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json", std::ios::trunc) << settings.dump(2);
  }
  // Settings that name only the node.
  static core::Value node_settings(const std::string& node_url) {
    return core::Value{{"node", {{"url", node_url}, {"timeout_secs", 10}}}};
  }

  // Stops the running session (if any) and starts another in the test's folder.
  HeadlessSession& restart(const std::vector<std::string>& env, const std::vector<std::string>& wrapper = {}) {
    session_.reset();
    session_ = std::make_unique<HeadlessSession>(dir_.path(), env, wrapper);
    return *session_;
  }

  test::TempDir dir_;
  app::VaultKey key_{};
  std::unique_ptr<HeadlessSession> session_;
};

}  // namespace vumo::headless::testing
