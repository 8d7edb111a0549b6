/*
 * Encrypts a text under a password into an armored block, and opens such a block again. Argon2id
 * turns the password and a salt into the key, and an authenticated cipher seals the text with that
 * key and a nonce. Salt, nonce and Argon2 settings travel in the block, so the password is all the
 * reader has to supply.
 */
#include "vumo/core/password_message.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

std::string PasswordMessageError::display() const {
  switch (kind) {
    case Kind::Armor: return armor.display();
    case Kind::Other: return text;
    case Kind::NoMessage: return "there is no password-encrypted message in that text";
    case Kind::WrongPassword: return "that password doesn't open this message, or the text has been altered";
    case Kind::Damaged: return fmt::format("the message is damaged: {}", text);
  }
  return {};
}

Result<SecretKey, PasswordMessageError> argon2id_key(ByteView password, ByteView salt, std::uint32_t m,
                                                     std::uint32_t t, std::uint32_t p) {
  auto key = argon2id_derive(password, salt, Argon2Params{m, t, p});
  if (!key) return Unexpected(PasswordMessageError::damaged(key.error().text));
  return std::move(*key);
}

Result<std::string, PasswordMessageError> seal_password_message(std::string_view text, std::string_view password) {
  // Trimming is only for this test; the text is sealed with its surrounding blanks intact.
  if (trim(text).empty()) return Unexpected(PasswordMessageError::other("There is nothing to encrypt."));
  if (password.empty())
    return Unexpected(
        PasswordMessageError::other("Choose a password. Without one there is nothing protecting the message."));
  // A fresh salt for each message gives a different key even when the password is reused.
  const auto salt = random_array<16>();
  VUMO_TRY_ASSIGN(const SecretKey key, argon2id_key(as_bytes(password), salt, kArgon2Sealing.memory_kib,
                                                    kArgon2Sealing.passes, kArgon2Sealing.lanes));
  const auto nonce = random_array<24>();
  auto sealed = aead_seal(key.bytes(), nonce, as_bytes(text));
  if (!sealed) return Unexpected(PasswordMessageError::damaged("the message could not be encrypted"));
  PasswordBlock block;
  block.salt = base64_encode(salt);
  block.nonce = base64_encode(nonce);
  // Opening derives the key from these stored settings, so they must be the ones used above.
  // Messages sealed earlier still open after kArgon2Sealing changes.
  block.m = kArgon2Sealing.memory_kib;
  block.t = kArgon2Sealing.passes;
  block.p = kArgon2Sealing.lanes;
  block.ciphertext = base64_encode(*sealed);
  return armor_password_message(block);
}

Result<std::string, PasswordMessageError> open_password_message(std::string_view text, std::string_view password) {
  const std::vector<std::string> blocks = armor_normalize(text);
  // The text may hold several armored blocks; the first password block is used and the rest are
  // ignored.
  auto it = std::find_if(blocks.begin(), blocks.end(),
                         [](const std::string& b) { return armor_kind(b) == ArmorKind::Password; });
  if (it == blocks.end()) return Unexpected(PasswordMessageError::no_message());
  VUMO_TRY_ASSIGN(const ArmorBlock parsed, armor_parse(*it));
  const auto* block = std::get_if<PasswordBlock>(&parsed);
  if (!block) return Unexpected(PasswordMessageError::no_message());

  const auto damaged = [](std::string_view what) {
    return Unexpected(PasswordMessageError::damaged(fmt::format("the {} is damaged", what)));
  };
  auto salt = base64_decode(block->salt);
  if (!salt) return damaged("salt");
  auto nonce_bytes = base64_decode(block->nonce);
  if (!nonce_bytes) return damaged("nonce");
  auto sealed = base64_decode(block->ciphertext);
  if (!sealed) return damaged("ciphertext");
  AeadNonce nonce{};
  // The size must be checked before the copy, which would otherwise overrun the fixed array or
  // leave part of it zero.
  if (nonce_bytes->size() != nonce.size())
    return Unexpected(PasswordMessageError::damaged("the nonce is the wrong size"));
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());

  VUMO_TRY_ASSIGN(const SecretKey key, argon2id_key(as_bytes(password), *salt, block->m, block->t, block->p));
  auto plain = aead_open(key.bytes(), nonce, *sealed);
  // Authentication fails in the same way for a wrong password and for altered data, so one error
  // has to stand for both.
  if (!plain) return Unexpected(PasswordMessageError::wrong_password());
  std::string out = to_string(*plain);
  // The decrypted bytes now exist twice. This wipes the buffer; the string goes to the caller, or
  // is wiped below if it is not valid UTF-8.
  secure_zero(*plain);
  if (!utf8_valid(out)) {
    secure_zero(out);
    return Unexpected(PasswordMessageError::damaged("it did not decrypt to text"));
  }
  return out;
}

}  // namespace vumo::core
