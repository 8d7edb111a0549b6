// libFuzzer target for the password message, which anyone can paste: opened with a fixed password
// (the fuzz build derives keys with the cheapest settings the checks allow). No input may crash
// it; what opens is valid UTF-8 and seals again into a message that opens to the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/password_message.hpp"
#include "vumo/core/text.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

namespace {
constexpr std::string_view kPassword = "hunter2 but longer";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    std::vector<fuzz::Seed> seeds;
    const std::string texts[] = {"hello", "two\nlines\r\nand a tab\t", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                 std::string(500, 'z')};
    int n = 0;
    for (const auto& t : texts) {
      auto sealed = seal_password_message(t, kPassword);
      check(sealed.has_value());
      seeds.push_back({"message-" + std::to_string(n), *sealed});
      if (n == 0) seeds.push_back({"inside-text", "Here it is:\n\n" + *sealed + "\n\nbye\n"});
      ++n;
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto opened = open_password_message(fuzz::text_of(data, size), kPassword);
  if (!opened) return 0;
  check(utf8_valid(*opened));
  const auto again = seal_password_message(*opened, kPassword);
  check(again.has_value());
  const auto reopened = open_password_message(*again, kPassword);
  check(reopened && *reopened == *opened);
  return 0;
}
