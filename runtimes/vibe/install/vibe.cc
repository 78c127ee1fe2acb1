// Mistral Vibe: one named [[hooks]] block per hook type it runs, each
// calling wispen-hooks' vibe-event word, appended to its hooks.toml.
#include "runtimes/vibe/install/vibe.h"

#include <cstdint>
#include <vector>

#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace detail {

namespace {

struct vibeTypeRow {
  std::string_view type;
  int64_t timeout;
};
constexpr vibeTypeRow kVibeTypeRows[] = {
    {"session_start", 10}, {"session_end", 45}, {"pre_agent", 30}, {"post_agent", 45},
    {"pre_tool", 10},      {"post_tool", 10},   {"post_llm", 10},  {"notification", 10},
};

constexpr std::string_view kVibeNamePrefix = "wispen-endpoint-";

std::vector<tomlHookEntry> VibeEntries(std::string_view prefix) {
  std::vector<tomlHookEntry> out;
  for (const vibeTypeRow& r : kVibeTypeRows) {
    out.push_back({std::string(r.type), std::string(kVibeNamePrefix) + std::string(r.type),
                   std::string(prefix) + " vibe-event", r.timeout});
  }
  return out;
}

}  // namespace

const tomlHookFamily& vibeFamily() {
  static const tomlHookFamily* const kFamily = new tomlHookFamily{
      .displayName =
          std::string(runtimes::catalog::DisplayName(runtimes::catalog::Runtime::kMistralVibe)),
      .platform =
          std::string(runtimes::catalog::Platform(runtimes::catalog::Runtime::kMistralVibe)),
      .marker =
          "# Wispen endpoint telemetry. Managed by `wispen endpoint hooks install --harness vibe`.",
      .event_key = "type",
      .matcher_key = "name",
      .unparsable = "Vibe refuses to load a hooks file it cannot parse",
      .refused_file = "a hooks file Vibe refuses to load",
      .keep_notes_after_own_block = true,
      .kept_from_decoded = true,
      .entries = VibeEntries};
  return *kFamily;
}

}  // namespace detail

Result<fs::path> vibeConfigPath(const Level& level) {
  auto dir = userOnlyConfigDir(
      level, "VIBE_HOME", ".vibe",
      "Mistral Vibe has no project-scoped hook configuration: it reads one user-level hooks.toml. "
      "Install at user scope, which covers every project on this machine, or point VIBE_HOME at "
      "a per-project data root and install again under it");
  if (!dir) return dir.error();
  return *dir / "hooks.toml";
}

const runtimeHooks& VibeRuntime() {
  static const runtimeHooks* const kRecord = newTomlRuntime(detail::vibeFamily(), vibeConfigPath);
  return *kRecord;
}

Result<VibeStatus> InstallVibe(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(VibeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

Result<VibeStatus> UninstallVibe(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(VibeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

VibeStatus VibeHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return detail::statusFromResult(runtimeHookStatus(VibeRuntime(), level, log_path, user_mode));
}

}  // namespace wispen::endpoint::hooks
