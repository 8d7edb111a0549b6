/*
 * Keeps secrets in the desktop's Secret Service through libsecret, which is loaded at run time.
 * `SecretServiceStore::entry` first makes sure a connection can be had, then hands out an entry
 * object that shares that connection with the store. Each operation on an entry asks the
 * connection for the service, builds the two lookup attributes, makes one blocking call and turns
 * a `GError` into a `CredentialError`. The function table may hold null pointers when loading
 * failed, so `Connection::get` must succeed before other code calls through it.
 */
#include "vumo/platform/keychain.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include "vumo/core/bytes.hpp"

#include <mutex>
#include <string>

namespace vumo::platform {

using app::CredentialEntry;
using app::CredentialError;

namespace {

// libsecret, and the GLib it brings, are loaded when the store is first used rather than linked:
// a program that never asks the Secret Service (vumo-headless with its file store) starts
// without a dozen libraries to map and relocate.
struct SecretApi {
  // `decltype` takes each pointer's type from the library's own header without referring to the
  // symbol, so calls are type-checked while the program needs no link against libsecret.
  decltype(&secret_service_get_type) service_get_type = nullptr;
  decltype(&secret_service_open_sync) service_open_sync = nullptr;
  decltype(&secret_service_lookup_sync) service_lookup_sync = nullptr;
  decltype(&secret_service_store_sync) service_store_sync = nullptr;
  decltype(&secret_service_clear_sync) service_clear_sync = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_get_text) value_get_text = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&g_hash_table_new) hash_table_new = nullptr;
  decltype(&g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&g_str_hash) str_hash = nullptr;
  decltype(&g_str_equal) str_equal = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  std::string failure;  // why it could not be loaded; empty when every function was found
};

// Looks up one symbol, with the pointer type deduced from `out`. Only the first missing name is
// kept in `failure`, so the message names a single function even if several are absent.
template <class F>
bool resolve(void* library, const char* name, F& out, std::string& failure) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (!out && failure.empty()) failure = std::string("the Secret Service library lacks ") + name;
  return out != nullptr;
}

// The `g_` functions are found through the libsecret handle too, because `dlsym` also searches the
// libraries that a handle's library depends on.
SecretApi load_secret_api() {
  SecretApi api;
  // Kept for the life of the process: GLib cannot be unloaded once its types are registered.
  void* library = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    // `dlerror` may return null, and building a `std::string` from null is undefined, hence the
    // fallback text.
    const char* why = ::dlerror();
    api.failure = std::string("the Secret Service library cannot be loaded: ") + (why ? why : "unknown failure");
    return api;
  }
  std::string& f = api.failure;
  resolve(library, "secret_service_get_type", api.service_get_type, f);
  resolve(library, "secret_service_open_sync", api.service_open_sync, f);
  resolve(library, "secret_service_lookup_sync", api.service_lookup_sync, f);
  resolve(library, "secret_service_store_sync", api.service_store_sync, f);
  resolve(library, "secret_service_clear_sync", api.service_clear_sync, f);
  resolve(library, "secret_value_new", api.value_new, f);
  resolve(library, "secret_value_get", api.value_get, f);
  resolve(library, "secret_value_get_text", api.value_get_text, f);
  resolve(library, "secret_value_unref", api.value_unref, f);
  resolve(library, "g_error_free", api.error_free, f);
  resolve(library, "g_dbus_error_quark", api.dbus_error_quark, f);
  resolve(library, "g_hash_table_new", api.hash_table_new, f);
  resolve(library, "g_hash_table_insert", api.hash_table_insert, f);
  resolve(library, "g_hash_table_unref", api.hash_table_unref, f);
  resolve(library, "g_str_hash", api.str_hash, f);
  resolve(library, "g_str_equal", api.str_equal, f);
  resolve(library, "g_object_unref", api.object_unref, f);
  return api;
}

// The static is initialised once, even with several threads arriving together. A failed load is
// remembered as well: it is not tried again in this process.
const SecretApi& secret_api() {
  static const SecretApi api = load_secret_api();
  return api;
}

// The attribute names must equal the keys that `Attributes` inserts, and the null name ends the
// list. With `SECRET_SCHEMA_NONE` the schema's name takes part in matching, so changing it would
// hide items already stored.
const SecretSchema* vumo_schema() {
  static const SecretSchema schema = {"app.vumo.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error: the text is copied before the error is freed, and the caller must
// not use the pointer afterwards. A null error gives "unknown failure".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) secret_api().error_free(error);
  return text;
}

// Errors of the bus itself (no service, the bus went away) mean the store cannot be reached.
CredentialError classify(GError* error) {
  // The domain has to be read first, since `take_message` frees the error.
  const bool bus = error && error->domain == secret_api().dbus_error_quark();
  std::string text = take_message(error);
  return bus ? CredentialError::unavailable(std::move(text)) : CredentialError::failure(std::move(text));
}

// Owns the hash table but not the strings in it: the table was made without free functions and
// stores bare pointers. The `service` and `entry` passed in must therefore outlive this object and
// stay unchanged; copying is disabled because two owners would release the table twice.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& entry)
      : table_(secret_api().hash_table_new(secret_api().str_hash, secret_api().str_equal)) {
    // GLib's table takes untyped mutable pointers, hence the casts; hashing and comparing only
    // read the strings.
    secret_api().hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    secret_api().hash_table_insert(table_, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  }
  ~Attributes() { secret_api().hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

}  // namespace

// Shared by the store and its entries, so the service object is released when the last of them
// goes, and an entry stays usable after its store is destroyed.
struct SecretServiceStore::Connection {
  std::mutex mutex;
  SecretService* service = nullptr;

  ~Connection() {
    // Without a service there is nothing to release, and the check also keeps a store that was
    // never used from loading the library here.
    if (service) secret_api().object_unref(service);
  }

  // A connection of our own (not libsecret's shared default), made on first use and again
  // after a failure, so a keyring that starts later is found.
  Result<SecretService*, CredentialError> get() {
    // The lock is held while the service is opened, so a second thread waits and then gets the
    // same service instead of opening another.
    std::lock_guard lock(mutex);
    if (service) return service;
    const SecretApi& api = secret_api();
    // This check must come before any call through the table, whose pointers may be null after a
    // failed load.
    if (!api.failure.empty()) return Unexpected(CredentialError::unavailable(api.failure));
    GError* error = nullptr;
    SecretService* s = api.service_open_sync(api.service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                             nullptr, &error);
    // Whatever the cause, failing to open counts as unavailable, so `classify` is not consulted.
    // `service` stays null, which is what makes the next call try again.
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
    // A null value has two meanings, failure or no such item, and only `error` tells them apart;
    // that is why it is tested first.
    SecretValue* value = secret_api().service_lookup_sync(s, vumo_schema(), attrs.get(), nullptr, &error);
    if (error) return Unexpected(classify(error));
    if (!value) return Unexpected(CredentialError::no_entry());
    gsize length = 0;
    const gchar* bytes = secret_api().value_get(value, &length);
    // The bytes belong to `value`, so they are copied before the unref. The explicit length keeps
    // any zero byte inside the secret.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    const bool is_text = secret_api().value_get_text(value) != nullptr;
    secret_api().value_unref(value);
    if (!is_text) {
      // The copy is about to be thrown away, so it is wiped first rather than left in freed
      // memory.
      vumo::core::secure_zero(text);
      return Unexpected(CredentialError::failure("the stored secret is not UTF-8 text"));
    }
    return text;
  }

  Result<Ok, CredentialError> set_secret(std::string_view secret) override {
    VUMO_TRY_ASSIGN(SecretService * s, connection_->get());
    Attributes attrs(service_, entry_);
    // The label is what people see in a keyring viewer, for example "Vumo vault-key-v1
    // (app.vumo.Vumo.live)"; lookups go by the attributes alone.
    const std::string label = "Vumo " + entry_ + " (" + service_ + ")";
    // The length is passed because a `string_view` need not end in a zero byte.
    SecretValue* value = secret_api().value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // Storing under attributes that already exist replaces that item, so an entry keeps a single
    // secret.
    const gboolean ok = secret_api().service_store_sync(s, vumo_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), value, nullptr, &error);
    // Released before the result is examined, so success and failure both give the value back.
    secret_api().value_unref(value);
    if (!ok) return Unexpected(classify(error));
    return Ok{};
  }

  Result<Ok, CredentialError> delete_secret() override {
    VUMO_TRY_ASSIGN(SecretService * s, connection_->get());
    Attributes attrs(service_, entry_);
    GError* error = nullptr;
    // False without an error means that nothing matched, which is reported as `no_entry` rather
    // than as success.
    const gboolean removed = secret_api().service_clear_sync(s, vumo_schema(), attrs.get(), nullptr, &error);
    if (error) return Unexpected(classify(error));
    if (!removed) return Unexpected(CredentialError::no_entry());
    return Ok{};
  }

 private:
  std::shared_ptr<SecretServiceStore::Connection> connection_;
  // Own copies, because the views given to `entry` may end before the entry does; `Attributes`
  // also points straight into these strings.
  std::string service_;
  std::string entry_;
};

}  // namespace

// Creates only an empty connection: neither the library nor the bus is touched until `entry` is
// called.
SecretServiceStore::SecretServiceStore() : connection_(std::make_shared<Connection>()) {}
SecretServiceStore::~SecretServiceStore() = default;

Result<std::shared_ptr<CredentialEntry>, CredentialError> SecretServiceStore::entry(std::string_view service,
                                                                                    std::string_view name) {
  // Connects now and drops the service pointer, so an unreachable store shows up here rather than
  // at the first read. Whether the item exists is not checked; a missing one appears as `no_entry`
  // from `get_secret`.
  VUMO_TRY(connection_->get());
  return std::make_shared<SecretServiceEntry>(connection_, std::string(service), std::string(name));
}

}  // namespace vumo::platform
