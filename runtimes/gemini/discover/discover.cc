// Gemini CLI: its settings.json and whether its telemetry object points at this
// machine.
#include "runtimes/gemini/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::gemini::discover {

namespace detail = endpoint::harness::detail;
using endpoint::harness::decodeSettings;
using endpoint::harness::detectExecutable;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::localOTLPEndpoint;
using endpoint::harness::Set;
using endpoint::harness::settingText;
using endpoint::harness::Start;
using endpoint::harness::StatusMessage;
using endpoint::harness::truthySetting;

namespace {

StatusMessage Status(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

}  // namespace

StatusMessage geminiStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  auto settings = decodeSettings("Gemini", path, *bytes);
  if (!settings) return Status(kMisconfigured, settings.error().Message());
  const json::Value* t = settings->Find("telemetry");
  if (t == nullptr || !t->is_object()) {
    return Status(kDisabled, "Gemini telemetry config is missing");
  }
  if (!truthySetting(t->Find("enabled"))) {
    return Status(kDisabled, "Gemini telemetry is not enabled");
  }
  auto target = settingText(t->Find("target"));
  if (!target || *target != "local") {
    return Status(kMisconfigured, "Gemini telemetry target is not local");
  }
  if (auto outfile = settingText(t->Find("outfile"));
      outfile && !sys::TrimSpace(*outfile).empty()) {
    return Status(kMisconfigured, "Gemini telemetry outfile is set and will bypass local OTLP");
  }
  if (!localOTLPEndpoint(t->Find("otlpEndpoint"))) {
    return Status(kMisconfigured, "Gemini OTLP endpoint does not point to localhost");
  }
  auto protocol = settingText(t->Find("otlpProtocol"));
  if (!protocol || *protocol != "grpc") {
    return Status(kMisconfigured, "Gemini OTLP protocol is not grpc");
  }
  if (truthySetting(t->Find("useCollector"))) {
    return Status(kEnabled,
                  "Gemini telemetry is configured for local OTLP; project settings and environment "
                  "variables may override this user config");
  }
  return Status(kDisabled, "Gemini telemetry is not configured to use an external collector");
}

std::string GeminiSettingsPath(const std::string& home) {
  std::string gemini_home = sys::GetenvOr("GEMINI_CLI_HOME");
  const std::string& base = gemini_home.empty() ? home : gemini_home;
  return detail::Join(base, ".gemini/settings.json");
}

Harness Detect() {
  Harness h = Start(catalog::Runtime::kGeminiCli);
  detectExecutable(h, catalog::Executables(catalog::Runtime::kGeminiCli));
  h.ConfigPath = GeminiSettingsPath(homeDir());
  if (fileExists(h.ConfigPath)) {
    Set(h, geminiStatus(h.ConfigPath));
  } else {
    Set(h, kMissing, "Gemini settings file was not found");
  }
  return h;
}

}  // namespace wispen::runtimes::gemini::discover
