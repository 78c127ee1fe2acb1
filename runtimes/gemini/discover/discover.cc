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
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::localOTLPEndpoint;
using endpoint::harness::MakeStatus;
using endpoint::harness::settingText;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::truthySetting;

StatusMessage geminiStatus(const std::string& path) {
  return endpoint::harness::SettingsSectionRule(
      "Gemini", path, "telemetry", "Gemini telemetry config is missing",
      [](const json::Value& t) -> StatusMessage {
        if (!truthySetting(t.Find("enabled"))) {
          return MakeStatus(kDisabled, "Gemini telemetry is not enabled");
        }
        auto target = settingText(t.Find("target"));
        if (!target || *target != "local") {
          return MakeStatus(kMisconfigured, "Gemini telemetry target is not local");
        }
        if (auto outfile = settingText(t.Find("outfile"));
            outfile && !sys::TrimSpace(*outfile).empty()) {
          return MakeStatus(kMisconfigured,
                            "Gemini telemetry outfile is set and will bypass local OTLP");
        }
        if (!localOTLPEndpoint(t.Find("otlpEndpoint"))) {
          return MakeStatus(kMisconfigured, "Gemini OTLP endpoint does not point to localhost");
        }
        auto protocol = settingText(t.Find("otlpProtocol"));
        if (!protocol || *protocol != "grpc") {
          return MakeStatus(kMisconfigured, "Gemini OTLP protocol is not grpc");
        }
        if (truthySetting(t.Find("useCollector"))) {
          return MakeStatus(kEnabled,
                            "Gemini telemetry is configured for local OTLP; project settings and "
                            "environment variables may override this user config");
        }
        return MakeStatus(kDisabled,
                          "Gemini telemetry is not configured to use an external collector");
      });
}

std::string GeminiSettingsPath(const std::string& home) {
  std::string gemini_home = sys::GetenvOr("GEMINI_CLI_HOME");
  const std::string& base = gemini_home.empty() ? home : gemini_home;
  return detail::Join(base, ".gemini/settings.json");
}

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kGeminiCli);
  h.ConfigPath = GeminiSettingsPath(homeDir());
  endpoint::harness::SetFileStatus(h, geminiStatus, "Gemini settings file was not found");
  return h;
}

}  // namespace wispen::runtimes::gemini::discover
