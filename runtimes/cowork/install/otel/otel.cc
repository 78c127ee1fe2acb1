#include "runtimes/cowork/install/otel/otel.h"

#include <fmt/core.h>

#include "lib/sys/sys.h"
#include "runtimes/cowork/discover/status.h"

namespace wispen::runtimes::cowork::install::otel {

namespace {

std::string_view CoworkOrNone(std::string_view value) {
  return sys::TrimSpace(value).empty() ? std::string_view("(none)") : value;
}

}  // namespace

std::string_view AdminSettingsURL() { return WISPEN_COWORK_ADMIN_URL; }

std::string PrintConfig(std::string_view endpoint, std::string_view protocol,
                        std::string_view headers, std::string_view resource_attributes) {
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  if (protocol.empty()) protocol = kDefaultProtocol;
  std::string out;
  out += "Claude Cowork OpenTelemetry setup\n\n";
  out += "Configure this in Claude Desktop:\n\n";
  out += fmt::format("  {}\n\n", AdminSettingsURL());
  out += fmt::format("OTLP endpoint:\n  {}\n\n", endpoint);
  out += fmt::format("OTLP protocol:\n  {}\n\n", protocol);
  out += fmt::format("Headers:\n  {}\n\n", CoworkOrNone(headers));
  out += fmt::format("Resource attributes:\n  {}\n\n", CoworkOrNone(resource_attributes));
  out += "Notes:\n";
  out += "- Claude Cowork export is configured by a Team/Enterprise admin.\n";
  out += fmt::format("- Claude Desktop must be version {} or newer.\n",
                     discover::kMinimumDesktopVersion);
  out +=
      "- The OTLP endpoint must be reachable by Claude Cowork. Use a public HTTPS collector or an "
      "authenticated tunnel for local testing.\n";
  out +=
      "- Cowork may include prompt text and tool parameters. Wispen applies local redaction and "
      "size limits before writing endpoint events.\n";
  return out;
}

}  // namespace wispen::runtimes::cowork::install::otel
