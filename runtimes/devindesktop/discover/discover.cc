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

namespace harness = endpoint::harness;
namespace detail = endpoint::harness::detail;
namespace hookcmd = morvellanobserve::hookcmd;

namespace {

harness::StatusMessage CascadeRule(std::string_view bytes) {
  const harness::StatusMessage invalid{std::string(harness::kMisconfigured),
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
    return {std::string(harness::kEnabled),
            "Devin Desktop Cascade/Windsurf endpoint hooks are configured"};
  }
  return {std::string(harness::kDisabled),
          "Cascade/Windsurf hooks exist but Devin Desktop endpoint hooks were not found"};
}

}  // namespace

harness::Harness Detect() {
  harness::Harness h = harness::Start(catalog::Runtime::kDevinDesktop);
  const std::string home = harness::homeDir();
  if (const std::string app = detail::Join(home, "Library/Application Support/Devin");
      harness::dirExists(app)) {
    h.Detected = true;
    h.ExecutablePath = app;
  }
  if (harness::fileExists("/Applications/Devin.app/Contents/Info.plist")) {
    h.Detected = true;
    h.ExecutablePath = "/Applications/Devin.app";
  }
  harness::LocateProjectOrUser(h, ".windsurf/hooks.json", ".codeium/windsurf/hooks.json");
  harness::ReadOrStatus read =
      harness::ReadConfigFile(h, "Devin Desktop Cascade/Windsurf hooks.json was not found");
  if (read.status) {
    harness::Set(h, *read.status);
    return h;
  }
  harness::Set(h, CascadeRule(read.bytes));
  if (h.TelemetryStatus == harness::kEnabled) {
    h.Message +=
        "; generate a Devin Desktop event and check the Wispen runtime log to validate hook "
        "execution";
  }
  return h;
}

}  // namespace wispen::runtimes::devindesktop::discover
