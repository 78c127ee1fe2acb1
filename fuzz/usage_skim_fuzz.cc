// The token report's lean line decoder against the full event decoder it
// stands in for. After any line: the lean decoder succeeds exactly when the
// full one does, and then the two events, normalised and cut down to what
// the report reads, encode the same and compare equal; the decoder that
// normalises and cuts in one go gives that same event.
// Seeds: fuzz/corpus/usage_skim (log lines of the project's testdata, usage
// records among them).
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/tokens/tokens.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

WISPEN_FUZZ_TARGET(usage_skim) {
  namespace mo = wispen::morvellanobserve;
  std::string_view line = wispen::fuzz::Text(data, size);
  auto full = mo::UnmarshalEvent(line);
  mo::Event lean;
  const bool decoded = wispen::tokens::DecodeForUsage(line, lean);
  WISPEN_FUZZ_REQUIRE(decoded == full.has_value());
  if (!decoded) {
    mo::Event slim;
    WISPEN_FUZZ_REQUIRE(!wispen::tokens::DecodeSlimForUsage(line, slim, mo::NormalizeTraceEvent));
    return 0;
  }
  mo::NormalizeTraceEvent(*full);
  wispen::tokens::SlimForUsage(*full);
  mo::NormalizeTraceEvent(lean);
  wispen::tokens::SlimForUsage(lean);
  WISPEN_FUZZ_REQUIRE(mo::MarshalEvent(lean) == mo::MarshalEvent(*full));
  WISPEN_FUZZ_REQUIRE(lean == *full);
  mo::Event slim;
  WISPEN_FUZZ_REQUIRE(wispen::tokens::DecodeSlimForUsage(line, slim, mo::NormalizeTraceEvent));
  WISPEN_FUZZ_REQUIRE(slim == *full);
  return 0;
}
