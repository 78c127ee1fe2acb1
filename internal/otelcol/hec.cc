// Sending runtime log lines to an HTTP Event Collector.
#include "internal/otelcol/hec.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/otelcol/otelcol.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::otelcol {

namespace {

// The event's time as seconds since the epoch with milliseconds, or empty
// when the line has no readable timestamp (the collector then stamps it).
std::string EnvelopeTime(const std::string& line) {
  auto v = json::Parse(line);
  if (!v) return "";
  const json::Value* ts = v->Find("timestamp");
  if (ts == nullptr || !ts->is_string()) return "";
  auto at = sys::ParseRFC3339(ts->text());
  if (!at) return "";
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  const int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return fmt::format("{}.{:03}", whole, ms - whole * 1000);
}

void EnvelopeMember(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::AppendQuoted(out, value);
}

}  // namespace

std::string HECBody(const HECSettings& hec, const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += "{\"event\":";
    out += line;
    if (std::string t = EnvelopeTime(line); !t.empty()) out += ",\"time\":" + t;
    EnvelopeMember(out, "source", hec.source);
    EnvelopeMember(out, "sourcetype", hec.sourcetype);
    EnvelopeMember(out, "index", hec.index);
    out += "}\n";
  }
  return out;
}

Status SendHEC(const HECSettings& hec, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  auto url = http::ParseUrl(hec.endpoint);
  if (!url) return errors::Errorf("{}: endpoint does not parse", hec.type);
  http::Request r;
  r.url = *url;
  // Splunk takes its own scheme; LogScale's HEC takes a bearer token.
  r.headers.emplace_back("Authorization",
                         (hec.type.starts_with("falcon_hec") ? "Bearer " : "Splunk ") + hec.token);
  r.user_agent = std::string(kProgram);
  r.timeout = std::chrono::seconds(10);
  r.follow_redirects = false;
  r.body = HECBody(hec, lines);
  r.content_type = "application/json";
  r.error_body_limit = 4096;
  r.ca_file = hec.ca_file;
  r.insecure_skip_verify = hec.insecure_skip_verify;
  auto answer = http::Post(r);
  if (!answer) {
    return errors::Errorf("{}: send {} event(s) to {}: {}", hec.type, lines.size(),
                          url->host, answer.error().Message());
  }
  if (answer->status < 200 || answer->status > 299) {
    return errors::Errorf("{}: {} refused {} event(s): {}", hec.type, url->host, lines.size(),
                          http::StatusText(*answer));
  }
  return {};
}

}  // namespace wispen::otelcol
