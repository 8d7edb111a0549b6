// libFuzzer target for a channel's group post body, which any member's hub can hand out: opened
// with a fixed group key. No input may crash it; what opens is valid UTF-8 and seals again into a
// body of the documented length that opens to the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/channel_rules.hpp"
#include "vumo/core/text.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

namespace {
const std::array<std::uint8_t, 32> kGroupKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    std::vector<fuzz::Seed> seeds;
    const std::string texts[] = {"a post", "", "caf\xc3\xa9\n\xf0\x9f\x98\x80", std::string(400, 'p')};
    int n = 0;
    for (const auto& t : texts) {
      auto body = group_post_seal(kGroupKey, as_bytes(t));
      check(body.has_value());
      seeds.push_back({"post-" + std::to_string(n++), *body});
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto opened = group_post_open(kGroupKey, fuzz::text_of(data, size));
  if (!opened) return 0;
  check(utf8_valid(*opened));
  const auto again = group_post_seal(kGroupKey, as_bytes(*opened));
  check(again && again->size() == group_post_body_length(opened->size()));
  const auto reopened = group_post_open(kGroupKey, *again);
  check(reopened && *reopened == *opened);
  return 0;
}
