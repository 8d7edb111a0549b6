#pragma once
// Texts sealed under a key derived from a password, written as PASSWORD MESSAGE blocks.

#include <cstdint>
#include <string>
#include <string_view>

#include "vumo/core/argon2.hpp"
#include "vumo/core/armor_error.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

struct PasswordMessageError {
  enum class Kind { Armor, Other, NoMessage, WrongPassword, Damaged };
  Kind kind = Kind::Other;
  ArmorError armor;  // Armor
  std::string text;  // Other, Damaged

  PasswordMessageError() = default;
  PasswordMessageError(ArmorError error) : kind(Kind::Armor), armor(std::move(error)) {}
  static PasswordMessageError other(std::string_view text) { return make(Kind::Other, text); }
  static PasswordMessageError no_message() { return make(Kind::NoMessage, {}); }
  static PasswordMessageError wrong_password() { return make(Kind::WrongPassword, {}); }
  static PasswordMessageError damaged(std::string_view text) { return make(Kind::Damaged, text); }

  std::string display() const;
  bool operator==(const PasswordMessageError&) const = default;

 private:
  static PasswordMessageError make(Kind kind, std::string_view text) {
    PasswordMessageError e;
    e.kind = kind;
    e.text = std::string(text);
    return e;
  }
};

inline std::string password_message_error_display(const PasswordMessageError& e) { return e.display(); }

// Seals the text (exactly as given) under Argon2id(password, fresh salt) at m=65536, t=3, p=1.
Result<std::string, PasswordMessageError> seal_password_message(std::string_view text, std::string_view password);
// Opens the first complete PASSWORD MESSAGE block of the text, whatever surrounds it.
Result<std::string, PasswordMessageError> open_password_message(std::string_view text, std::string_view password);
// Argon2id with the block's parameters; every failure is Damaged. Slow by design: callers run it
// off the threads that must stay responsive.
Result<SecretKey, PasswordMessageError> argon2id_key(ByteView password, ByteView salt, std::uint32_t m,
                                                     std::uint32_t t, std::uint32_t p);

}  // namespace vumo::core
