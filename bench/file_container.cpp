// Opening the container of a 255 MiB signed file (a container stays within the 268,435,456-byte
// read limit) against the bare work it cannot avoid: libsodium's XChaCha20-Poly1305 opening of
// the same payload and one BLAKE3 pass over the plaintext. Target: at least 0.70 of that
// throughput. The node's two calls are answered in memory (the key unwrap and an Ed25519 check of
// the file statement), so only the container's own work is measured.
// Run: build/bench/bench_file_container --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vumo/core/aead.hpp"
#include "vumo/core/aead_threaded.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"

namespace {

using namespace vumo::core;
using vumo::Result;
using vumo::Unexpected;

constexpr std::size_t kContentsSize = 255u << 20;

struct Report {
  bool signature_valid = false;
};

// The node in memory: the wrapped key is the key's base64 text itself.
Result<Bytes, NodeDecryptError> node_decrypt(std::string_view, std::string_view ciphertext) {
  return to_bytes(ciphertext);
}

Result<Report, NotepadError> node_verify(std::string_view armored) {
  auto block = armor_parse(armored);
  if (!block) return Unexpected(NotepadError(block.error()));
  const auto& s = std::get<SignedBlock>(*block);
  const auto key = key_text_bytes(s.key, kVerifyingKeyPrefix);
  const auto sig = hex_decode(s.signature);
  return Report{key && sig && sig->size() == crypto_sign_BYTES &&
                crypto_sign_verify_detached(sig->data(), as_bytes(s.text).data(), s.text.size(), key->data()) == 0};
}

struct Fixture {
  Bytes container;
  std::size_t payload_at = 0;
  AeadKey file_key{};
  AeadNonce nonce{};
  Fixture() {
    const Bytes contents = random_bytes(kContentsSize);
    InnerHeader inner = file_inner_header(contents, "video.mp4");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string statement = file_statement(inner.blake3);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, as_bytes(statement).data(), statement.size(), sk);
    Hash32 k{};
    std::copy(pk, pk + sizeof pk, k.begin());
    inner.signer = "alice";
    inner.signing_key = key_text_encode(kVerifyingKeyPrefix, k);
    inner.signature = hex_encode(ByteView(sig, sizeof sig));
    std::string wrapped;
    EncryptMsg keep = [&](std::string_view, std::string_view message) -> Result<std::string, NotepadError> {
      wrapped = std::string(message);
      return wrapped;
    };
    const std::string enc = key_text_encode(kEncryptionKeyPrefix, random_array<32>());
    container = make_encrypted_file(inner, contents, "bob", enc, keep).value();
    // The same key and nonce for the bare baseline.
    const auto key_bytes = base64_decode(wrapped).value();
    std::copy(key_bytes.begin(), key_bytes.end(), file_key.begin());
    const std::size_t h = (std::size_t{container[8]} << 24) | (std::size_t{container[9]} << 16) |
                          (std::size_t{container[10]} << 8) | std::size_t{container[11]};
    payload_at = 12 + h;
    const Value outer = Value::parse(std::string(as_chars(ByteView(container).subspan(12, h))));
    const auto n = base64_decode(outer["nonce_b64"].get<std::string>()).value();
    std::copy(n.begin(), n.end(), nonce.begin());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_raw_xchacha20poly1305_and_blake3(benchmark::State& state) {
  const auto& f = fixture();
  const ByteView payload = ByteView(f.container).subspan(f.payload_at);
  Bytes plain(payload.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);  // allocated once, reused
  for (auto _ : state) {
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, payload.data(), payload.size(),
                                                   nullptr, 0, f.nonce.data(), f.file_key.data()) != 0)
      state.SkipWithError("decrypt failed");
    Hash32 h = blake3_hash(ByteView(plain).first(len));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContentsSize));
}

void BM_open_encrypted_file(benchmark::State& state) {
  const auto& f = fixture();
  const DecryptMsg decrypt = node_decrypt;
  const VerifyText<Report> verify = node_verify;
  Bytes buffer;
  buffer.reserve(f.container.size());
  for (auto _ : state) {
    state.PauseTiming();
    buffer.assign(f.container.begin(), f.container.end());  // into memory already in use
    state.ResumeTiming();
    auto opened = open_encrypted_file<Report>(std::move(buffer), decrypt, verify);
    if (!opened || !opened->signature || !opened->signature->content_matches ||
        !opened->signature->verification.signature_valid) {
      state.SkipWithError("opening failed");
      break;
    }
    buffer = std::move(opened->buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContentsSize));
}

// The streamed cipher of the file commands over the same 255 MiB in their 512 KiB pieces, with
// OpenSSL's one-pass ChaCha20-Poly1305 (-1) and with the keystream apart on the caller's thread
// (0) or on 1 or 3 threads of its own, against libsodium's one-shot sealing of the whole buffer.
// Reported as throughput only.
void BM_stream_seal(benchmark::State& state) {
  const auto& f = fixture();
  const ByteView plain = ByteView(f.container).subspan(f.payload_at, kContentsSize);
  Bytes out(512 * 1024);
  for (auto _ : state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    // -1: OpenSSL's one-pass ChaCha20-Poly1305; otherwise the keystream on that many threads.
    std::optional<AeadStream> fused;
    std::optional<ThreadedAeadStream> threaded;
    if (state.range(0) < 0)
      fused.emplace(f.file_key, f.nonce, AeadStream::Mode::Seal);
    else
      threaded.emplace(f.file_key, f.nonce, AeadStream::Mode::Seal, ByteView{}, workers);
    const auto update = [&](const std::uint8_t* in, std::uint8_t* o, std::size_t n) {
      return fused ? fused->update(in, o, n) : threaded->update(in, o, n);
    };
    for (std::size_t at = 0; at < plain.size(); at += out.size()) {
      const std::size_t n = std::min(out.size(), plain.size() - at);
      if (!update(plain.data() + at, out.data(), n)) state.SkipWithError("seal failed");
    }
    std::uint8_t tag[kAeadTagSize];
    if (!(fused ? fused->seal_final(tag) : threaded->seal_final(tag))) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContentsSize));
}

void BM_libsodium_seal(benchmark::State& state) {
  const auto& f = fixture();
  const ByteView plain = ByteView(f.container).subspan(f.payload_at, kContentsSize);
  Bytes out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               f.nonce.data(), f.file_key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContentsSize));
}

BENCHMARK(BM_stream_seal)->Arg(-1)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_libsodium_seal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_raw_xchacha20poly1305_and_blake3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_open_encrypted_file)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  vumo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto base = reporter.median("BM_raw_xchacha20poly1305_and_blake3");
  const auto ours = reporter.median("BM_open_encrypted_file");
  if (!base || !ours || *ours <= 0) return 0;
  const double ratio = *base / *ours;
  std::printf("open_encrypted_file throughput / raw XChaCha20-Poly1305 + BLAKE3 = %.3f (target >= 0.70)%s\n", ratio,
              ratio >= 0.70 ? "" : "  UNDER");
  return ratio >= 0.70 ? 0 : 2;
}
