#include "internal/selfupdate/selfupdate.h"

#include <filesystem>
#include <tuple>

#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::selfupdate {

namespace fs = std::filesystem;

std::optional<Mode> ParseMode(std::string_view text) {
  std::string s(sys::TrimSpace(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : {"0", "no", "off", "false", "disable", "disabled"}) {
    if (s == w) return Mode(kModeOff);
  }
  for (std::string_view w : {"1", "on", "auto", "true", "enable", "enabled"}) {
    if (s == w) return Mode(kModeAuto);
  }
  for (std::string_view w : {"check", "checkonly", "check-only"}) {
    if (s == w) return Mode(kModeCheckOnly);
  }
  return std::nullopt;
}

std::string DefaultManagedConfigPath() {
  return (runtimelog::config::SystemBaseDir() / "managed.json").string();
}

ManagedConfig loadManagedConfig() {
  ManagedConfig m;
  auto bytes = sys::ReadFile(managedConfigPath());
  if (!bytes) return m;
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return m;
  const json::Value* au = doc->Find("auto_update");
  const json::Value* url = doc->Find("manifest_url");
  if ((au != nullptr && !au->is_object() && !au->is_null()) ||
      (url != nullptr && !url->is_string() && !url->is_null())) {
    return m;
  }
  if (au != nullptr && au->is_object()) {
    const json::Value* mode = au->Find("mode");
    if (mode != nullptr && !mode->is_string() && !mode->is_null()) return m;
    m.has_auto_update = true;
    if (mode != nullptr && mode->is_string()) m.auto_update_mode = mode->text();
  }
  if (url != nullptr && url->is_string()) m.manifest_url = url->text();
  m.read = true;
  return m;
}

Mode ResolveMode(std::string_view configured, const updatecheck::Getenv& env) {
  if (!updatecheck::publicRelease()) return Mode(kModeOff);
  if (auto v = env("WISPEN_AUTO_UPDATE"); v && !sys::TrimSpace(*v).empty()) {
    if (auto m = ParseMode(*v)) return *m;
  }
  ManagedConfig managed = loadManagedConfig();
  if (managed.read && managed.has_auto_update) {
    if (auto m = ParseMode(managed.auto_update_mode)) return *m;
  }
  if (auto m = ParseMode(configured)) return *m;
  return Mode(kModeOff);
}

std::string ManagedManifestURL() {
  return std::string(sys::TrimSpace(loadManagedConfig().manifest_url));
}

std::string resolveManifestURL(const updatecheck::Getenv& env) {
  if (auto v = env("WISPEN_UPDATE_MANIFEST_URL")) {
    std::string_view t = sys::TrimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  if (std::string managed = ManagedManifestURL(); !managed.empty()) return managed;
  return updatecheck::DefaultManifestLocation();
}

bool isHomebrewPath(std::string_view path) {
  if (path.find("/Cellar/") != std::string_view::npos) return true;
  for (std::string_view p :
       {"/opt/homebrew/", "/usr/local/Homebrew/", "/home/linuxbrew/.linuxbrew/"}) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

Install classifyInstall(std::string_view path) {
  Install in;
  in.Path = std::string(path);
  std::string clean = fs::path(path).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/opt/wispen/bin/wispen" || clean.starts_with("/opt/wispen/")) {
    in.Kind = "system_pkg";
  } else if (isHomebrewPath(clean)) {
    in.Kind = "homebrew";
  } else {
    in.Kind = "other";
  }
  return in;
}

std::string DefaultExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Install DetectInstall() {
  std::string path = executablePath();
  if (path.empty()) return Install{"other", ""};
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return classifyInstall(ec ? path : resolved.string());
}

std::pair<CheckResult, std::optional<Error>> CheckWithMode(std::string_view current,
                                                           std::string_view configured_mode,
                                                           const updatecheck::Getenv& env) {
  CheckResult r;
  r.Install = DetectInstall();
  r.Mode = ResolveMode(configured_mode, env);
  r.ArtifactArch = updatecheck::HostArtifactKey();
  const std::string trimmed(sys::TrimSpace(current));
  if (trimmed == "dev") {
    r.CurrentVersion = trimmed;
    r.CurrentIsDev = true;
    return {r, std::nullopt};
  }
  if (!updatecheck::CanCheckVersion(current)) {
    r.CurrentVersion = trimmed;
    r.UnsupportedCurrentVersion = true;
    return {r, std::nullopt};
  }
  updatecheck::ManifestSource src;
  src.url = resolveManifestURL(env);
  src.timeout = std::chrono::seconds(10);
  auto manifest = src.Fetch();
  if (!manifest) return {r, manifest.error()};
  auto eval = updatecheck::EvaluateManifest(current, *manifest);
  if (!eval) return {r, eval.error()};
  r.CurrentVersion = eval->CurrentVersion;
  r.LatestVersion = eval->LatestVersion;
  r.UpdateAvailable = eval->UpdateAvailable;
  r.CurrentIsDev = eval->CurrentIsDev;
  r.UnsupportedCurrentVersion = eval->UnsupportedCurrentVersion;
  r.BelowMinimumSupported = eval->BelowMinimumSupported;
  r.Manifest = eval->Manifest;
  if (auto art = manifest->ArtifactFor(r.ArtifactArch)) {
    r.Artifact = *art;
    r.HasArtifact = true;
  }
  return {r, std::nullopt};
}

std::pair<std::string, std::string> CheckOutcome(const CheckResult& r) {
  if (r.CurrentIsDev) return {"update.unsupported", "dev_build"};
  if (r.UnsupportedCurrentVersion) return {"update.unsupported", "unsupported_current_version"};
  if (r.Install.Kind == "homebrew") return {"update.unsupported", "homebrew_install"};
  if (!r.Install.Kind.empty() && !r.Install.SupportsSeamlessUpdate()) {
    return {"update.unsupported", "not_system_package"};
  }
  if (!r.UpdateAvailable) return {"update.current", "already_current"};
  if (!r.HasArtifact) return {"update.unsupported", "no_artifact_for_arch"};
  return {"update.available", "update_available"};
}

Status EmitCheckEvent(const CheckEvent& ev, const updatecheck::Getenv& env) {
  std::string action = ev.Action;
  std::string reason = ev.Reason;
  if (action.empty()) std::tie(action, reason) = CheckOutcome(ev.Result);
  morvellanobserve::HarnessInfo harness;
  harness.name = "wispen";
  morvellanobserve::Event e = morvellanobserve::NewEvent(
      action, "system", "info", harness, ev.Version, reason, "local", std::nullopt, "observed");
  e.event.kind = "wispen_system";
  const CheckResult& r = ev.Result;
  e.raw["component"] = json::Value::String("selfupdate");
  e.raw["current_version"] = json::Value::String(r.CurrentVersion);
  e.raw["latest_version"] = json::Value::String(r.LatestVersion);
  e.raw["artifact_arch"] = json::Value::String(r.ArtifactArch);
  e.raw["manifest_url"] = json::Value::String(resolveManifestURL(env));
  e.raw["install_kind"] = json::Value::String(r.Install.Kind);
  e.raw["mode"] = json::Value::String(r.Mode);
  e.raw["reason"] = json::Value::String(reason);
  if (r.HasArtifact) e.raw["artifact_url"] = json::Value::String(r.Artifact.url);
  runtimelog::writer::Options options;
  options.path = ev.LogPath;
  options.user_mode = false;
  auto written = runtimelog::writer::AppendEvent(options, std::move(e));
  if (!written) return written.error();
  return {};
}

fs::path SystemLogPath(const fs::path& runtime_log, bool user_mode) {
  if (!runtime_log.empty()) return runtime_log.parent_path() / "system.jsonl";
  return runtimelog::writer::DefaultPath(user_mode).parent_path() / "system.jsonl";
}

void Applier::emit(bool applied, std::string_view reason, const ApplyResult& result) const {
  morvellanobserve::HarnessInfo harness;
  harness.name = "wispen";
  const std::string version =
      applied && !result.ToVersion.empty() ? result.ToVersion : CurrentVersion;
  morvellanobserve::Event e = morvellanobserve::NewEvent(
      applied ? "update.applied" : "update.failed", "system", applied ? "info" : "medium", harness,
      version, std::string(reason), "local", std::nullopt, "observed");
  e.event.kind = "wispen_system";
  e.raw["component"] = json::Value::String("selfupdate");
  e.raw["from_version"] = json::Value::String(result.FromVersion);
  e.raw["to_version"] = json::Value::String(result.ToVersion);
  e.raw["rolled_back"] = json::Value::Bool(result.RolledBack);
  e.raw["reason"] = json::Value::String(std::string(reason));
  e.raw["verification"] = json::Value::String(result.Verification);
  runtimelog::writer::Options options;
  options.path =
      EventLogPath.empty() ? SystemLogPath(fs::path(), false).string() : EventLogPath;
  options.user_mode = false;
  (void)runtimelog::writer::AppendEvent(options, std::move(e));
}

// The replaceable entry points declared in selfupdate.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> managedConfigPath = DefaultManagedConfigPath;
std::function<std::string()> executablePath = DefaultExecutablePath;

}  // namespace wispen::selfupdate
