#pragma once
// The two secrets kept in the operating system's credential store: the vault key and the
// node secret. The store itself is reached through CredentialStore; the platform supplies it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/state/settings.hpp"
#include "vumo/core/result.hpp"

namespace vumo::app {

// The application identifier; the credential-store service name starts with it.
inline constexpr std::string_view kAppIdentifier = "app.vumo.Vumo";
inline constexpr std::string_view kVaultKeyEntry = "vault-key-v1";
inline constexpr std::string_view kNodeSecretEntry = "node-rpc-secret";

struct CredentialError {
  enum class Kind {
    NoEntry,           // the one failure callers tell apart
    Unavailable,       // no session bus, no service, the store refused access
    InvalidAttribute,  // a stored value that is not what it must be
    Failure,           // any other failure of the store
  };
  Kind kind = Kind::Failure;
  std::string detail;  // the store's own text; the attribute for InvalidAttribute
  std::string reason;  // InvalidAttribute only

  static CredentialError no_entry() { return {Kind::NoEntry, {}, {}}; }
  static CredentialError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail), {}}; }
  static CredentialError failure(std::string detail) { return {Kind::Failure, std::move(detail), {}}; }
  static CredentialError invalid_attribute(std::string attribute, std::string reason) {
    return {Kind::InvalidAttribute, std::move(attribute), std::move(reason)};
  }
  bool is_no_entry() const { return kind == Kind::NoEntry; }
  std::string display() const;
};

// One entry (service name, entry name). Calls block; they run on the blocking pool.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual Result<std::string, CredentialError> get_secret() = 0;
  virtual Result<Ok, CredentialError> set_secret(std::string_view secret) = 0;
  virtual Result<Ok, CredentialError> delete_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Fails when the store cannot be reached at all.
  virtual Result<std::shared_ptr<CredentialEntry>, CredentialError> entry(std::string_view service,
                                                                          std::string_view name) = 0;
};

// kAppIdentifier, or kAppIdentifier + "." + 12 hex digits of BLAKE3(VUMO_DIR) when VUMO_DIR is
// set to valid Unicode that is not blank (hashed as set, untrimmed).
std::string credential_service_name_for(std::optional<std::string_view> vumo_dir);
// The same for the environment at this moment.
std::string credential_service_name();

using VaultKey = std::array<std::uint8_t, 32>;

// The stored key, or a new one stored for next time. Any failure logs "vault disabled" and
// gives nothing: the session then runs without a vault key.
std::optional<VaultKey> load_or_create_vault_key(CredentialStore& store, std::string_view service);
Result<Ok, CredentialError> store_vault_key(CredentialStore& store, std::string_view service, const VaultKey& key);
// A missing entry counts as deleted.
Result<Ok, CredentialError> delete_vault_key(CredentialStore& store, std::string_view service);

// The node secret as the application state holds it.
struct NodeSecret {
  std::optional<std::string> secret;
  std::shared_ptr<CredentialEntry> entry;  // absent when the store could not make it
  bool in_keychain = false;
};

// An unavailable store is logged ("keychain unavailable") unless it has been reported already.
enum class UnavailableStore { Report, AlreadyReported };
NodeSecret open_node_secret(CredentialStore& store, std::string_view service,
                            UnavailableStore report = UnavailableStore::Report);
void load_node_secret(NodeSecret& holder);
// True when the secret is held for this session only.
bool store_node_secret(NodeSecret& holder, std::string_view secret);
void delete_node_secret(NodeSecret& holder);
SecretStorage secret_storage(const NodeSecret& holder);

}  // namespace vumo::app
