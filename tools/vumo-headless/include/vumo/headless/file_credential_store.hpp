#pragma once
// A credential store kept in one JSON file, for runs of vumo-headless where no desktop keyring
// is wanted (tests, scripts): {"<service>":{"<entry>":"<secret>",…},…}. The file is read at
// every call and written whole through a temporary file, readable by its owner only. A file
// that cannot be read or parsed fails every call and is never replaced.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/app/storage/credentials.hpp"
#include "vumo/core/result.hpp"

namespace vumo::headless {

class FileCredentialStore final : public app::CredentialStore {
 public:
  // `read_delay`: every secret read takes at least this long, as a slow desktop keyring's can.
  explicit FileCredentialStore(std::filesystem::path path,
                               std::chrono::milliseconds read_delay = std::chrono::milliseconds(0));

  Result<std::shared_ptr<app::CredentialEntry>, app::CredentialError> entry(std::string_view service,
                                                                            std::string_view name) override;

  const std::filesystem::path& path() const { return shared_->path; }

  struct Shared {
    std::filesystem::path path;
    std::mutex mutex;  // one change at a time: each is a read, a change and a whole write
    std::chrono::milliseconds read_delay{0};
  };

 private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr const char* kKeychainVariable = "VUMO_HEADLESS_KEYCHAIN";
// Milliseconds each read of the file store waits first (for tests of a slow keyring).
inline constexpr const char* kKeychainDelayVariable = "VUMO_HEADLESS_KEYCHAIN_DELAY_MS";

// The variable's value: unset or empty gives none (the desktop keyring); "file:PATH" gives PATH; anything
// else is refused with the reason.
Result<std::optional<std::filesystem::path>, std::string> keychain_file_choice(const char* value);

}  // namespace vumo::headless
