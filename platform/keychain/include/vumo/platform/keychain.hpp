#pragma once
// The credential store on the Secret Service (libsecret): one item per (service, entry), found
// by those two attributes. Without a session bus or a service the store reports itself
// unavailable; it never falls back to memory or to a plain file.

#include <memory>

#include "vumo/app/storage/credentials.hpp"

namespace vumo::platform {

class SecretServiceStore final : public app::CredentialStore {
 public:
  SecretServiceStore();
  ~SecretServiceStore() override;

  Result<std::shared_ptr<app::CredentialEntry>, app::CredentialError> entry(std::string_view service,
                                                                            std::string_view name) override;

  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace vumo::platform
