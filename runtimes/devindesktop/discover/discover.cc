// Devin Desktop: the application and its Cascade hooks (the project's when
// present).
#include "runtimes/devindesktop/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/harness/detect/hook_file.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::runtimes::devindesktop::discover {

namespace hookcmd = morvellanobserve::hookcmd;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::LocateProjectOrUser;
using endpoint::harness::ReadConfigFile;
using endpoint::harness::ReadOrStatus;
using endpoint::harness::Set;
using endpoint::harness::Start;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

StatusMessage CascadeRule(std::string_view bytes) {
  const StatusMessage invalid{std::string(kMisconfigured),
                              "Cascade/Windsurf hooks JSON is invalid"};
  auto doc = json::Parse(bytes);
  if (!doc || !(doc->is_object() || doc->is_null())) return invalid;
  bool own = false;
  if (const json::Value* hooks = doc->Find("hooks"); hooks != nullptr && !hooks->is_null()) {
    if (!hooks->is_object()) return invalid;
    for (const json::Member& event : hooks->members()) {
      if (!event.value.is_array()) return invalid;
      for (const json::Value& entry : event.value.items()) {
        if (!entry.is_object()) return invalid;
        const json::Value* cmd = entry.Find("command");
        if (cmd != nullptr && !cmd->is_string() && !cmd->is_null()) return invalid;
        if (cmd != nullptr && cmd->is_string() &&
            hookcmd::IsEndpointHook(cmd->text(), "devin-desktop")) {
          own = true;
        }
      }
    }
  }
  if (own) {
    return {std::string(kEnabled), "Devin Desktop Cascade/Windsurf endpoint hooks are configured"};
  }
  return {std::string(kDisabled),
          "Cascade/Windsurf hooks exist but Devin Desktop endpoint hooks were not found"};
}

}  // namespace

Harness Detect() {
  Harness h = Start(catalog::Runtime::kDevinDesktop);
  const std::string home = homeDir();
  if (const std::string app = Join(home, "Library/Application Support/Devin"); dirExists(app)) {
    h.Detected = true;
    h.ExecutablePath = app;
  }
  if (fileExists("/Applications/Devin.app/Contents/Info.plist")) {
    h.Detected = true;
    h.ExecutablePath = "/Applications/Devin.app";
  }
  LocateProjectOrUser(h, ".windsurf/hooks.json", ".codeium/windsurf/hooks.json");
  ReadOrStatus read = ReadConfigFile(h, "Devin Desktop Cascade/Windsurf hooks.json was not found");
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  Set(h, CascadeRule(read.bytes));
  if (h.TelemetryStatus == kEnabled) {
    h.Message +=
        "; generate a Devin Desktop event and check the Wispen runtime log to validate hook "
        "execution";
  }
  return h;
}

}  // namespace wispen::runtimes::devindesktop::discover
