// The collector's YAML settings (internal/otelcol ParseSettings), the file
// the install renders and a user may edit. After any document: it is read
// or refused with a message; a read one has its ports in range, no negative
// limit or duration, a known privacy mode, and no exporters on a pipeline it
// does not define.
// Seeds: fuzz/corpus/otelcol_config (rendered configurations and variants).
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/otelcol/otelcol.h"

namespace {

bool PortOrNone(int port) { return port >= -1 && port <= 65535; }

}  // namespace

WISPEN_FUZZ_TARGET(otelcol_config) {
  namespace oc = wispen::otelcol;
  if (size > 65536) return 0;
  auto s = oc::ParseSettings(wispen::fuzz::Text(data, size));
  if (!s) {
    WISPEN_FUZZ_REQUIRE(!s.error().Message().empty());
    return 0;
  }
  WISPEN_FUZZ_REQUIRE(PortOrNone(s->grpc_port) && PortOrNone(s->http_port) &&
                      PortOrNone(s->health_port));
  WISPEN_FUZZ_REQUIRE(s->limit_mib >= 0 && s->http_max_body_bytes >= 0 &&
                      s->max_event_bytes >= 0 && s->rotate_bytes >= 0);
  WISPEN_FUZZ_REQUIRE(s->batch_timeout.count() >= 0 && s->check_interval.count() >= 0);
  WISPEN_FUZZ_REQUIRE(s->privacy_mode == "standard" || s->privacy_mode == "metadata_only");
  for (const oc::Pipeline* p : {&s->logs, &s->metrics, &s->traces, &s->logs_forward,
                                &s->metrics_forward, &s->traces_forward}) {
    if (!p->defined) WISPEN_FUZZ_REQUIRE(p->exporters.empty());
  }
  return 0;
}
