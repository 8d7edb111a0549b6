// Without a session bus the Secret Service store is unavailable, never a silent stand-in.

#include <gtest/gtest.h>

#include <cstdlib>

#include "vumo/app/storage/credentials.hpp"
#include "vumo/platform/keychain.hpp"

namespace {

// The environment is changed before the store exists, since the bus address is looked up when
// connecting. Without `DISPLAY`, no bus can be found through an X session either.
TEST(KeychainWithoutBus, ReportsUnavailableAndSessionOnly) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vumo-test-bus", 1);
  ::unsetenv("DISPLAY");
  vumo::platform::SecretServiceStore store;
  auto entry = store.entry("app.vumo.Vumo.nobus", "vault-key-v1");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, vumo::app::CredentialError::Kind::Unavailable) << entry.error().display();

  // No key may be handed out when it could not be kept: a vault sealed with it could not be opened
  // in a later run.
  EXPECT_FALSE(vumo::app::load_or_create_vault_key(store, "app.vumo.Vumo.nobus"));
  auto holder = vumo::app::open_node_secret(store, "app.vumo.Vumo.nobus");
  EXPECT_FALSE(holder.entry);
  EXPECT_EQ(vumo::app::secret_storage_word(vumo::app::secret_storage(holder)), "session_only");
  EXPECT_TRUE(vumo::app::store_node_secret(holder, "held for this run"));
}

}  // namespace
