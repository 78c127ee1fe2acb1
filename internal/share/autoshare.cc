// The auto-share status of a directory and the change of the user's switch.
#include "internal/share/autoshare.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/share/share.h"

namespace wispen::share {

namespace sa = morvellanobserve::shareauto;

std::string AutoShareHookMismatch(const std::string& settings_path) {
  const std::string hook = sa::HookPath();
  if (hook.empty()) return "";
  const std::string a = std::filesystem::path(hook).lexically_normal().string();
  const std::string b = std::filesystem::path(settings_path).lexically_normal().string();
  if (a == b) return "";
  return fmt::format(
      "the hooks read {}, not {} ({}), so this setting will not apply to hook "
      "sessions",
      hook, settings_path, sa::kSettingsFileEnv);
}

AutoShareStatus BuildAutoShareStatus(const std::string& settings_path, const std::string& dir,
                                     const sa::Settings& settings) {
  const sa::AutoDecision d = sa::Resolve(dir, settings);
  const CloudConnection conn = cloudConnection();
  AutoShareStatus st;
  st.settings_path = settings_path;
  st.directory = dir;
  st.enabled = d.enabled;
  st.visibility = d.visibility;
  st.source = d.source;
  st.project = d.project;
  st.untrusted_marker = d.untrusted_marker;
  st.overridden = d.overridden;
  st.user_state = settings.Global();
  st.user_enabled = st.user_state == "on";
  st.user_visibility = settings.auto_.visibility;
  st.cloud_connected = conn.connected;
  if (conn.connected) st.cloud_privacy_mode = conn.privacy_mode;
  for (const sa::Project& p : settings.projects) {
    st.projects.push_back({p.path, p.enabled, p.visibility, p.enabled && st.user_state == "off"});
  }
  if (st.enabled && st.visibility.empty()) st.visibility = "direct";
  if (st.enabled || st.user_enabled) {
    if (!st.cloud_connected) {
      st.warnings.push_back(
          "this endpoint is not connected to Wispen Cloud, so nothing is published: auto-share "
          "works only through Wispen Cloud forwarding (`wispen endpoint connect`); `wispen share` "
          "publishes a session by hand");
    } else if (st.cloud_privacy_mode == "metadata_only") {
      st.warnings.push_back(
          "Wispen Cloud forwarding is in metadata-only mode, so auto-shared traces have no "
          "prompts, answers, reasoning or tool output; reconnect in standard mode, or use "
          "`wispen share` for a full trace");
    }
  }
  if (!st.untrusted_marker.empty() && st.source != "project") {
    st.warnings.push_back(fmt::format(
        "{} asks for auto-share, which applies only after you run `wispen share auto enable "
        "--project {}`",
        sa::MarkerPath(st.untrusted_marker), st.untrusted_marker));
  }
  return st;
}

bool SetAutoShare(sa::Settings& settings, const std::string& project, bool enable,
                  const std::string& visibility) {
  bool cleared = false;
  if (!project.empty()) {
    sa::Project entry{project, enable, enable ? visibility : ""};
    bool replaced = false;
    for (sa::Project& p : settings.projects) {
      if (sa::SamePath(p.path, project)) {
        p = entry;
        replaced = true;
      }
    }
    if (!replaced) settings.projects.push_back(entry);
    if (enable && settings.Global() == "off") {
      settings.auto_.state.clear();
      settings.auto_.enabled = false;
      cleared = true;
    }
  } else if (enable) {
    settings.SetGlobal("on");
    settings.auto_.visibility = visibility;
  } else {
    settings.SetGlobal("off");
  }
  settings.schema_version = std::string(sa::kSchemaVersion);
  return cleared;
}

}  // namespace wispen::share
