// The JSON reader and writer. After any input: a value read is written as
// valid UTF-8 that reads back to an equal value (compact and indented, in
// read order), and a number keeps its digits.
// Seeds: fuzz/corpus/json (the inputs of lib/json/testdata/parse.txt).
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

WISPEN_FUZZ_TARGET(json) {
  namespace json = wispen::json;
  std::string_view text = wispen::fuzz::Text(data, size);
  auto v = json::Parse(text);
  if (!v) return 0;
  for (bool indent : {false, true}) {
    json::WriteOptions options;
    options.indent = indent;
    options.keep_value_order = true;
    std::string out = json::Encode(*v, options);
    WISPEN_FUZZ_REQUIRE(json::ValidUtf8(out));
    auto again = json::Parse(out);
    WISPEN_FUZZ_REQUIRE(again.has_value());
    WISPEN_FUZZ_REQUIRE(*again == *v);
  }
  return 0;
}
