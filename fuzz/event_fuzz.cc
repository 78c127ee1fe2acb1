// The event decoder and validator, what every reader of the log runs on each
// line. After any line: a decoded event encodes to one JSON line that
// decodes to an event encoding the same way, and validation gives the same
// answer for both.
// Seeds: fuzz/corpus/event (log lines of the project's testdata).
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

WISPEN_FUZZ_TARGET(event) {
  namespace mo = wispen::morvellanobserve;
  auto e = mo::UnmarshalEvent(wispen::fuzz::Text(data, size));
  if (!e) return 0;
  const bool valid = static_cast<bool>(mo::Validate(*e));
  std::string line = mo::MarshalEvent(*e);
  WISPEN_FUZZ_REQUIRE(line.find('\n') == std::string::npos);
  WISPEN_FUZZ_REQUIRE(wispen::json::Parse(line).has_value());
  auto again = mo::UnmarshalEvent(line);
  WISPEN_FUZZ_REQUIRE(again.has_value());
  WISPEN_FUZZ_REQUIRE(mo::MarshalEvent(*again) == line);
  WISPEN_FUZZ_REQUIRE(static_cast<bool>(mo::Validate(*again)) == valid);
  return 0;
}
