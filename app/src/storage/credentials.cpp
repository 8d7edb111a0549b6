/*
 * Keeps two secrets in a platform credential store: a 32-byte vault key and a node secret. Both
 * are filed under a service name that the caller passes in and that can be derived from VUMO_DIR,
 * so separate data folders get separate entries. The vault key travels as base64 text, which is
 * wiped after use. The node secret lives in a NodeSecret holder that open_node_secret prepares and
 * the load, store and delete functions update; a holder without an entry works from memory alone.
 */
#include "vumo/app/storage/credentials.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "vumo/app/dispatch/base64_text.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/text.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {
constexpr std::string_view kVaultTarget = "vumo_lib::vault";
constexpr std::string_view kSettingsTarget = "vumo_lib::settings";
}  // namespace

std::string CredentialError::display() const {
  switch (kind) {
    case Kind::NoEntry: return "No matching entry found in secure storage";
    case Kind::Unavailable: return fmt::format("Couldn't access platform secure storage: {}", detail);
    case Kind::InvalidAttribute: return fmt::format("Attribute {} is invalid: {}", detail, reason);
    case Kind::Failure: return fmt::format("Platform secure storage failure: {}", detail);
  }
  return detail;
}

std::string credential_service_name_for(std::optional<std::string_view> vumo_dir) {
  // A missing, non-UTF-8 or blank folder gives the plain identifier. Trimming serves only this
  // test: the hash below takes the untrimmed text.
  if (!vumo_dir || !core::utf8_valid(*vumo_dir) || core::trim(*vumo_dir).empty()) return std::string(kAppIdentifier);
  const core::Hash32 digest = core::blake3_hash(*vumo_dir);
  // Six digest bytes give a suffix of 12 hex digits. A change to the count or the hash would leave
  // keys stored under the old name unfound.
  return fmt::format("{}.{}", kAppIdentifier, core::hex_encode(core::ByteView(digest.data(), 6)));
}

std::string credential_service_name() {
  const char* dir = std::getenv("VUMO_DIR");
  if (!dir) return credential_service_name_for(std::nullopt);
  return credential_service_name_for(std::string_view(dir));
}

namespace {

// Creates a key only when the store reports that there is no entry. Other read errors, bad base64
// and a wrong length are returned, because a fresh key would overwrite the stored one and leave
// data sealed with it unreadable.
Result<VaultKey, CredentialError> read_or_create(CredentialStore& store, std::string_view service) {
  VUMO_TRY_ASSIGN(auto entry, store.entry(service, kVaultKeyEntry));
  auto text = entry->get_secret();
  if (text) {
    auto decoded = base64_decode_strict(core::trim(*text));
    core::secure_zero(*text);
    if (!decoded) return Unexpected(CredentialError::invalid_attribute("vault key", decoded.error()));
    // The copy below does not check bounds, so the length must be settled before it.
    if (decoded->size() != 32) {
      core::secure_zero(*decoded);
      return Unexpected(CredentialError::invalid_attribute("vault key", "not 32 bytes"));
    }
    VaultKey key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    core::secure_zero(*decoded);
    return key;
  }
  if (!text.error().is_no_entry()) return Unexpected(text.error());
  VaultKey key = core::random_array<32>();
  std::string encoded = core::base64_encode(key);
  auto written = entry->set_secret(encoded);
  core::secure_zero(encoded);
  // A key that was not stored is wiped and not handed out: after a restart nothing could open what
  // it had sealed.
  if (!written) {
    core::secure_zero(key);
    return Unexpected(written.error());
  }
  return key;
}

}  // namespace

std::optional<VaultKey> load_or_create_vault_key(CredentialStore& store, std::string_view service) {
  auto key = read_or_create(store, service);
  if (!key) {
    log_warn(kVaultTarget, "vault disabled", {{"err", key.error().display()}});
    return std::nullopt;
  }
  return *key;
}

Result<Ok, CredentialError> store_vault_key(CredentialStore& store, std::string_view service, const VaultKey& key) {
  VUMO_TRY_ASSIGN(auto entry, store.entry(service, kVaultKeyEntry));
  std::string encoded = core::base64_encode(key);
  auto r = entry->set_secret(encoded);
  core::secure_zero(encoded);
  return r;
}

Result<Ok, CredentialError> delete_vault_key(CredentialStore& store, std::string_view service) {
  VUMO_TRY_ASSIGN(auto entry, store.entry(service, kVaultKeyEntry));
  auto r = entry->delete_secret();
  // An entry that is already gone counts as deleted, so the call can be repeated.
  if (!r && !r.error().is_no_entry()) return r;
  return Ok{};
}

NodeSecret open_node_secret(CredentialStore& store, std::string_view service, UnavailableStore report) {
  NodeSecret holder;
  auto entry = store.entry(service, kNodeSecretEntry);
  if (!entry) {
    if (report == UnavailableStore::Report)
      log_warn(kSettingsTarget, "keychain unavailable", {{"err", entry.error().display()}});
    return holder;
  }
  holder.entry = std::move(*entry);
  return holder;
}

void load_node_secret(NodeSecret& holder) {
  if (!holder.entry) return;
  auto text = holder.entry->get_secret();
  if (text) {
    holder.secret = std::move(*text);
    holder.in_keychain = true;
    return;
  }
  if (text.error().is_no_entry()) return;
  log_warn(kSettingsTarget, "cannot read node secret from keychain", {{"err", text.error().display()}});
}

// Returns true while the secret is held in memory alone, false once the keychain has it. Memory is
// set first, so a failed keychain write still leaves the secret usable in this session.
bool store_node_secret(NodeSecret& holder, std::string_view secret) {
  holder.secret = std::string(secret);
  holder.in_keychain = false;
  if (!holder.entry) return true;
  auto r = holder.entry->set_secret(secret);
  if (!r) {
    log_warn(kSettingsTarget, "cannot store node secret in keychain", {{"err", r.error().display()}});
    return true;
  }
  holder.in_keychain = true;
  return false;
}

void delete_node_secret(NodeSecret& holder) {
  holder.secret.reset();
  holder.in_keychain = false;
  if (!holder.entry) return;
  auto r = holder.entry->delete_secret();
  if (!r && !r.error().is_no_entry())
    log_warn(kSettingsTarget, "cannot delete node secret from keychain", {{"err", r.error().display()}});
}

SecretStorage secret_storage(const NodeSecret& holder) {
  if (!holder.entry) return SecretStorage::SessionOnly;
  // With no secret held, this tells where one would go; otherwise in_keychain tells where it is.
  if (!holder.secret) return SecretStorage::Keychain;
  return holder.in_keychain ? SecretStorage::Keychain : SecretStorage::SessionOnly;
}

}  // namespace vumo::app
