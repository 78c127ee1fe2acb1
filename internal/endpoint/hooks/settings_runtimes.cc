// The six runtimes whose hooks live in a Claude-style settings file: Codex
// CLI, Auggie CLI, Cortex Code, Factory, Junie CLI and Qwen Code. One family:
// where each file lies, the events each gets, timeout units, quoting form,
// a few extra entry keys, and the level rules and trust notes.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtimes/codex/store/store.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "lib/homepath/homepath.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/toml/toml.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::GroupSet;
using detail::settingsHookGroup;
using detail::settingsHookRef;

namespace {

std::string EnvTrim(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

using detail::IsUser;

// The project-level file under the working directory.
Result<fs::path> ProjectFile(std::string_view folder, std::string_view file) {
  auto cwd = WorkingDir();
  if (!cwd) return cwd.error();
  return fs::path(*cwd) / std::string(folder) / std::string(file);
}

struct HookRow {
  const char* event;
  const char* matcher;
  const char* word;
  double timeout;
  bool mcp_metadata = false;
};

GroupSet Groups(const std::string& prefix, std::initializer_list<HookRow> rows,
                std::string_view shell = "", std::string_view suffix = "") {
  GroupSet set;
  for (const HookRow& row : rows) {
    settingsHookRef ref;
    ref.Type = "command";
    ref.Command = prefix + " " + row.word + std::string(suffix);
    ref.Timeout = row.timeout;
    ref.Shell = std::string(shell);
    ref.IncludeMCPMetadata = row.mcp_metadata;
    settingsHookGroup group;
    group.Matcher = row.matcher;
    group.Hooks.push_back(std::move(ref));
    set.emplace_back(row.event, std::vector{std::move(group)});
  }
  return set;
}

std::string Prefix(CommandForm windows_form, std::string_view platform, const fs::path& program,
                   const std::string& log, const fs::path& config) {
  return commandPrefix(ShellCommandForm(windows_form), platform, program.string(), log,
                       config.string());
}

// A record whose install and remove pass parse errors through
// unreadableConfigError when `wrap` is set.
runtimeHooks Record(std::string name, std::string_view platform,
                    std::function<Result<fs::path>(const Level&)> path,
                    std::function<GroupSet(const fs::path&, const std::string&, const fs::path&)>
                        groups,
                    bool wrap) {
  const std::string p(platform);
  return runtimeHooks{
      name,
      std::move(path),
      [name, p, groups, wrap](const fs::path& settings, const fs::path& program,
                              const std::string& log, const fs::path& config) -> Status {
        Status st = detail::installSettingsEndpointHookGroups(settings, p,
                                                              groups(program, log, config));
        if (st || !wrap) return st;
        return *unreadableConfigError(name, settings, st.error());
      },
      [name, p, wrap](const fs::path& settings) -> Result<bool> {
        auto r = detail::removeSettingsEndpointHooks(settings, p);
        if (r || !wrap) return r;
        return *unreadableConfigError(name, settings, r.error());
      },
      [p](const fs::path& settings) { return detail::isSettingsEndpointInstalledAt(settings, p); },
  };
}

template <const runtimeHooks& (*Runtime)()>
Result<HookFileStatus> Install(const Level& level, const std::string& log, bool user_mode) {
  auto r = installRuntimeHooks(Runtime(), level, log, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}
template <const runtimeHooks& (*Runtime)()>
Result<HookFileStatus> Uninstall(const Level& level, const std::string& log, bool user_mode) {
  auto r = uninstallRuntimeHooks(Runtime(), level, log, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}
template <const runtimeHooks& (*Runtime)()>
HookFileStatus Status_(const Level& level, const std::string& log, bool user_mode) {
  return detail::statusFromResult(runtimeHookStatus(Runtime(), level, log, user_mode));
}

// Appends a project-trust note to a non-empty message that has none yet.
void TrustNote(const Level& level, std::string& message, std::string_view note) {
  if (level != kLevelProject || message.empty()) return;
  if (message.find("trusted") != std::string::npos) return;
  message += note;
}

constexpr std::string_view kCortexTrustNote =
    "; Cortex Code runs project hooks only in a folder you have trusted";
constexpr std::string_view kQwenTrustNote = "; Qwen Code runs project hooks only in a trusted folder";

}  // namespace

// Directories.
Result<std::string> AuggieAgentDirForHome(const std::string& home) {
  for (const char* var : {"AUGGIE_CODING_AGENT_DIR", "AUGMENT_CACHE_DIR"}) {
    const std::string v = EnvTrim(var);
    if (v.empty()) continue;
    auto expanded = homepath::ExpandTilde(v, home);
    return expanded ? *expanded : v;
  }
  if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
  return (fs::path(home) / ".augment").string();
}

Result<std::string> CortexHomeDirForHome(const std::string& home) {
  const std::string cortex = EnvTrim("CORTEX_HOME");
  if (!cortex.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(cortex, ec);
    return ec ? cortex : abs.lexically_normal().string();
  }
  std::string snow = EnvTrim("SNOWFLAKE_HOME");
  if (snow.empty()) {
    if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
    snow = (fs::path(home) / ".snowflake").string();
  }
  return (fs::path(snow) / "cortex").string();
}

Result<std::string> JunieHomeDirForHome(const std::string& home) {
  const std::string junie = EnvTrim("JUNIE_HOME");
  if (!junie.empty()) return junie;
  if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
  return (fs::path(home) / ".junie").string();
}

Result<std::string> QwenUserDirForHome(const std::string& home) {
  const std::string qwen = sys::GetenvOr("QWEN_HOME");
  if (!qwen.empty()) {
    auto expanded = homepath::ExpandTilde(qwen, home);
    if (!expanded) return errors::Wrap(expanded.error(), "resolve QWEN_HOME");
    std::error_code ec;
    fs::path abs = fs::absolute(*expanded, ec);
    return ec ? *expanded : abs.lexically_normal().string();
  }
  if (sys::TrimSpace(home).empty()) {
    return errors::New("home directory is required to resolve Qwen Code's directory");
  }
  return (fs::path(home) / ".qwen").string();
}

Result<std::string> QwenUserDir() {
  if (!sys::GetenvOr("QWEN_HOME").empty()) {
    auto home = UserHomeDir();
    return QwenUserDirForHome(home ? *home : std::string());
  }
  auto home = UserHomeDir();
  if (!home) return home.error();
  return QwenUserDirForHome(*home);
}

// Paths.
Result<fs::path> codexHooksPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    auto dir = codexsession::InstallHomeDir(*home);
    if (!dir) return dir.error();
    return fs::path(dir->dir) / "hooks.json";
  }
  if (level == kLevelProject) return ProjectFile(".codex", "hooks.json");
  return UnknownLevelError(level);
}

Result<fs::path> auggieSettingsPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    auto dir = AuggieAgentDirForHome(*home);
    if (!dir) return dir.error();
    return fs::path(*dir) / "settings.json";
  }
  if (level == kLevelProject) return ProjectFile(".augment", "settings.json");
  return UnknownLevelError(level);
}

Result<fs::path> CortexHooksPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    const bool env = !EnvTrim("CORTEX_HOME").empty() || !EnvTrim("SNOWFLAKE_HOME").empty();
    if (!home && !env) return home.error();
    auto dir = CortexHomeDirForHome(home ? *home : std::string());
    if (!dir) return dir.error();
    return fs::path(*dir) / "hooks.json";
  }
  if (level == kLevelProject) return ProjectFile(".cortex", "settings.json");
  return UnknownLevelError(level);
}

Result<fs::path> factorySettingsPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    return fs::path(*home) / ".factory" / "settings.json";
  }
  if (level == kLevelProject) return ProjectFile(".factory", "settings.json");
  return UnknownLevelError(level);
}

Result<fs::path> junieConfigPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home && EnvTrim("JUNIE_HOME").empty()) return home.error();
    auto dir = JunieHomeDirForHome(home ? *home : std::string());
    if (!dir) return dir.error();
    return fs::path(*dir) / "config.json";
  }
  if (level == kLevelProject) return errors::New(std::string(kJunieProjectRefusal));
  return UnknownLevelError(level);
}

Result<fs::path> QwenSettingsPathForHome(const Level& level, const std::string& home) {
  if (IsUser(level)) {
    auto dir = QwenUserDirForHome(home);
    if (!dir) return dir.error();
    return fs::path(*dir) / "settings.json";
  }
  if (level == kLevelProject) return ProjectFile(".qwen", "settings.json");
  return UnknownLevelError(level);
}

Result<fs::path> QwenSettingsPath(const Level& level) {
  if (IsUser(level)) {
    auto dir = QwenUserDir();
    if (!dir) return dir.error();
    return fs::path(*dir) / "settings.json";
  }
  return QwenSettingsPathForHome(level, "");
}

// Event tables.
namespace detail {

GroupSet installCodexHooks(const std::string& prefix) {
  return Groups(prefix, {{"SessionStart", "", "codex-session-context", 10},
                         {"Stop", "", "codex-assistant-response", 10}});
}

GroupSet auggieEndpointHooks(const std::string& prefix) {
  return Groups(prefix, {{"SessionStart", "", "session-start", 30000},
                         {"PromptSubmit", "", "prompt-submit", 30000},
                         {"PreToolUse", "", "pre-tool", 30000, true},
                         {"PostToolUse", "", "post-tool", 30000, true},
                         {"Stop", "", "stop", 30000},
                         {"SessionEnd", "", "session-end", 5000}});
}

GroupSet installCortexHooks(const std::string& prefix, std::string_view suffix) {
  // One entry per hook word of the Claude-style event table.
  static const std::map<std::string, double> kTimeouts = {
      {"prompt-submit", 30}, {"pre-tool", 10}, {"post-tool", 10}, {"stop", 45}};
  GroupSet set;
  for (const auto& [word, event] : morvellanobserve::hookcmd::ClaudeEventByHook()) {
    settingsHookRef ref;
    ref.Type = "command";
    ref.Command = prefix + " " + word + std::string(suffix);
    auto t = kTimeouts.find(word);
    ref.Timeout = t == kTimeouts.end() ? 0 : t->second;
    settingsHookGroup group;
    group.Hooks.push_back(std::move(ref));
    set.emplace_back(event, std::vector{std::move(group)});
  }
  return set;
}

GroupSet installFactorySettings(const std::string& prefix) {
  return Groups(prefix, {{"SessionStart", "", "session-start", 0},
                         {"UserPromptSubmit", "", "prompt-submit", 30},
                         {"PostToolUse", kFactoryWriteMatcher.data(), "post-tool", 0},
                         {"Stop", "", "stop", 45},
                         {"SessionEnd", "", "session-end", 0}});
}

GroupSet junieEndpointHooks(const std::string& prefix) {
  return Groups(prefix, {{"SessionStart", "", "session-start", 30},
                         {"UserPromptSubmit", "", "prompt-submit", 30},
                         {"PreToolUse", "", "pre-tool", 30},
                         {"PostToolUse", "", "post-tool", 30},
                         {"Stop", "", "stop", 30},
                         {"SessionEnd", "", "session-end", 5}});
}

GroupSet installQwenSettings(const std::string& prefix) {
  return Groups(prefix,
                {{"SessionStart", "", "session-start", 0},
                 {"UserPromptSubmit", "", "prompt-submit", 30000},
                 {"PreToolUse", "*", "pre-tool", 10000},
                 {"PostToolUse", "*", "post-tool", 10000},
                 {"PostToolUseFailure", "*", "post-tool", 10000},
                 {"PermissionRequest", "*", "permission-request", 10000},
                 {"Stop", "", "stop", 45000},
                 {"SubagentStart", "", "subagent-start", 0},
                 {"SubagentStop", "", "subagent-stop", 0},
                 {"SessionEnd", "", "session-end", 0}},
                "bash");
}

}  // namespace detail

// Records.
const runtimeHooks& CodexRuntime() {
  static const auto* r = new runtimeHooks(Record(
      "Codex CLI", "codex", codexHooksPath,
      [](const fs::path& program, const std::string& log, const fs::path& config) {
        return detail::installCodexHooks(
            Prefix(CommandForm::kPosix, "codex", program, log, config));
      },
      false));
  return *r;
}

const runtimeHooks& AuggieRuntime() {
  static const auto* r = new runtimeHooks(Record(
      "Auggie CLI", "auggie", auggieSettingsPath,
      [](const fs::path& program, const std::string& log, const fs::path& config) {
        return detail::auggieEndpointHooks(
            Prefix(CommandForm::kWindowsCmd, "auggie", program, log, config));
      },
      true));
  return *r;
}

const runtimeHooks& CortexRuntime() {
  static const auto* r = new runtimeHooks(Record(
      "Cortex Code", "cortex", CortexHooksPath,
      [](const fs::path& program, const std::string& log, const fs::path& config) {
        const CommandForm form = ShellCommandForm(CommandForm::kPowerShell);
        // The exit-status clause belongs to PowerShell lines only.
        return detail::installCortexHooks(
            commandPrefix(form, "cortex", program.string(), log, config.string()),
            form == CommandForm::kPowerShell ? "; exit $LASTEXITCODE" : "");
      },
      true));
  return *r;
}

const runtimeHooks& FactoryRuntime() {
  static const auto* r = new runtimeHooks(Record(
      "Factory", "factory", factorySettingsPath,
      [](const fs::path& program, const std::string& log, const fs::path& config) {
        return detail::installFactorySettings(
            Prefix(CommandForm::kPosix, "factory", program, log, config));
      },
      false));
  return *r;
}

const runtimeHooks& JunieRuntime() {
  static const auto* r = new runtimeHooks(Record(
      "Junie CLI", "junie", junieConfigPath,
      [](const fs::path& program, const std::string& log, const fs::path& config) {
        return detail::junieEndpointHooks(
            Prefix(CommandForm::kWindowsCmd, "junie", program, log, config));
      },
      true));
  return *r;
}

const runtimeHooks& QwenRuntime() {
  static const auto* r = new runtimeHooks(Record(
      "Qwen Code", "qwen", QwenSettingsPath,
      [](const fs::path& program, const std::string& log, const fs::path& config) {
        return detail::installQwenSettings(
            Prefix(CommandForm::kPosix, "qwen", program, log, config));
      },
      false));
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
            !detail::isSettingsEndpointHookCommand(command->text(), "codex")) {
          continue;
        }
        keys.push_back(fmt::format("{}:{}:{}:{}", hooks_path.string(), snake, i, j));
      }
    }
  }
  return keys;
}

// True when the user's Codex config.toml records a trusted hash for every
// Wispen hook entry. A missing or unreadable config trusts nothing.
bool CodexHooksTrusted(const fs::path& hooks_path) {
  std::vector<std::string> keys = CodexOwnHookKeys(hooks_path);
  if (keys.empty()) return false;
  auto home = UserHomeDir();
  if (!home) return false;
  auto dir = codexsession::InstallHomeDir(*home);
  if (!dir) return false;
  auto text = sys::ReadFile(fs::path(dir->dir) / "config.toml");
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

// Says when the installed hooks still wait for the user's trust.
void CodexTrustNote(CodexStatus& s) {
  if (!s.installed || s.path.empty() || CodexHooksTrusted(s.path)) return;
  s.message =
      "Codex CLI endpoint hooks are installed, not trusted. " + std::string(kCodexTrustStep);
}

}  // namespace

// Public operations.
Result<CodexStatus> InstallCodex(const Level& l, const std::string& p, bool u) {
  auto s = Install<CodexRuntime>(l, p, u);
  if (s) CodexTrustNote(*s);
  return s;
}
Result<CodexStatus> UninstallCodex(const Level& l, const std::string& p, bool u) {
  return Uninstall<CodexRuntime>(l, p, u);
}
CodexStatus CodexHookStatus(const Level& l, const std::string& p, bool u) {
  CodexStatus s = Status_<CodexRuntime>(l, p, u);
  CodexTrustNote(s);
  return s;
}

Result<AuggieStatus> InstallAuggie(const Level& l, const std::string& p, bool u) {
  return Install<AuggieRuntime>(l, p, u);
}
Result<AuggieStatus> UninstallAuggie(const Level& l, const std::string& p, bool u) {
  return Uninstall<AuggieRuntime>(l, p, u);
}
AuggieStatus AuggieHookStatus(const Level& l, const std::string& p, bool u) {
  return Status_<AuggieRuntime>(l, p, u);
}

Result<CortexStatus> InstallCortex(const Level& l, const std::string& p, bool u) {
  auto s = Install<CortexRuntime>(l, p, u);
  if (s) TrustNote(l, s->message, kCortexTrustNote);
  return s;
}
Result<CortexStatus> UninstallCortex(const Level& l, const std::string& p, bool u) {
  return Uninstall<CortexRuntime>(l, p, u);
}
CortexStatus CortexHookStatus(const Level& l, const std::string& p, bool u) {
  CortexStatus s = Status_<CortexRuntime>(l, p, u);
  TrustNote(l, s.message, kCortexTrustNote);
  return s;
}

Result<FactoryStatus> InstallFactory(const Level& l, const std::string& p, bool u) {
  return Install<FactoryRuntime>(l, p, u);
}
Result<FactoryStatus> UninstallFactory(const Level& l, const std::string& p, bool u) {
  return Uninstall<FactoryRuntime>(l, p, u);
}
FactoryStatus FactoryHookStatus(const Level& l, const std::string& p, bool u) {
  return Status_<FactoryRuntime>(l, p, u);
}

Result<JunieStatus> InstallJunie(const Level& l, const std::string& p, bool u) {
  return Install<JunieRuntime>(l, p, u);
}
Result<JunieStatus> UninstallJunie(const Level& l, const std::string& p, bool u) {
  return Uninstall<JunieRuntime>(l, p, u);
}
JunieStatus JunieHookStatus(const Level& l, const std::string& p, bool u) {
  return Status_<JunieRuntime>(l, p, u);
}

Result<QwenStatus> InstallQwen(const Level& l, const std::string& p, bool u) {
  auto s = Install<QwenRuntime>(l, p, u);
  if (s) TrustNote(l, s->message, kQwenTrustNote);
  return s;
}
Result<QwenStatus> UninstallQwen(const Level& l, const std::string& p, bool u) {
  return Uninstall<QwenRuntime>(l, p, u);
}
QwenStatus QwenHookStatus(const Level& l, const std::string& p, bool u) {
  QwenStatus s = Status_<QwenRuntime>(l, p, u);
  TrustNote(l, s.message, kQwenTrustNote);
  return s;
}

}  // namespace wispen::endpoint::hooks
