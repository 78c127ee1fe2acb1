// The TOML reader (lib/toml over toml++). After any input: a document
// decodes to plain data or is refused with a message; each string of it
// renders as a TOML string that decodes back to the same text.
// Seeds: fuzz/corpus/toml (Codex configurations as the installer edits them).
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/json/value.h"
#include "lib/toml/toml.h"

namespace {

void Strings(const wispen::json::Value& v, int depth) {
  namespace toml = wispen::toml;
  if (depth > 300) return;
  if (v.is_string()) {
    auto rendered = toml::RenderString(v.text());
    if (!rendered) return;
    auto back = toml::Decode("k = " + *rendered + "\n");
    WISPEN_FUZZ_REQUIRE(back.has_value());
    const wispen::json::Value* k = back->Find("k");
    WISPEN_FUZZ_REQUIRE(k != nullptr && k->is_string() && k->text() == v.text());
  } else if (v.is_array()) {
    for (const auto& x : v.items()) Strings(x, depth + 1);
  } else if (v.is_object()) {
    for (const auto& m : v.members()) Strings(m.value, depth + 1);
  }
}

}  // namespace

WISPEN_FUZZ_TARGET(toml) {
  if (size > 65536) return 0;
  auto doc = wispen::toml::Decode(wispen::fuzz::Text(data, size));
  if (!doc) {
    WISPEN_FUZZ_REQUIRE(!doc.error().Message().empty());
    return 0;
  }
  WISPEN_FUZZ_REQUIRE(doc->is_object());
  Strings(*doc, 0);
  return 0;
}
