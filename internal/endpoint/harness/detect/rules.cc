// The status rules several runtimes share: a marker in a managed file, the
// switch that turns every hook off, the one `hooks` key of a settings file,
// a managed extension in an agent folder, and the counts of a collected
// store. Nothing here writes: files are only read, and the hook status
// services are asked, never the installers.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/hooks/hooks.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::harness {

namespace fs = std::filesystem;

hooks::Level UserLevel() { return hooks::Level(hooks::kLevelUser); }
hooks::Level ProjectLevel() { return hooks::Level(hooks::kLevelProject); }

bool TextHolds(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string WorkingPath(std::string_view rel) { return detail::Absolute(std::string(rel)); }

std::string Up(const std::string& path, int levels) {
  fs::path p(path);
  for (int i = 0; i < levels; ++i) p = p.parent_path();
  return p.string();
}

bool Locate(Harness& h, std::string_view label, const Result<fs::path>& path) {
  if (!path) {
    Set(h, kMissing, std::string(label) + " could not be resolved: " + path.error().Message());
    return false;
  }
  h.ConfigPath = path->string();
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> PathForms(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  std::vector<std::string> out = {path, ec ? path : resolved.string()};
  for (std::string& s : out) std::replace(s.begin(), s.end(), '\\', '/');
  return out;
}

StatusMessage MakeStatus(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

void SetFileStatus(Harness& h, StatusMessage (*rule)(const std::string& path),
                   std::string_view not_found) {
  if (!h.ConfigPath.empty() && fileExists(h.ConfigPath)) {
    Set(h, rule(h.ConfigPath));
  } else {
    Set(h, kMissing, std::string(not_found));
  }
}

StatusMessage SettingsSectionRule(std::string_view label, const std::string& path,
                                  std::string_view section, std::string_view no_section,
                                  StatusMessage (*rest)(const json::Value& section)) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return MakeStatus(kMissing, bytes.error().Message());
  auto settings = decodeSettings(label, path, *bytes);
  if (!settings) return MakeStatus(kMisconfigured, settings.error().Message());
  const json::Value* member = settings->Find(section);
  if (member == nullptr || !member->is_object()) {
    return MakeStatus(kDisabled, std::string(no_section));
  }
  return rest(*member);
}

StatusMessage pluginMarkerStatus(const std::string& path, std::string_view marker,
                                 std::string enabled, std::string disabled) {
  auto bytes = sys::ReadFile(path);
  if (bytes && bytes->find(marker) != std::string::npos) {
    return {std::string(kEnabled), std::move(enabled)};
  }
  return {std::string(kDisabled), std::move(disabled)};
}

StatusMessage MarkerRule(const std::string& path, const MarkerTexts& t) {
  auto bytes = detail::ReadStatusFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return {std::string(kMissing), std::string(t.not_found)};
    }
    return {std::string(kMissing), bytes.error().Message()};
  }
  if (!TextHolds(*bytes, t.marker)) {
    return {std::string(kDisabled), std::string(t.without_marker)};
  }
  return {std::string(kEnabled), std::string(t.configured)};
}

ReadOrStatus ReadForRule(const std::string& path, std::string_view not_found) {
  auto bytes = detail::ReadStatusFile(path);
  if (bytes) return {std::move(*bytes), std::nullopt};
  if (errors::Is(bytes.error(), sys::ErrNotExist)) {
    return {"", StatusMessage{std::string(kMissing), std::string(not_found)}};
  }
  return {"", StatusMessage{std::string(kMissing), bytes.error().Message()}};
}

Harness DiscoverExtension(const ExtensionRuntime& r,
                          const std::function<bool(const std::string&)>& present) {
  Harness h = Start(r.runtime);
  detectExecutable(h, {r.executable});
  if (!Locate(h, r.label, r.location(UserLevel()))) return h;
  if (!h.Detected) h.Detected = present(h.ConfigPath);
  Set(h, MarkerRule(h.ConfigPath, r.texts));
  return h;
}

bool AgentFolderExists(const std::string& extension_path) {
  return dirExists(Up(extension_path, 2));
}

StatusMessage SwitchRule(const std::string& path, const SwitchTexts& t,
                         const std::function<bool(std::string_view)>& own_hooks) {
  ReadOrStatus read = ReadForRule(path, t.not_found);
  if (read.status) return *read.status;
  auto doc = decodeSettings(t.display, path, read.bytes);
  if (!doc) return {std::string(kMisconfigured), doc.error().Message()};
  // Only the JSON boolean switches hooks off; the runtimes ignore "true".
  if (const json::Value* off = doc->Find("disableAllHooks");
      off != nullptr && off->is_bool() && off->AsBool()) {
    return {std::string(kDisabled), std::string(t.switched_off)};
  }
  if (!own_hooks(read.bytes)) return {std::string(kDisabled), std::string(t.no_hooks)};
  return {std::string(kEnabled), std::string(t.configured)};
}

Harness DiscoverSwitch(const SwitchRuntime& r) {
  Harness h = StartProbed(r.runtime);
  if (!Locate(h, r.label, r.location(UserLevel()))) return h;
  if (!h.Detected) {
    auto dir = r.folder();
    h.Detected = dir && dirExists(*dir);
  }
  const runtimes::catalog::Descriptor& d = runtimes::catalog::Describe(r.runtime);
  const std::string name(d.display_name);
  const std::string word(r.file_word);
  const std::string_view user_file = d.user_hook_file;
  const std::string file(user_file.substr(user_file.rfind('/') + 1));
  const std::string not_found = name + " " + word + " file was not found";
  const std::string switched_off = name + " hooks are disabled by disableAllHooks in " + file;
  const std::string no_hooks =
      name + " " + word + " file exists but Wispen endpoint hooks were not found";
  const std::string configured = "Wispen " + name + " hooks are configured";
  Set(h,
      SwitchRule(h.ConfigPath, {name, not_found, switched_off, no_hooks, configured}, r.own_hooks));
  return h;
}

Harness DiscoverHooksKey(const HooksKeyRuntime& r) {
  Harness h = Start(r.runtime);
  detectExecutable(h, {r.executable});
  if (!Locate(h, r.label, r.location(UserLevel()))) return h;
  if (!h.Detected) {
    h.Detected = r.present_when_file ? fileExists(h.ConfigPath) : dirExists(Up(h.ConfigPath, 1));
  }
  ReadOrStatus read = ReadForRule(h.ConfigPath, r.not_found);
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  Result<json::Value> doc =
      r.toml ? toml::Decode(read.bytes) : decodeSettings(h.DisplayName, h.ConfigPath, read.bytes);
  if (!doc || !doc->is_object()) {
    Set(h, kMisconfigured, std::string(r.parse_failed));
    return h;
  }
  if (hooks::runtimeHookStatus(r.record(), UserLevel(), "", false).Installed) {
    Set(h, kEnabled, std::string(r.configured));
  } else if (doc->Find("hooks") != nullptr) {
    Set(h, kDisabled, std::string(r.foreign_hooks));
  } else {
    Set(h, kDisabled, std::string(r.no_hooks));
  }
  return h;
}

namespace {

StatusMessage Verdict(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

}  // namespace

StatusMessage hookLogStatus(bool installed, const Progress& p, const HookLogTexts& t) {
  const int64_t c = p.collected, n = p.total;
  if (installed) {
    std::string message = fmt::format("Wispen {} hooks are configured", t.product);
    // With hooks in place a progress error is not worth a warning.
    if (!p.error && c < n) {
      message += fmt::format(
          "; {} of {} {} session(s) not backfilled, run `wispen endpoint {} sync` to collect them",
          n - c, n, t.kind, t.command);
    }
    return Verdict(kEnabled, std::move(message));
  }
  if (p.error) {
    return Verdict(kMisconfigured,
                   fmt::format("{} hooks are not installed and the session collector state could "
                               "not be read: {}",
                               t.product, p.error->Message()));
  }
  if (n == 0) {
    return Verdict(kDisabled,
                   fmt::format("{} endpoint hooks are not installed; run `wispen endpoint hooks "
                               "install --harness {}`",
                               t.product, t.command));
  }
  if (c > 0 && c < n) {
    return Verdict(kEnabled,
                   fmt::format("{} session telemetry collected for {} of {} session(s); run "
                               "`wispen endpoint {} sync` to catch up",
                               t.product, c, n, t.command));
  }
  if (c >= n) {
    return Verdict(kEnabled, fmt::format("{} session telemetry collected for all {} session(s)",
                                         t.product, n));
  }
  return Verdict(
      kDisabled,
      fmt::format("{} endpoint hooks are not installed and none of {} {} session(s) have "
                  "been collected; run `wispen endpoint hooks install --harness {}`",
                  t.product, n, t.kind, t.command));
}

StatusMessage countStatus(int64_t c, int64_t n, const CountTexts& t) {
  if (c > 0 && c < n) {
    return Verdict(kEnabled,
                   fmt::format("{} collected for {} of {} {}; run `wispen endpoint {} sync` "
                               "to catch up",
                               t.collected_what, c, n, t.unit, t.command));
  }
  if (c >= n) {
    return Verdict(kEnabled,
                   fmt::format("{} collected for all {} {}", t.collected_what, n, t.unit));
  }
  return Verdict(kDisabled, fmt::format("{} {} present and none collected; run `wispen endpoint {} "
                                        "sync`",
                                        n, t.noun, t.command));
}

}  // namespace wispen::endpoint::harness
