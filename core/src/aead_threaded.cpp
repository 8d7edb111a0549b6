#include "vumo/core/aead_threaded.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vumo::core {

// Named outside the anonymous namespace: the stream's state (a member of a class with linkage)
// holds one, and a batched compile warns about fields of file-local types.
namespace threaded_aead {

// The subkey and nonce under which XChaCha20-Poly1305 is the IETF ChaCha20-Poly1305.
struct IetfKey {
  std::uint8_t subkey[32];
  std::uint8_t nonce[12] = {};
  IetfKey(const AeadKey& key, const AeadNonce& xnonce) {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing can be sealed safely
    crypto_core_hchacha20(subkey, xnonce.data(), key.data(), nullptr);
    std::memcpy(nonce + 4, xnonce.data() + 16, 8);
  }
  ~IetfKey() { sodium_memzero(subkey, sizeof subkey); }
  IetfKey(const IetfKey&) = delete;
  IetfKey& operator=(const IetfKey&) = delete;
};

}  // namespace threaded_aead

using threaded_aead::IetfKey;

namespace {

// ChaCha20 with a 32-bit block counter after the first block: this is as long as one message can be.
constexpr std::uint64_t kThreadedMessageLimit = 64 * 0xFFFFFFFEull;

// EVP takes int lengths: large pieces go in parts.
bool evp_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  constexpr std::size_t kMaxPart = std::size_t{1} << 30;
  while (n > 0) {
    const std::size_t part = std::min(n, kMaxPart);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(part)) != 1 ||
        static_cast<std::size_t>(written) != part)
      return false;
    in += part;
    out += part;
    n -= part;
  }
  return true;
}

const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}

const EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// XORs the ChaCha20 keystream of the message from byte `offset` on (block 0 is the Poly1305
// key, so the message starts at block 1): any range can be ciphered apart from the others.
bool chacha20_at(EVP_CIPHER_CTX* ctx, const IetfKey& key, std::uint64_t offset, const std::uint8_t* in,
                 std::uint8_t* out, std::size_t n) {
  std::uint8_t iv[16];
  const auto block = static_cast<std::uint32_t>(1 + offset / 64);
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(block >> (8 * i));
  std::memcpy(iv + 4, key.nonce, sizeof key.nonce);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.subkey, iv, 1) != 1) return false;
  if (const auto skip = static_cast<std::size_t>(offset % 64); skip > 0) {
    std::uint8_t unused[64] = {};
    if (!evp_update(ctx, unused, unused, skip)) return false;
  }
  return evp_update(ctx, in, out, n);
}

EVP_CIPHER_CTX* new_chacha20_ctx() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && (chacha20() == nullptr || EVP_CipherInit_ex(ctx, chacha20(), nullptr, nullptr, nullptr, 1) != 1)) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Ranges of this size are the unit of work of the keystream threads.
constexpr std::size_t kRange = 64 * 1024;

}  // namespace

// ChaCha20 and Poly1305 apart: the keystream of one piece on several threads, the MAC in order.
struct ThreadedAeadStream::State {
  IetfKey key;
  EVP_MAC_CTX* mac = nullptr;
  EVP_CIPHER_CTX* own = nullptr;  // the caller's thread's cipher
  std::uint64_t ad_size = 0, ciphered = 0;

  // One piece at a time is shared with the workers; ranges are taken in order by `next`.
  struct Batch {
    const std::uint8_t* in = nullptr;
    std::uint8_t* out = nullptr;
    std::uint64_t offset = 0;
    std::size_t size = 0, ranges = 0;
    std::atomic<std::size_t> next{0};
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<bool> failed{false};
  };
  Batch batch;
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::uint64_t generation = 0;
  std::size_t left = 0;  // workers yet to be done with the current batch; each joins every batch
  bool stopping = false;
  std::vector<std::jthread> threads;

  State(const AeadKey& k, const AeadNonce& n) : key(k, n) {}
  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    threads.clear();
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(own);
  }

  bool mac_update(const std::uint8_t* p, std::size_t n) { return n == 0 || EVP_MAC_update(mac, p, n) == 1; }
  bool mac_pad(std::uint64_t size) {
    static constexpr std::uint8_t zeros[16] = {};
    return size % 16 == 0 || mac_update(zeros, 16 - size % 16);
  }

  // Ciphers range i of the current batch with `ctx`, and marks it done.
  void cipher_range(EVP_CIPHER_CTX* ctx, std::size_t i) {
    const std::size_t at = i * kRange;
    const std::size_t n = std::min(kRange, batch.size - at);
    if (ctx == nullptr || !chacha20_at(ctx, key, batch.offset + at, batch.in + at, batch.out + at, n))
      batch.failed.store(true);
    batch.done[i].store(true, std::memory_order_release);
    batch.done[i].notify_one();
  }

  // Takes one range not yet taken; false when there is none.
  bool take_one(EVP_CIPHER_CTX* ctx) {
    const std::size_t i = batch.next.fetch_add(1);
    if (i >= batch.ranges) return false;
    cipher_range(ctx, i);
    return true;
  }

  void work() {
    EVP_CIPHER_CTX* ctx = new_chacha20_ctx();
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) break;
      seen = generation;
      lock.unlock();
      while (take_one(ctx)) {
      }
      lock.lock();
      if (--left == 0) idle.notify_all();
    }
    EVP_CIPHER_CTX_free(ctx);
  }

  void start(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    batch.in = in;
    batch.out = out;
    batch.offset = ciphered;
    batch.size = n;
    batch.ranges = (n + kRange - 1) / kRange;
    batch.done = std::make_unique<std::atomic<bool>[]>(batch.ranges);
    for (std::size_t i = 0; i < batch.ranges; ++i) batch.done[i].store(false, std::memory_order_relaxed);
    batch.failed.store(false);
    batch.next.store(0);
    {
      std::lock_guard lock(mutex);
      left = threads.size();
      ++generation;
    }
    wake.notify_all();
  }

  void wait_range(std::size_t i) {
    while (!batch.done[i].load(std::memory_order_acquire)) {
      if (!take_one(own)) batch.done[i].wait(false, std::memory_order_acquire);
    }
  }

  // Every range done and no worker still looking at the batch.
  bool finish_batch() {
    for (std::size_t i = 0; i < batch.ranges; ++i) wait_range(i);
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return left == 0; });
    return !batch.failed.load();
  }
};

ThreadedAeadStream::ThreadedAeadStream(const AeadKey& key, const AeadNonce& nonce, Mode mode,
                                       ByteView associated_data, unsigned workers)
    : state_(std::make_unique<State>(key, nonce)), mode_(mode) {
  State& s = *state_;
  s.own = new_chacha20_ctx();
  // The Poly1305 key is the first half of keystream block 0.
  std::uint8_t block0[64] = {};
  std::uint8_t iv[16] = {};
  std::memcpy(iv + 4, s.key.nonce, sizeof s.key.nonce);
  ok_ = s.own != nullptr && poly1305() != nullptr && EVP_CipherInit_ex(s.own, nullptr, nullptr, s.key.subkey, iv, 1) == 1 &&
        evp_update(s.own, block0, block0, sizeof block0) &&
        (s.mac = EVP_MAC_CTX_new(const_cast<EVP_MAC*>(poly1305()))) != nullptr &&
        EVP_MAC_init(s.mac, block0, 32, nullptr) == 1 && s.mac_update(associated_data.data(), associated_data.size()) &&
        s.mac_pad(associated_data.size());
  s.ad_size = associated_data.size();
  sodium_memzero(block0, sizeof block0);
  for (unsigned i = 0; ok_ && i < workers; ++i) s.threads.emplace_back([&s] { s.work(); });
}

ThreadedAeadStream::~ThreadedAeadStream() = default;

bool ThreadedAeadStream::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (!ok_) return false;
  if (n > kThreadedMessageLimit - size_) return ok_ = false;
  size_ += n;
  State& s = *state_;
  const bool seal = mode_ == Mode::Seal;
  if (n < 2 * kRange || s.threads.empty()) {
    const bool ok = (seal || s.mac_update(in, n)) && chacha20_at(s.own, s.key, s.ciphered, in, out, n) &&
                    (!seal || s.mac_update(out, n));
    s.ciphered += n;
    return ok_ = ok;
  }
  // In place, the ciphertext is authenticated before it is overwritten.
  if (!seal && in == out && !s.mac_update(in, n)) return ok_ = false;
  s.start(in, out, n);
  bool ok = true;
  if (seal) {
    // Each range is authenticated as soon as it is ciphered, in order.
    for (std::size_t i = 0; i < s.batch.ranges; ++i) {
      s.wait_range(i);
      const std::size_t at = i * kRange;
      ok = ok && s.mac_update(out + at, std::min(kRange, n - at));
    }
  } else if (in != out) {
    ok = s.mac_update(in, n);
  }
  ok = s.finish_batch() && ok;
  s.ciphered += n;
  return ok_ = ok;
}

bool ThreadedAeadStream::tag(std::uint8_t out[kAeadTagSize]) {
  State& s = *state_;
  std::uint8_t lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint8_t>(s.ad_size >> (8 * i));
    lengths[8 + i] = static_cast<std::uint8_t>(s.ciphered >> (8 * i));
  }
  std::size_t written = 0;
  return s.mac_pad(s.ciphered) && s.mac_update(lengths, sizeof lengths) &&
         EVP_MAC_final(s.mac, out, &written, kAeadTagSize) == 1 && written == kAeadTagSize;
}

bool ThreadedAeadStream::seal_final(std::uint8_t out[kAeadTagSize]) {
  if (!ok_ || mode_ != Mode::Seal) return false;
  return ok_ = tag(out);
}

bool ThreadedAeadStream::open_final(const std::uint8_t expected[kAeadTagSize]) {
  if (!ok_ || mode_ != Mode::Open) return false;
  std::uint8_t computed[kAeadTagSize];
  ok_ = tag(computed) && sodium_memcmp(computed, expected, kAeadTagSize) == 0;
  sodium_memzero(computed, sizeof computed);
  return ok_;
}

}  // namespace vumo::core
