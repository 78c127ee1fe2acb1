// The HTTP Event Collector exporters (splunk_hec, falcon_hec): each runtime
// log line the wispenjson exporter writes is also sent, as prepared for the
// log (sanitised, redacted, fitted), inside the HEC JSON envelope.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::otelcol {

struct HECSettings {
  std::string type;  // the exporter's name: "splunk_hec" or "falcon_hec", maybe with "/NAME"
  std::string endpoint;
  std::string token;
  std::string source;
  std::string sourcetype;
  std::string index;
  std::string ca_file;
  bool insecure_skip_verify = false;
};

// The request body for `lines` (each one event's JSON): one envelope per
// line, with the event's time in seconds when its timestamp reads, and the
// source, sourcetype and index when set.
std::string HECBody(const HECSettings& hec, const std::vector<std::string>& lines);

// Posts `lines` in one request with the token header. The error never
// carries the token.
Status SendHEC(const HECSettings& hec, const std::vector<std::string>& lines);

}  // namespace wispen::otelcol
