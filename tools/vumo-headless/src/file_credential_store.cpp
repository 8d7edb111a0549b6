/*
 * Keeps secrets as a two-level JSON object on disk, service to entry to text, and decides from an
 * environment value whether such a file is used. Entry handles hold only their two names and the
 * state shared with their store; nothing read is cached, so each call sees the file as it is then.
 * Reads go through load(), and changes go through load(), an edit in memory and save(), all under
 * one mutex, so two entries of one store cannot overwrite each other's change.
 */
#include "vumo/headless/file_credential_store.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vumo/core/json.hpp"
#include "vumo/services/files.hpp"

namespace vumo::headless {

namespace {

using app::CredentialError;

// The whole file as a JSON object; a missing file is an empty store.
Result<core::Value, CredentialError> load(const std::filesystem::path& path) {
  auto text = app::read_own_file_text(path, app::kSmallStoreLimit);
  if (!text) {
    // Lets the first set_secret() create the file. Any other read error must stay an error: taken
    // for an empty store, it would let the next save drop every stored secret.
    if (text.error() == std::errc::no_such_file_or_directory) return core::Value::object();
    return Unexpected(CredentialError::failure(fmt::format("cannot read {}: {}", path.string(), app::io_text(text.error()))));
  }
  auto parsed = core::json_parse_value(*text);
  if (!parsed)
    return Unexpected(CredentialError::failure(fmt::format("cannot read {}: {}", path.string(), parsed.error().display())));
  if (!parsed->is_object())
    return Unexpected(CredentialError::failure(fmt::format("cannot read {}: not a JSON object", path.string())));
  // Checks the whole file, not just the entry asked for, so callers can use find() and
  // get<std::string>() without testing types. {"a":{"x":1}} therefore fails a lookup under "b"
  // too.
  for (const auto& [service, entries] : parsed->items()) {
    if (!entries.is_object())
      return Unexpected(CredentialError::failure(
          fmt::format("cannot read {}: the entries of {} are not a JSON object", path.string(), service)));
    for (const auto& [name, secret] : entries.items())
      if (!secret.is_string())
        return Unexpected(CredentialError::failure(
            fmt::format("cannot read {}: the secret {} of {} is not text", path.string(), name, service)));
  }
  return std::move(*parsed);
}

Result<Ok, CredentialError> save(const std::filesystem::path& path, const core::Value& store) {
  auto text = core::json_write_pretty(store);
  if (!text) return Unexpected(CredentialError::failure(text.error().display()));
  text->push_back('\n');
  if (auto written = app::write_via_tmp(path, *text); !written)
    return Unexpected(
        CredentialError::failure(fmt::format("cannot write {}: {}", path.string(), app::io_text(written.error()))));
  return Ok{};
}

// Shares ownership of the path and mutex, so an entry keeps working after its store object is
// gone.
class FileEntry final : public app::CredentialEntry {
 public:
  FileEntry(std::shared_ptr<FileCredentialStore::Shared> shared, std::string service, std::string name)
      : shared_(std::move(shared)), service_(std::move(service)), name_(std::move(name)) {}

  Result<std::string, CredentialError> get_secret() override {
    // Sleeps before taking the mutex, so a slow read holds up no other call and the delays of
    // parallel reads overlap.
    if (shared_->read_delay.count() > 0) std::this_thread::sleep_for(shared_->read_delay);
    std::lock_guard lock(shared_->mutex);
    auto store = load(shared_->path);
    if (!store) return Unexpected(std::move(store).error());
    auto service = store->find(service_);
    if (service == store->end()) return Unexpected(CredentialError::no_entry());
    auto secret = service->find(name_);
    if (secret == service->end()) return Unexpected(CredentialError::no_entry());
    return secret->get<std::string>();  // checked to be text by load()
  }

  // Adds the service's object when it is new and replaces a secret already under this name.
  Result<Ok, CredentialError> set_secret(std::string_view secret) override {
    std::lock_guard lock(shared_->mutex);
    auto store = load(shared_->path);
    if (!store) return Unexpected(std::move(store).error());
    (*store)[service_][name_] = std::string(secret);
    return save(shared_->path, *store);
  }

  Result<Ok, CredentialError> delete_secret() override {
    std::lock_guard lock(shared_->mutex);
    auto store = load(shared_->path);
    if (!store) return Unexpected(std::move(store).error());
    auto service = store->find(service_);
    // With nothing to remove, returns before save(), leaving the file untouched.
    if (service == store->end() || service->erase(name_) == 0) return Unexpected(CredentialError::no_entry());
    // Drops a service with its last entry: deleting "x" from {"a":{"x":"1"}} writes {}, not
    // {"a":{}}.
    if (service->empty()) store->erase(service_);
    return save(shared_->path, *store);
  }

 private:
  std::shared_ptr<FileCredentialStore::Shared> shared_;
  std::string service_;
  std::string name_;
};

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path path, std::chrono::milliseconds read_delay)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->read_delay = read_delay;
}

// Touches no file, so a name that isn't stored still gets an entry; its absence shows only at
// get_secret() or delete_secret().
Result<std::shared_ptr<app::CredentialEntry>, CredentialError> FileCredentialStore::entry(std::string_view service,
                                                                                          std::string_view name) {
  return std::make_shared<FileEntry>(shared_, std::string(service), std::string(name));
}

Result<std::optional<std::filesystem::path>, std::string> keychain_file_choice(const char* value) {
  // Set to nothing counts as not set, as shells write it to clear a variable for one command.
  if (value == nullptr || *value == '\0') return std::optional<std::filesystem::path>{};
  const std::string_view text(value);
  constexpr std::string_view prefix = "file:";
  // A bare "file:" is refused as well, since it names no path; "file:k.json" gives the relative
  // path k.json.
  if (!text.starts_with(prefix) || text.size() == prefix.size())
    return Unexpected(fmt::format("{} must be file:PATH, not \"{}\"", kKeychainVariable, text));
  return std::optional<std::filesystem::path>(std::filesystem::path(std::string(text.substr(prefix.size()))));
}

}  // namespace vumo::headless
