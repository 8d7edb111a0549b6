// libFuzzer target for the memo of a paid first message, read from any transaction that pays the
// wallet: no input may crash it, and an amount read is the one the note writes back as.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/wallet_rules.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    std::vector<fuzz::Seed> seeds;
    for (std::uint64_t amount : {0ull, 1ull, 1000ull, 18446744073709551615ull})
      seeds.push_back({"memo-" + std::to_string(amount), paid_memo(amount)});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto note = fuzz::text_of(data, size);
  const auto amount = parse_paid_memo(note);
  if (!amount) return 0;
  check(parse_paid_memo(paid_memo(*amount)) == amount);
  return 0;
}
