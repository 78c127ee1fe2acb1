// goose: the command line (told apart from the database-migration tool of that
// name) or its desktop application, and Wispen's hooks at the user and project
// level.
#include "runtimes/goose/discover/discover.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/goose/install/goose.h"

namespace wispen::runtimes::goose::discover {

namespace fs = std::filesystem;
namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::Locate;
using endpoint::harness::ProjectLevel;
using endpoint::harness::ReadForRule;
using endpoint::harness::ReadOrStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::UserLevel;
using endpoint::harness::detail::Join;

namespace {

// The goose status when neither level has the hooks: what the user
// hooks.json holds.
StatusMessage gooseUninstalledStatus(const std::string& hooks_path) {
  ReadOrStatus read = ReadForRule(hooks_path, "goose endpoint hooks are not installed");
  if (read.status) return *read.status;
  if (!json::Parse(read.bytes)) {
    return {std::string(kMisconfigured), "goose plugin hooks.json is not valid JSON"};
  }
  return {std::string(kDisabled),
          "goose plugin hooks.json exists but Wispen endpoint hooks were not found"};
}

// The first desktop candidate that counts.
std::string detectGooseDesktop() {
  for (const std::string& candidate : gooseDesktopCandidates()) {
    if (fs::path(candidate).extension() == ".app") {
      if (fileExists(Join(candidate, "Contents/Info.plist"))) return candidate;
      continue;
    }
    if (fileExists(candidate) || dirExists(candidate)) return candidate;
  }
  return "";
}

}  // namespace

bool isPresslyGooseVersion(std::string_view version) {
  std::string v(sys::TrimSpace(version));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v.starts_with("goose version:");
}

std::vector<std::string> defaultGooseSystemDesktopPaths() {
  return {"/opt/Goose", "/usr/lib/goose", "/usr/share/applications/goose.desktop"};
}

std::vector<std::string> gooseDesktopCandidates() {
  std::vector<std::string> out;
  // The desktop application keeps its settings in a folder named after it
  // (capital G, so the command line's own goose folder does not count).
  if (std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME"); !xdg.empty()) {
    out.push_back(Join(xdg, "Goose"));
  } else if (std::string home = homeDir(); !home.empty()) {
    out.push_back(Join(home, ".config/Goose"));
  }
  for (std::string& p : gooseSystemDesktopPaths()) out.push_back(std::move(p));
  return out;
}

std::function<std::vector<std::string>()> gooseSystemDesktopPaths = defaultGooseSystemDesktopPaths;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kGoose);
  // The database-migration tool of the same name is not this runtime.
  if (h.Detected && isPresslyGooseVersion(h.Version)) {
    h.Detected = false;
    h.ExecutablePath.clear();
    h.Version.clear();
  }
  if (!Locate(h, "goose plugin directory", hooks::GoosePluginPath(UserLevel()))) return h;
  const std::string user_hooks = h.ConfigPath;
  if (!h.Detected) {
    if (std::string desktop = detectGooseDesktop(); !desktop.empty()) {
      h.Detected = true;
      if (h.ExecutablePath.empty()) h.ExecutablePath = desktop;
    }
  }
  if (!h.Detected) {
    const std::string config = hooks::GooseConfigPathForHome(homeDir());
    h.Detected = !config.empty() && (fileExists(config) || dirExists(config));
  }
  hooks::GooseStatus user = hooks::GooseHookStatus(UserLevel(), "", false);
  hooks::GooseStatus project = hooks::GooseHookStatus(ProjectLevel(), "", false);
  if (project.Installed) h.ConfigPath = project.HooksPath;
  if (user.Installed || project.Installed) h.Detected = true;
  if (project.Installed) {
    if (project.Disabled) {
      Set(h, kDisabled, project.Message);
    } else {
      Set(h, kEnabled, "goose project endpoint hooks are installed");
    }
  } else if (user.Installed) {
    std::string_view status = kEnabled;
    if (user.Disabled) {
      status = kDisabled;
    } else if (!user.ShadowedBy.empty()) {
      status = kMisconfigured;
    }
    Set(h, status, user.Message);
  } else {
    Set(h, gooseUninstalledStatus(user_hooks));
  }
  return h;
}

std::string RepairAction(const endpoint::harness::Harness& h) {
  if (h.TelemetryStatus == "disabled" && h.Message.find("disabled in ") != std::string::npos) {
    return "remove \"wispen-endpoint\" from disabledPlugins or re-enable it in goose config";
  }
  if (h.TelemetryStatus == "misconfigured" && h.Message.find("shadowed") != std::string::npos) {
    return "remove or rename the project .agents/plugins/wispen-endpoint directory so "
           "Wispen's hooks can run";
  }
  return "";
}

}  // namespace wispen::runtimes::goose::discover
