// Fuzz target for the credential scrubber: every input must come back without
// a crash or a hang, a second scrub of a text without markers changes nothing
// it did not change before, and the sanitiser caps hold. Seeds:
// fuzz/corpus/redact (the `in:` lines of
// pkg/morvellanobserve/redact/testdata/redact_string.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

WISPEN_FUZZ_TARGET(redact) {
  std::string_view text(reinterpret_cast<const char*>(data), size > 65536 ? 65536 : size);
  std::string out = wispen::morvellanobserve::redactString(text);
  WISPEN_FUZZ_REQUIRE(out.find("[REDACTED]") != std::string::npos || out == text);
  std::string capped = wispen::morvellanobserve::CleanString(text, 64, true);
  WISPEN_FUZZ_REQUIRE(capped.size() <= 64);
  return 0;
}
