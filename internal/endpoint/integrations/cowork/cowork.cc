#include "internal/endpoint/integrations/cowork/cowork.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::integrations::cowork {

namespace {

std::string_view OrNone(std::string_view value) {
  return sys::TrimSpace(value).empty() ? std::string_view("(none)") : value;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system these folders are looked up for: this build runs on Linux.
constexpr std::string_view kRunningOS = "linux";

}  // namespace

std::string_view AdminSettingsURL() { return WISPEN_COWORK_ADMIN_URL; }

std::string EncodeStatus(const Status& s) {
  std::vector<json::Member> m;
  m.push_back({"name", json::Value::String(std::string(kHarnessName))});
  m.push_back({"display_name", json::Value::String("Claude Cowork")});
  m.push_back({"detected", json::Value::Bool(s.Detected)});
  if (!s.DesktopPath.empty()) m.push_back({"desktop_path", json::Value::String(s.DesktopPath)});
  m.push_back({"minimum_version", json::Value::String(std::string(kMinimumDesktopVersion))});
  m.push_back({"configuration", json::Value::String("admin_configured")});
  m.push_back({"last_event_observed", json::Value::Bool(s.LastEventObserved)});
  if (!s.LastEventObservedAt.empty()) {
    m.push_back({"last_event_observed_at", json::Value::String(s.LastEventObservedAt)});
  }
  m.push_back({"message", json::Value::String(s.Message)});
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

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
  out += fmt::format("Headers:\n  {}\n\n", OrNone(headers));
  out += fmt::format("Resource attributes:\n  {}\n\n", OrNone(resource_attributes));
  out += "Notes:\n";
  out += "- Claude Cowork export is configured by a Team/Enterprise admin.\n";
  out += fmt::format("- Claude Desktop must be version {} or newer.\n", kMinimumDesktopVersion);
  out +=
      "- The OTLP endpoint must be reachable by Claude Cowork. Use a public HTTPS collector or an "
      "authenticated tunnel for local testing.\n";
  out +=
      "- Cowork may include prompt text and tool parameters. Wispen applies local redaction and "
      "size limits before writing endpoint events.\n";
  return out;
}

std::vector<std::string> DesktopPathsForOS(std::string_view os) {
  if (os == "darwin") {
    std::vector<std::string> out{"/Applications/Claude.app"};
    out.push_back(Join(Join(sys::GetenvOr("HOME"), "Applications"), "Claude.app"));
    return out;
  }
  if (os == "windows") {
    std::string local = sys::GetenvOr("LOCALAPPDATA");
    if (local.empty()) {
      const std::string home = sys::AccountHome();
      if (home.empty()) return {};
      local = Join(Join(home, "AppData"), "Local");
    }
    return {Join(local, "AnthropicClaude")};
  }
  return {};
}

runtimelog::logscan::LastEvent LastCoworkEvent(const std::string& log_path) {
  return runtimelog::logscan::lastHarnessEvent(log_path, kHarnessName, "");
}

Status GetStatus(const std::string& log_path) {
  Status s;
  for (const std::string& candidate : DesktopPathsForOS(kRunningOS)) {
    if (IsDir(candidate)) {
      s.Detected = true;
      s.DesktopPath = candidate;
      break;
    }
  }
  runtimelog::logscan::LastEvent last = LastCoworkEvent(log_path);
  if (last.Found) {
    s.LastEventObserved = true;
    if (!last.At.IsZero()) s.LastEventObservedAt = runtimelog::logscan::FormatSeconds(last.At);
    s.Message = std::string(kObservedMessage);
  }
  return s;
}

}  // namespace wispen::endpoint::integrations::cowork
