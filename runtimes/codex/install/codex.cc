#include "runtimes/codex/install/codex.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "internal/settingsfile/settingsfile.h"
#include "lib/toml/toml.h"
#include "runtimes/codex/store/store.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

Result<fs::path> codexHooksPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    auto dir = codexsession::InstallHomeDir(*home);
    if (!dir) return dir.error();
    return fs::path(dir->dir) / "hooks.json";
  }
  if (level == kLevelProject) return ProjectSettingsFile(".codex", "hooks.json");
  return UnknownLevelError(level);
}

namespace detail {

GroupSet installCodexHooks(const std::string& prefix) {
  return SettingsGroups(prefix, {{"SessionStart", "", "codex-session-context", 10},
                                 {"Stop", "", "codex-assistant-response", 10}});
}

}  // namespace detail

const runtimeHooks& CodexRuntime() {
  static const auto* r = new runtimeHooks(SettingsRuntimeHooks({
      .runtime = runtimes::catalog::Runtime::kCodexCli,
      .path = codexHooksPath,
      .groups = [](const std::string& prefix,
                   CommandForm) { return detail::installCodexHooks(prefix); },
  }));
  return *r;
}

namespace {

// Codex runs a hook only once the user has trusted it in Codex's /hooks
// screen, which records it in the user's config.toml as
// [hooks.state."<hooks.json path>:<event>:<group>:<handler>"] trusted_hash.
// The keys of the Wispen entries of `hooks_path`, event names in snake case.
std::vector<std::string> CodexOwnHookKeys(const fs::path& hooks_path) {
  std::vector<std::string> keys;
  auto text = sys::ReadFile(hooks_path);
  if (!text) return keys;
  auto doc = json::Parse(*text);
  if (!doc) return keys;
  const json::Value* hooks = doc->Find("hooks");
  if (hooks == nullptr || !hooks->is_object()) return keys;
  for (const json::Member& event : hooks->members()) {
    std::string snake;
    for (char c : event.key) {
      if (c >= 'A' && c <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    const auto& groups = event.value.items();
    for (size_t i = 0; i < groups.size(); ++i) {
      const json::Value* handlers = groups[i].Find("hooks");
      if (handlers == nullptr) continue;
      const auto& list = handlers->items();
      for (size_t j = 0; j < list.size(); ++j) {
        const json::Value* command = list[j].Find("command");
        if (command == nullptr || !command->is_string() ||
            !detail::isSettingsEndpointHookCommand(
                command->text(),
                runtimes::catalog::Platform(runtimes::catalog::Runtime::kCodexCli))) {
          continue;
        }
        keys.push_back(fmt::format("{}:{}:{}:{}", hooks_path.string(), snake, i, j));
      }
    }
  }
  return keys;
}

// The user's Codex config.toml; nullopt when the Codex home cannot be found.
std::optional<fs::path> CodexConfigPath() {
  auto home = UserHomeDir();
  if (!home) return std::nullopt;
  auto dir = codexsession::InstallHomeDir(*home);
  if (!dir) return std::nullopt;
  return fs::path(dir->dir) / "config.toml";
}

// The user's Codex config.toml when it exists and does not parse: Codex
// starts with no such config, and Wispen neither edits around it nor reads
// trust from it.
std::optional<settingsfile::Broken> BrokenCodexConfig() {
  auto path = CodexConfigPath();
  if (!path) return std::nullopt;
  return settingsfile::CheckFile(*path, settingsfile::Format::kToml);
}

// True when the user's Codex config.toml records a trusted hash for every
// Wispen hook entry. A missing, unreadable or broken config trusts nothing.
bool CodexHooksTrusted(const fs::path& hooks_path) {
  std::vector<std::string> keys = CodexOwnHookKeys(hooks_path);
  if (keys.empty()) return false;
  auto config = CodexConfigPath();
  if (!config) return false;
  auto text = sys::ReadFile(*config);
  if (!text) return false;
  auto doc = toml::Decode(*text);
  if (!doc) return false;
  const json::Value* hooks = doc->Find("hooks");
  const json::Value* state = hooks == nullptr ? nullptr : hooks->Find("state");
  if (state == nullptr) return false;
  for (const std::string& key : keys) {
    const json::Value* entry = state->Find(key);
    const json::Value* hash = entry == nullptr ? nullptr : entry->Find("trusted_hash");
    if (hash == nullptr || !hash->is_string() || !hash->text().starts_with("sha256:")) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kCodexTrustStep =
    "Codex runs no hook until you trust it: open Codex, type /hooks and trust the Wispen hooks";

// Says when the installed hooks still wait for the user's trust, or when
// Codex cannot read the config that records it.
void CodexTrustNote(CodexStatus& s) {
  if (!s.installed || s.path.empty()) return;
  if (auto broken = BrokenCodexConfig()) {
    s.message = "Codex CLI endpoint hooks are installed, but Codex cannot start with its config: " +
                settingsfile::Describe(*broken) + ". Fix it, then " +
                std::string(kCodexTrustStep.substr(kCodexTrustStep.find("open Codex")));
    return;
  }
  if (CodexHooksTrusted(s.path)) return;
  s.message =
      "Codex CLI endpoint hooks are installed, not trusted. " + std::string(kCodexTrustStep);
}

// A broken config.toml refuses the install: the hooks would wait for a
// trust that Codex cannot record until the file is fixed.
std::optional<Error> RefuseBrokenCodexConfig() {
  auto broken = BrokenCodexConfig();
  if (!broken) return std::nullopt;
  return UnreadableConfigError{CodexRuntime().displayName, broken->path,
                               errors::New(broken->problem)}
      .ToError();
}

}  // namespace

Result<CodexStatus> InstallCodex(const Level& l, const std::string& p, bool u) {
  if (auto refused = RefuseBrokenCodexConfig()) return *refused;
  auto s = InstallSettingsHooks(CodexRuntime(), "", l, p, u);
  if (s) CodexTrustNote(*s);
  return s;
}
Result<CodexStatus> UninstallCodex(const Level& l, const std::string& p, bool u) {
  return UninstallSettingsHooks(CodexRuntime(), l, p, u);
}
CodexStatus CodexHookStatus(const Level& l, const std::string& p, bool u) {
  CodexStatus s = SettingsHookStatus(CodexRuntime(), "", l, p, u);
  CodexTrustNote(s);
  return s;
}

}  // namespace wispen::endpoint::hooks
