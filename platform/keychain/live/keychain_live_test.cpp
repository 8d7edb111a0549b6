// The Secret Service store against a real gnome-keyring on a private session bus
// (run_with_keyring.sh). Every failure here is a failure: the packages are part of the build.

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/platform/keychain.hpp"

namespace {

using vumo::app::CredentialError;
using vumo::platform::SecretServiceStore;

// Takes one item through missing, stored, replaced and deleted. The first read must say `NoEntry`,
// which callers can tell apart from a store that cannot be reached.
TEST(KeychainLive, EntryLifecycle) {
  SecretServiceStore store;
  auto entry = store.entry("app.vumo.Vumo.live", "node-rpc-secret");
  ASSERT_TRUE(entry) << entry.error().display();
  auto& e = **entry;

  auto missing = e.get_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::NoEntry) << missing.error().display();

  // The non-ASCII letters and the trailing space must come back byte for byte, with no trimming or
  // re-encoding.
  ASSERT_TRUE(e.set_secret("pässwörd with spaces ")) << "store";
  auto read = e.get_secret();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, "pässwörd with spaces ");

  ASSERT_TRUE(e.set_secret("second"));  // replaces, not adds
  EXPECT_EQ(e.get_secret().value_or(""), "second");

  // Another service or entry name is another item.
  auto other = store.entry("app.vumo.Vumo.other", "node-rpc-secret");
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->get_secret().error().is_no_entry());

  ASSERT_TRUE(e.delete_secret());
  EXPECT_TRUE(e.get_secret().error().is_no_entry());
  // At this level a second delete is an error, `no_entry`; `delete_vault_key`, in the next test,
  // turns the same situation into success.
  EXPECT_TRUE(e.delete_secret().error().is_no_entry());
}

// Seals a vault with a key made through one store and opens it through another, so the key must
// have come back from the keyring.
TEST(KeychainLive, VaultKeySurvivesARestart) {
  vumo::test::TempDir dir;
  // The service name is derived from the temporary folder's path, which ties the key to this
  // test's folder.
  const std::string service = vumo::app::credential_service_name_for(dir.path().string());
  const auto path = dir / "contacts.vault";
  const vumo::core::Value contacts = {{"contacts", vumo::core::Value::object()}, {"blocked", {"spam"}}};
  {
    // The scope ends the first store and its connection before the second one is made; nothing in
    // memory is handed over except the service name, the path and the expected contents.
    SecretServiceStore first_run;
    auto key = vumo::app::load_or_create_vault_key(first_run, service);
    ASSERT_TRUE(key);
    auto stored = first_run.entry(service, "vault-key-v1");
    ASSERT_TRUE(stored);
    auto text = (*stored)->get_secret();
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(text->size(), 44u);
    ASSERT_TRUE(vumo::app::vault_seal(key, path, contacts));
  }
  {
    SecretServiceStore second_run;
    auto key = vumo::app::load_or_create_vault_key(second_run, service);
    ASSERT_TRUE(key);
    auto opened = vumo::app::vault_open<vumo::core::Value>(key, path);
    ASSERT_TRUE(opened) << opened.error().display();
    // There are two layers to unwrap: the outer result says whether opening worked, the inner
    // optional whether there was a vault to read.
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ(**opened, contacts);
    ASSERT_TRUE(vumo::app::delete_vault_key(second_run, service));
    EXPECT_TRUE(vumo::app::delete_vault_key(second_run, service));  // already gone: fine
  }
}

// Uses three holders on one service in turn: the first stores, the second loads and deletes, the
// third finds nothing. Each opens the entry anew, so what it sees comes from the keyring and not
// from an earlier holder's `secret`.
TEST(KeychainLive, NodeSecretIsKeptInTheKeychain) {
  SecretServiceStore store;
  const std::string service = "app.vumo.Vumo.node-secret-test";
  auto holder = vumo::app::open_node_secret(store, service);
  ASSERT_TRUE(holder.entry);
  EXPECT_EQ(vumo::app::secret_storage(holder), vumo::app::SecretStorage::Keychain);
  // A false result goes with a secret the keychain took; without a session bus the same call
  // returns true.
  EXPECT_FALSE(vumo::app::store_node_secret(holder, "token-1"));
  EXPECT_TRUE(holder.in_keychain);

  auto again = vumo::app::open_node_secret(store, service);
  vumo::app::load_node_secret(again);
  EXPECT_EQ(again.secret.value_or(""), "token-1");
  EXPECT_TRUE(again.in_keychain);
  vumo::app::delete_node_secret(again);

  auto after = vumo::app::open_node_secret(store, service);
  vumo::app::load_node_secret(after);
  EXPECT_FALSE(after.secret);
}

}  // namespace
