#include "vumo/platform/keychain.hpp"

#include <libsecret/secret.h>

#include "vumo/core/bytes.hpp"

#include <mutex>
#include <string>

namespace vumo::platform {

using app::CredentialEntry;
using app::CredentialError;

namespace {

const SecretSchema* vumo_schema() {
  static const SecretSchema schema = {"app.vumo.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// Errors of the bus itself (no service, the bus went away) mean the store cannot be reached.
CredentialError classify(GError* error) {
  const bool bus = error && error->domain == G_DBUS_ERROR;
  std::string text = take_message(error);
  return bus ? CredentialError::unavailable(std::move(text)) : CredentialError::failure(std::move(text));
}

class Attributes {
 public:
  Attributes(const std::string& service, const std::string& entry)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

}  // namespace

struct SecretServiceStore::Connection {
  std::mutex mutex;
  SecretService* service = nullptr;

  ~Connection() {
    if (service) g_object_unref(service);
  }

  // A connection of our own (not libsecret's shared default), made on first use and again
  // after a failure, so a keyring that starts later is found.
  Result<SecretService*, CredentialError> get() {
    std::lock_guard lock(mutex);
    if (service) return service;
    GError* error = nullptr;
    SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                nullptr, &error);
    if (!s) return Unexpected(CredentialError::unavailable(take_message(error)));
    service = s;
    return service;
  }
};

namespace {

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::shared_ptr<SecretServiceStore::Connection> c, std::string service, std::string entry)
      : connection_(std::move(c)), service_(std::move(service)), entry_(std::move(entry)) {}

  Result<std::string, CredentialError> get_secret() override {
    VUMO_TRY_ASSIGN(SecretService * s, connection_->get());
    Attributes attrs(service_, entry_);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(s, vumo_schema(), attrs.get(), nullptr, &error);
    if (error) return Unexpected(classify(error));
    if (!value) return Unexpected(CredentialError::no_entry());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    const bool is_text = secret_value_get_text(value) != nullptr;
    secret_value_unref(value);
    if (!is_text) {
      vumo::core::secure_zero(text);
      return Unexpected(CredentialError::failure("the stored secret is not UTF-8 text"));
    }
    return text;
  }

  Result<Ok, CredentialError> set_secret(std::string_view secret) override {
    VUMO_TRY_ASSIGN(SecretService * s, connection_->get());
    Attributes attrs(service_, entry_);
    const std::string label = "Vumo " + entry_ + " (" + service_ + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_service_store_sync(s, vumo_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok) return Unexpected(classify(error));
    return Ok{};
  }

  Result<Ok, CredentialError> delete_secret() override {
    VUMO_TRY_ASSIGN(SecretService * s, connection_->get());
    Attributes attrs(service_, entry_);
    GError* error = nullptr;
    const gboolean removed = secret_service_clear_sync(s, vumo_schema(), attrs.get(), nullptr, &error);
    if (error) return Unexpected(classify(error));
    if (!removed) return Unexpected(CredentialError::no_entry());
    return Ok{};
  }

 private:
  std::shared_ptr<SecretServiceStore::Connection> connection_;
  std::string service_;
  std::string entry_;
};

}  // namespace

SecretServiceStore::SecretServiceStore() : connection_(std::make_shared<Connection>()) {}
SecretServiceStore::~SecretServiceStore() = default;

Result<std::shared_ptr<CredentialEntry>, CredentialError> SecretServiceStore::entry(std::string_view service,
                                                                                    std::string_view name) {
  VUMO_TRY(connection_->get());
  return std::make_shared<SecretServiceEntry>(connection_, std::string(service), std::string(name));
}

}  // namespace vumo::platform
