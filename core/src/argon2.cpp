#include "vumo/core/argon2.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cctype>
#include <limits>
#include <mutex>

namespace vumo::core {

namespace {

Argon2Error unusable(std::string_view reason) { return {"unusable key settings: " + std::string(reason)}; }

// libargon2's own messages start with a capital; ours are lower-case phrases.
std::string reason_text(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT: return "salt is too short";
    case ARGON2_SALT_TOO_LONG: return "salt is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    default: break;
  }
  std::string text = argon2_error_message(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMinSalt = 8;

}  // namespace

std::optional<Argon2Error> argon2id_check(const Argon2Params& p) {
  const std::uint64_t min_memory = 8ull * p.lanes;
  if (p.memory_kib < 8 || p.memory_kib < min_memory) return unusable("memory cost is too small");
  if (p.passes == 0) return unusable("time cost is too small");
  if (p.lanes == 0) return unusable("not enough threads");
  if (p.lanes >= (1u << 24)) return unusable("too many threads");
  // Anyone can write a block: bound the memory and time one derivation may cost.
  if (p.memory_kib > kArgon2MaxMemoryKib) return unusable("memory cost is too large");
  if (p.passes > kArgon2MaxPasses) return unusable("time cost is too large");
  if (p.lanes > kArgon2MaxLanes) return unusable("too many threads");
  return std::nullopt;
}

Result<SecretKey, Argon2Error> argon2id_derive(ByteView password, ByteView salt, const Argon2Params& asked) {
  if (auto refused = argon2id_check(asked)) return Unexpected(std::move(*refused));
#ifdef VUMO_FUZZ_FAST_KDF
  // The fuzz targets' stand-in: the same checks, then the cheapest settings they allow, so that
  // an input naming costly ones costs no more than any other. Never in a build of the program.
  const Argon2Params params{8 * asked.lanes, 1, asked.lanes};
#else
  const Argon2Params& params = asked;
#endif
  if (salt.size() < kMinSalt) return Unexpected(Argon2Error{"salt is too short"});
  if (salt.size() > kMaxInput) return Unexpected(Argon2Error{"salt is too long"});
  if (password.size() > kMaxInput) return Unexpected(Argon2Error{"password is too long"});

  SecretKey key;
  if (salt.size() == crypto_pwhash_SALTBYTES && params.lanes == 1) {
    static std::once_flag once;
    std::call_once(once, [] {
      if (sodium_init() < 0) std::abort();
    });
    if (crypto_pwhash(key.bytes().data(), key.bytes().size(), reinterpret_cast<const char*>(password.data()),
                      password.size(), salt.data(), params.passes,
                      static_cast<std::size_t>(params.memory_kib) * 1024u, crypto_pwhash_ALG_ARGON2ID13) != 0)
      return Unexpected(Argon2Error{reason_text(ARGON2_MEMORY_ALLOCATION_ERROR)});
    return key;
  }

  argon2_context ctx{};
  ctx.out = key.bytes().data();
  ctx.outlen = static_cast<std::uint32_t>(key.bytes().size());
  // libargon2 takes non-const pointers but only reads the password and salt.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (const int rc = argon2_ctx(&ctx, Argon2_id); rc != ARGON2_OK) return Unexpected(Argon2Error{reason_text(rc)});
  return key;
}

}  // namespace vumo::core
