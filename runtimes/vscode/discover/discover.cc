// VS Code: its user settings and whether Copilot Chat's OpenTelemetry export
// points at this machine.
#include "runtimes/vscode/discover/discover.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/json.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::vscode::discover {

namespace harness = endpoint::harness;
namespace detail = endpoint::harness::detail;

namespace {

bool localVSCodeOTLPEndpointMatches(std::string_view endpoint, std::string_view expected) {
  return harness::localOTLPEndpointMatches(endpoint, expected);
}

}  // namespace

harness::StatusMessage VSCodeOTelStatus(const std::string& settings_path,
                                        std::string_view expected_endpoint) {
  if (settings_path.empty())
    return harness::MakeStatus(harness::kMissing, "VS Code settings path could not be resolved");
  auto bytes = sys::ReadFile(settings_path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return harness::MakeStatus(harness::kMissing, "VS Code settings.json was not found");
    }
    return harness::MakeStatus(harness::kMissing, bytes.error().Message());
  }
  auto settings = jsonc::Decode(*bytes);
  if (!settings)
    return harness::MakeStatus(harness::kMisconfigured, "VS Code settings JSON is invalid");
  auto text_of = [&](std::string_view key) {
    const json::Value* v = settings->Find(key);
    if (v == nullptr || v->is_null()) return std::string();
    std::string t = v->is_number() ? v->text() : harness::settingText(v).value_or("");
    return std::string(sys::TrimSpace(t));
  };
  if (text_of("github.copilot.chat.otel.exporterType") == "file" ||
      !text_of("github.copilot.chat.otel.outfile").empty()) {
    return harness::MakeStatus(
        harness::kMisconfigured,
        "VS Code Copilot OTel file exporter is configured and will bypass local OTLP");
  }
  json::Value sw = json::Value::String(text_of("github.copilot.chat.otel.enabled"));
  std::string endpoint = text_of("github.copilot.chat.otel.otlpEndpoint");
  if (!harness::truthySetting(&sw) && endpoint.empty()) {
    return harness::MakeStatus(harness::kDisabled, "VS Code Copilot OTel is not enabled");
  }
  if (endpoint.empty()) endpoint = "http://localhost:4318";
  if (localVSCodeOTLPEndpointMatches(endpoint, expected_endpoint)) {
    return harness::MakeStatus(harness::kEnabled,
                               "VS Code Copilot OTel is configured for local OTLP HTTP");
  }
  return harness::MakeStatus(
      harness::kMisconfigured,
      "VS Code Copilot OTLP endpoint does not point to the local Wispen HTTP receiver");
}

std::vector<std::string> vscodeUserDataDirsForOS(std::string_view os) {
  const std::string home = harness::homeDir();
  if (os == "linux") {
    std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
    if (!xdg.empty()) return {detail::Join(xdg, "Code")};
    if (home.empty()) return {};
    return {detail::Join(home, ".config/Code")};
  }
  if (os == "darwin") {
    if (home.empty()) return {};
    return {detail::Join(home, "Library/Application Support/Code")};
  }
  if (os == "windows") {
    std::string appdata = sys::GetenvOr("APPDATA");
    if (appdata.empty()) return {};
    return {detail::Join(appdata, "Code")};
  }
  return {};
}

Result<std::string> vscodeUserSettingsPath(std::string_view os) {
  auto dirs = vscodeUserDataDirsForOS(os);
  if (dirs.empty()) {
    std::string quoted;
    json::AppendQuoted(quoted, os);
    return errors::Errorf("unsupported operating system {}", quoted);
  }
  return detail::Join(dirs[0], "User/settings.json");
}

Result<std::string> VSCodeWorkspaceSettingsPath(const std::string& workspace) {
  std::string base = workspace;
  if (base.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return sys::ErrnoError(errno, "getwd");
    base = buf;
  }
  return detail::Join(base, ".vscode/settings.json");
}

harness::Harness Detect(std::string_view expected_endpoint) {
  harness::Harness h = harness::StartProbed(catalog::Runtime::kVSCode);
  if (auto path = vscodeUserSettingsPath(harness::RunningOS())) h.ConfigPath = *path;
  if (!h.Detected) {
    for (const std::string& dir : vscodeUserDataDirsForOS(harness::RunningOS())) {
      if (harness::dirExists(dir)) h.Detected = true;
    }
  }
  harness::Set(h, VSCodeOTelStatus(h.ConfigPath, expected_endpoint));
  return h;
}

}  // namespace wispen::runtimes::vscode::discover
