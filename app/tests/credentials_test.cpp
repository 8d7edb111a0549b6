/*
 * Checks how the vault key and the node secret are kept in a credential store, with a fake store
 * whose switches make it unavailable or make it refuse reads, writes or deletes. The vault key
 * tests go through load_or_create_vault_key, which returns the stored key if there is one and
 * otherwise writes a new one. The node secret tests carry a NodeSecret through open, load, store
 * and delete, and look at where it ends up. A LogCapture has to exist before the calls whose
 * messages are checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "log_capture.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/testing/fake_credential_store.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/services/log.hpp"

namespace {

using namespace vumo::app;
using vumo::test::LogCapture;
using vumo::app::testing::FakeCredentialStore;

const std::string kCredentialsService = "app.vumo.Vumo.test";

TEST(CredentialServiceName, FollowsVumoDir) {
  const std::string plain(kAppIdentifier);
  EXPECT_EQ(credential_service_name_for(std::nullopt), plain);
  EXPECT_EQ(credential_service_name_for(""), plain);
  EXPECT_EQ(credential_service_name_for("  \t "), plain);
  EXPECT_EQ(credential_service_name_for("/x\xff"), plain);  // not valid Unicode: as if unset

  const std::string x = credential_service_name_for("/x");
  const std::string spaced = credential_service_name_for(" /x");
  EXPECT_NE(x, spaced);  // hashed untrimmed
  // A dot and twelve hex digits, two for each of the six hash bytes: 1 + 12 = 13.
  ASSERT_EQ(x.size(), plain.size() + 13);
  EXPECT_EQ(x.substr(0, plain.size() + 1), plain + ".");
  // First 6 bytes of BLAKE3("/x"), as `printf /x | b3sum` shows them.
  EXPECT_EQ(x.substr(plain.size() + 1), "56d37ce63387");

  ::setenv("VUMO_DIR", "/x", 1);
  // The form without a parameter has to read the environment on each call: three settings in one
  // process are expected to give their own results here, so a cached name would fail.
  EXPECT_EQ(credential_service_name(), x);
  ::setenv("VUMO_DIR", " ", 1);
  EXPECT_EQ(credential_service_name(), plain);
  ::unsetenv("VUMO_DIR");
  EXPECT_EQ(credential_service_name(), plain);
}

TEST(VaultKey, FirstRunCreatesSecondRunReads) {
  FakeCredentialStore store;
  auto first = load_or_create_vault_key(store, kCredentialsService);
  ASSERT_TRUE(first);
  auto text = store.item(kCredentialsService, "vault-key-v1");
  ASSERT_TRUE(text);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters, the last one a padding sign.
  EXPECT_EQ(text->size(), 44u);
  EXPECT_EQ(vumo::core::base64_decode(*text).value(), vumo::core::Bytes(first->begin(), first->end()));
  auto second = load_or_create_vault_key(store, kCredentialsService);
  EXPECT_EQ(second, first);
  // Still one write after two loads, so the second call read the key and did not store it again.
  EXPECT_EQ(store.state().writes, 1);
}

// One stored text and what loading must make of it. The name becomes part of the test's name,
// where gtest accepts just letters, digits and underscores; the reason is the tail of the logged
// error.
struct StoredKey {
  const char* name;
  std::string value;
  const char* reason;  // nullptr: accepted
};

class StoredVaultKey : public ::testing::TestWithParam<StoredKey> {};

// Whatever the stored text is, loading must leave it in place. Replacing an unreadable key with a
// fresh one would make everything sealed with the old key impossible to open.
TEST_P(StoredVaultKey, IsReadOrRefusedWithoutOverwriting) {
  FakeCredentialStore store;
  store.put(kCredentialsService, "vault-key-v1", GetParam().value);
  LogCapture logs;
  auto key = load_or_create_vault_key(store, kCredentialsService);
  EXPECT_EQ(store.item(kCredentialsService, "vault-key-v1"), GetParam().value);
  EXPECT_EQ(store.state().writes, 0);
  if (!GetParam().reason) {
    EXPECT_TRUE(key);
    EXPECT_TRUE(logs.records().empty());
    return;
  }
  EXPECT_FALSE(key);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vumo_lib::vault");
  EXPECT_EQ(records[0].message, "vault disabled");
  EXPECT_EQ(records[0].fields, std::string("err=Attribute vault key is invalid: ") + GetParam().reason);
}

// A valid key text to derive the damaged ones from: 43 base64 symbols followed by one padding
// sign.
const std::string k32 = vumo::core::base64_encode(vumo::core::Bytes(32, 7));

// The reasons name symbols by their ASCII code: 42 is '*', 66 is 'B'. In stray_bits, 43 symbols
// carry 258 bits for a 256-bit key, so the two lowest bits of the last symbol must be zero, and
// 'B' stands for 1. The texts for 31 and 33 bytes are also 44 characters long, so the length check
// has to look at the decoded bytes and not at the text.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredVaultKey,
    ::testing::Values(StoredKey{"plain", k32, nullptr}, StoredKey{"trailing_line_break", k32 + "\n", nullptr},
                      StoredKey{"surrounding_spaces", "  " + k32 + " ", nullptr},
                      StoredKey{"no_padding", k32.substr(0, 43), "Invalid padding"},
                      StoredKey{"bad_symbol", "*" + k32.substr(1), "Invalid symbol 42, offset 0."},
                      StoredKey{"stray_bits", k32.substr(0, 42) + "B=", "Invalid last symbol 66, offset 42."},
                      StoredKey{"31_bytes", vumo::core::base64_encode(vumo::core::Bytes(31, 1)), "not 32 bytes"},
                      StoredKey{"33_bytes", vumo::core::base64_encode(vumo::core::Bytes(33, 1)), "not 32 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VaultKey, StoreFailuresDisableTheVault) {
  FakeCredentialStore unavailable;
  unavailable.state().available = false;
  LogCapture logs;
  EXPECT_FALSE(load_or_create_vault_key(unavailable, kCredentialsService));

  FakeCredentialStore refusing;
  refusing.state().refuse_writes = true;
  EXPECT_FALSE(load_or_create_vault_key(refusing, kCredentialsService));
  // A key that could not be stored must not be handed out either: what it sealed could not be
  // opened in the next run.
  EXPECT_FALSE(refusing.item(kCredentialsService, "vault-key-v1"));

  FakeCredentialStore unreadable;
  unreadable.state().refuse_reads = true;
  EXPECT_FALSE(load_or_create_vault_key(unreadable, kCredentialsService));
  EXPECT_EQ(unreadable.state().writes, 0);  // a read failure never makes a new key
  auto records = logs.records();
  // One record for each of the three stores, so no failure passes silently and none is reported
  // twice.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_EQ(r.message, "vault disabled");
}

TEST(VaultKey, StoreAndDelete) {
  FakeCredentialStore store;
  VaultKey key{};
  key.fill(9);
  ASSERT_TRUE(store_vault_key(store, kCredentialsService, key));
  EXPECT_EQ(load_or_create_vault_key(store, kCredentialsService), key);
  ASSERT_TRUE(delete_vault_key(store, kCredentialsService));
  EXPECT_FALSE(store.item(kCredentialsService, "vault-key-v1"));
  EXPECT_TRUE(delete_vault_key(store, kCredentialsService));  // missing counts as deleted
  store.state().refuse_deletes = true;
  // A refused delete must be told apart from a missing item, because the key may still be in the
  // store.
  EXPECT_FALSE(delete_vault_key(store, kCredentialsService));
}

TEST(NodeSecret, HeldInTheKeychainOrForTheSession) {
  LogCapture logs;
  FakeCredentialStore store;
  NodeSecret held = open_node_secret(store, kCredentialsService);
  ASSERT_TRUE(held.entry);
  // The storage kind follows from the entry being there, even while no secret is held yet.
  EXPECT_EQ(secret_storage(held), SecretStorage::Keychain);
  load_node_secret(held);  // nothing stored: silent, nothing changes
  EXPECT_FALSE(held.secret);

  // The result is true when the secret could not go to the keychain and is held for the session,
  // so false is the good outcome here.
  EXPECT_FALSE(store_node_secret(held, " pass "));
  EXPECT_EQ(store.item(kCredentialsService, "node-rpc-secret"), " pass ");
  EXPECT_EQ(secret_storage(held), SecretStorage::Keychain);

  // A second NodeSecret on the same store plays the part of a restarted program: it knows just
  // what the store kept.
  NodeSecret next_run = open_node_secret(store, kCredentialsService);
  load_node_secret(next_run);
  EXPECT_EQ(next_run.secret, " pass ");  // untrimmed
  EXPECT_TRUE(next_run.in_keychain);

  // When the keychain refuses the write, the new secret still replaces the old one in memory, and
  // in_keychain drops to false so that the reported storage matches.
  store.state().refuse_writes = true;
  EXPECT_TRUE(store_node_secret(next_run, "new"));
  EXPECT_EQ(next_run.secret, "new");
  EXPECT_FALSE(next_run.in_keychain);
  EXPECT_EQ(secret_storage(next_run), SecretStorage::SessionOnly);
  EXPECT_TRUE(logs.has("cannot store node secret in keychain"));

  // in_keychain is false by now, yet the earlier " pass " must be gone from the store as well, or
  // the next run would load it again.
  delete_node_secret(next_run);
  EXPECT_FALSE(next_run.secret);
  EXPECT_FALSE(store.item(kCredentialsService, "node-rpc-secret"));
  const auto before = logs.records().size();
  delete_node_secret(next_run);  // never stored: no message
  EXPECT_EQ(logs.records().size(), before);

  store.state().refuse_reads = true;
  store.state().refuse_writes = false;
  load_node_secret(next_run);
  EXPECT_TRUE(logs.has("cannot read node secret from keychain"));
  // Nothing is stored at this point, but a refusal is still logged, unlike the silent delete of a
  // missing item above.
  store.state().refuse_deletes = true;
  delete_node_secret(next_run);
  EXPECT_TRUE(logs.has("cannot delete node secret from keychain"));
}

TEST(NodeSecret, NoStoreMeansSessionOnly) {
  LogCapture logs;
  FakeCredentialStore store;
  store.state().available = false;
  NodeSecret held = open_node_secret(store, kCredentialsService);
  // Without an entry there is nowhere to write, so the secret lives in this object alone and
  // storing it reports session only.
  EXPECT_FALSE(held.entry);
  EXPECT_TRUE(logs.has("keychain unavailable"));
  EXPECT_EQ(secret_storage(held), SecretStorage::SessionOnly);
  EXPECT_TRUE(store_node_secret(held, ""));
  EXPECT_EQ(held.secret, "");
  EXPECT_EQ(secret_storage(held), SecretStorage::SessionOnly);
}

}  // namespace
