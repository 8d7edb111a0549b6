// libFuzzer target for a line of a checksum list (the b3sum form), read from lists anyone can
// send along with files: no input may crash the reader; a line that reads gives a lower-case hash
// and a name, and a name of one line written back with its hash reads as the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/text.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    const std::string hash(64, 'a');
    std::vector<fuzz::Seed> seeds;
    const std::string names[] = {"notes.txt", "with space.pdf", "back\\slash", "line\nfeed", "caf\xc3\xa9"};
    int n = 0;
    for (const auto& name : names) seeds.push_back({"line-" + std::to_string(n++), checksum_list_line(hash, name)});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = fuzz::text_of(data, size);
  const auto listed = read_checksum_list_line(line);
  if (!listed) return 0;
  for (char c : listed->hash) check(!(c >= 'A' && c <= 'Z'));
  // Written back with a hash of hex digits, a name reads as itself unless the reader would trim it.
  const auto& name = listed->name;
  if (name.empty() || trim(name) != name || listed->hash.empty()) return 0;
  for (char c : listed->hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  std::string again = checksum_list_line(listed->hash, name);
  if (!again.empty() && again.back() == '\n') again.pop_back();
  const auto reread = read_checksum_list_line(again);
  check(reread && reread->hash == listed->hash && reread->name == name);
  return 0;
}
