#pragma once
// Argon2id (version 0x13) key derivation with bounded parameters.

#include <cstdint>
#include <string>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"

namespace vumo::core {

struct Argon2Params {
  std::uint32_t memory_kib = 0;  // m
  std::uint32_t passes = 0;      // t
  std::uint32_t lanes = 0;       // p
  bool operator==(const Argon2Params&) const = default;
};

// What this system writes.
inline constexpr Argon2Params kArgon2Sealing{65536, 3, 1};

// Ceilings on what a block or a file header from anyone may ask for (memory and time per derivation).
inline constexpr std::uint32_t kArgon2MaxMemoryKib = 1048576;
inline constexpr std::uint32_t kArgon2MaxPasses = 16;
inline constexpr std::uint32_t kArgon2MaxLanes = 16;

// The failure text as callers put it behind their own "damaged" wording: "unusable key settings: …"
// for refused parameters, or the bare reason ("salt is too short") when the hashing itself refuses.
struct Argon2Error {
  std::string text;
  const std::string& display() const { return text; }
  bool operator==(const Argon2Error&) const = default;
};

// A derived 32-byte key that overwrites itself with zeros when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey() { secure_zero(bytes_); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { secure_zero(other.bytes_); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    bytes_ = other.bytes_;
    secure_zero(other.bytes_);
    return *this;
  }
  AeadKey& bytes() { return bytes_; }
  const AeadKey& bytes() const { return bytes_; }

 private:
  AeadKey bytes_{};
};

// The parameter checks alone, in the order the derivation applies them: the minimums of
// RFC 9106, then the ceilings above. Nothing is allocated.
std::optional<Argon2Error> argon2id_check(const Argon2Params& params);

// 32 bytes of Argon2id over the password and salt, with no secret and no associated data.
// 16-byte salts with one lane go through libsodium's optimised code; everything else through
// the reference libargon2. Both give the same key.
Result<SecretKey, Argon2Error> argon2id_derive(ByteView password, ByteView salt, const Argon2Params& params);

}  // namespace vumo::core
