// The scan's first decoding of a log line: only what orders, filters and
// routes an event is decoded, the rest of the line is checked the way the
// full decoder reads it, so that a line is taken or passed over exactly as
// the full decoder would.
#include "internal/endpoint/detect/detect_detail.h"

#include <array>
#include <span>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "lib/json/skim_part.h"
#include "pkg/morvellanobserve/event/event_skim.h"

namespace wispen::endpoint::detect::detail {

namespace {

// The members the normalisation of an event's kind reads (its category,
// action, message and the metric name among the raw attributes), and what
// the scan keeps of every event: timestamp, sequence, session and the
// excerpt plan that cut it.
constexpr std::array<json::SkimPart, 2> kScanEventParts{{{"action", {}}, {"category", {}}}};
constexpr std::array<json::SkimPart, 1> kScanSessionParts{{{"id", {}}}};
constexpr std::array<json::SkimPart, 1> kScanContentParts{{{"excerpt_scan", {}}}};
// Of the raw attributes the strings are kept (an object keeps only this
// member, which the scan never reads).
constexpr std::array<json::SkimPart, 1> kScanRawParts{{{"metric_name", {}}}};
constexpr std::array<json::SkimPart, 7> kScanParts{{{"timestamp", {}},
                                                    {"sequence", {}},
                                                    {"event", kScanEventParts},
                                                    {"session", kScanSessionParts},
                                                    {"content", kScanContentParts},
                                                    {"message", {}},
                                                    {"raw", kScanRawParts}}};

}  // namespace

Result<bool> DecodeForScan(std::string_view line, morvellanobserve::Event& out) {
  if (morvellanobserve::SkimDecodeEvent(line, out, kScanParts)) return false;
  auto full = morvellanobserve::UnmarshalEvent(line);
  if (!full) return full.error();
  out = std::move(*full);
  return true;
}

Result<morvellanobserve::Event> DecodeWholeForScan(std::string_view line) {
  return dashboard::logread::DecodeEvent(line);
}

std::string_view FirstActionText(std::string_view line) {
  constexpr std::string_view kKey = "\"action\":\"";
  const size_t at = line.find(kKey);
  if (at == std::string_view::npos) return {};
  const size_t start = at + kKey.size();
  const size_t end = line.find('"', start);
  if (end == std::string_view::npos) return {};
  return line.substr(start, end - start);
}

}  // namespace wispen::endpoint::detect::detail
