// Claude Cowork: its telemetry is set by the organisation, so it is named and
// never detected here.
#include "runtimes/cowork/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::cowork::discover {

using endpoint::harness::Harness;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::Start;

Harness Detect() {
  // Claude's desktop application has no folder of its own on Linux, so
  // Cowork is never detected here; its telemetry is set by the organisation.
  Harness h = Start(catalog::Runtime::kClaudeCowork);
  Set(h, kMissing, "Claude Cowork telemetry is configured in Claude organization settings");
  return h;
}

}  // namespace wispen::runtimes::cowork::discover
