// The JSON-with-comments reader the installers use on settings files.
// After any input: a document decodes to an object, or is refused; the
// decoded value written as plain JSON reads back equal.
// Seeds: fuzz/corpus/jsonc (settings files with comments and trailing commas).
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

WISPEN_FUZZ_TARGET(jsonc) {
  namespace json = wispen::json;
  if (size > 65536) return 0;
  auto doc = wispen::jsonc::Decode(wispen::fuzz::Text(data, size));
  if (!doc) return 0;
  WISPEN_FUZZ_REQUIRE(doc->is_object());
  json::WriteOptions options;
  options.keep_value_order = true;
  auto back = json::Parse(json::Encode(*doc, options));
  WISPEN_FUZZ_REQUIRE(back.has_value());
  WISPEN_FUZZ_REQUIRE(*back == *doc);
  return 0;
}
