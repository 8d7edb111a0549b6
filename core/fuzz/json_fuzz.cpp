// libFuzzer target for the strict JSON reader under every document the program reads: no input
// may crash it; the tree and the generic value agree on what they accept and what it holds; what
// is read writes back into text that reads as the same value; and the depth option only ever
// refuses more, with the reader's own words for it. The first byte picks the depth, the rest is
// the text.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/json.hpp"

using namespace vumo;
using vumo::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    std::vector<fuzz::Seed> seeds;
    const core::Value samples[] = {
        core::Value::parse(R"({"a":[1,-2,3.5,1e300,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"}})"),
        core::Value::parse(R"([[[[[[[[[[{"deep":[]}]]]]]]]]]])"),
        core::Value::parse(R"({"id":1,"jsonrpc":"2.0","result":{"seq_id":"0","commitment":null}})"),
        core::Value::parse(R"("a string with \"quotes\" and \\ and \t")"),
        core::Value::parse(R"(18446744073709551615)"),
        core::Value::parse(R"(-9223372036854775808)"),
    };
    int n = 0;
    for (const auto& v : samples) {
      seeds.push_back({"compact-" + std::to_string(n), std::string(1, '\x80') + *core::json_write(v)});
      seeds.push_back({"pretty-" + std::to_string(n), std::string(1, '\x03') + *core::json_write_pretty(v)});
      ++n;
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const core::JsonParseOptions limited{static_cast<std::size_t>(data[0] & 0x7f)};
  const auto text = fuzz::text_of(data + 1, size - 1);

  const auto node = core::json_parse(text);
  const auto value = core::json_parse_value(text);
  check(node.has_value() == value.has_value());
  if (value) {
    check(core::json_value_from(*node) == *value);
    const auto written = core::json_write(*value);
    check(written.has_value());
    const auto again = core::json_parse_value(*written);
    check(again && *again == *value);
    const auto pretty = core::json_write_pretty(*value);
    check(pretty.has_value());
    const auto again_pretty = core::json_parse_value(*pretty);
    check(again_pretty && *again_pretty == *value);
  }

  const auto bounded = core::json_parse_value(text, limited);
  if (bounded) {
    check(value && *bounded == *value);
  } else if (value) {
    check(bounded.error().display().find("recursion limit exceeded") != std::string::npos);
  }
  return 0;
}
