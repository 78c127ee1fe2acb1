#include "internal/endpoint/harness/configure.h"

#include <map>
#include <set>
#include <string>

#include "internal/jsonc/jsonc.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

using UnconfigureFn = Result<bool> (*)(const std::string&, std::optional<std::string_view>);

// How runtime `r`'s configurator tells its file by the path and takes its
// settings out again; null members for a runtime without one. `by_name_only`
// marks a test that looks at the file name alone and so comes after every
// other runtime's.
struct PathUnconfigurer {
  bool (*claims)(const std::string& path) = nullptr;
  UnconfigureFn unconfigure = nullptr;
  bool by_name_only = false;
};

PathUnconfigurer PathUnconfigurerOf(runtimes::catalog::Runtime r) {
  using R = runtimes::catalog::Runtime;
  switch (r) {
    case R::kClaudeCode:
      return {runtimes::claude::install::otel::ClaudeSettingsFileNamed, UnconfigureClaude, true};
    case R::kCodexCli:
      return {runtimes::codex::install::otel::IsCodexConfigFile,
              [](const std::string& path, std::optional<std::string_view>) {
                return UnconfigureCodex(path);
              }};
    case R::kGeminiCli:
      return {runtimes::gemini::install::otel::IsGeminiSettingsFile, UnconfigureGemini};
    case R::kVSCode:
      return {runtimes::vscode::install::otel::IsVSCodeSettingsFile, UnconfigureVSCode};
    case R::kAntigravity:
    case R::kCopilotCli:
    case R::kOpenCode:
    case R::kKiloCode:
    case R::kCline:
    case R::kPi:
    case R::kOhMyPi:
    case R::kOpenClaw:
    case R::kGrokBuild:
    case R::kPrimeAgent:
    case R::kSenpi:
    case R::kAmp:
    case R::kFx:
    case R::kZedAgent:
    case R::kWarp:
    case R::kDeepSeekHarness:
    case R::kQwenCode:
    case R::kKimiCode:
    case R::kCortexCode:
    case R::kAuggie:
    case R::kMistralVibe:
    case R::kJunie:
    case R::kCrush:
    case R::kKiro:
    case R::kGoose:
    case R::kMuseCode:
    case R::kOpenHands:
    case R::kHermes:
    case R::kFactory:
    case R::kCursor:
    case R::kDevinCli:
    case R::kDevinDesktop:
    case R::kClaudeCowork:
    case R::kHarness2:
    case R::kCodexDesktop:
    case R::kClaudeAgentSdk:
    case R::kClaudeDesktop:
    case R::kChatGptDesktop:
    case R::kClaudeWeb:
    case R::kChatGptWeb:
    case R::kPerplexityWeb:
    case R::kGrokBot:
      return {};
  }
  return {};
}

}  // namespace

std::optional<Result<bool>> UnconfigureByPath(const std::string& path,
                                              std::optional<std::string_view> before) {
  std::optional<PathUnconfigurer> by_name;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const PathUnconfigurer u = PathUnconfigurerOf(static_cast<runtimes::catalog::Runtime>(i));
    if (!u.claims || !u.claims(path)) continue;
    if (!u.by_name_only) return u.unconfigure(path, before);
    if (!by_name) by_name = u;
  }
  if (by_name) return by_name->unconfigure(path, before);
  return std::nullopt;
}

std::optional<Result<std::string>> ConfigureProfileOtlp(runtimes::catalog::Runtime r,
                                                        const std::string& endpoint, bool capture) {
  using R = runtimes::catalog::Runtime;
  switch (r) {
    case R::kClaudeCode:
      return ConfigureClaude(endpoint, true, capture);
    case R::kCodexCli:
      return ConfigureCodex(endpoint, true, false);
    case R::kGeminiCli:
      return ConfigureGemini(endpoint, true, false);
    case R::kAntigravity:
    case R::kCopilotCli:
    case R::kOpenCode:
    case R::kKiloCode:
    case R::kCline:
    case R::kPi:
    case R::kOhMyPi:
    case R::kOpenClaw:
    case R::kGrokBuild:
    case R::kPrimeAgent:
    case R::kSenpi:
    case R::kAmp:
    case R::kFx:
    case R::kZedAgent:
    case R::kWarp:
    case R::kDeepSeekHarness:
    case R::kQwenCode:
    case R::kKimiCode:
    case R::kCortexCode:
    case R::kAuggie:
    case R::kMistralVibe:
    case R::kJunie:
    case R::kCrush:
    case R::kKiro:
    case R::kGoose:
    case R::kMuseCode:
    case R::kOpenHands:
    case R::kHermes:
    case R::kFactory:
    case R::kVSCode:
    case R::kCursor:
    case R::kDevinCli:
    case R::kDevinDesktop:
    case R::kClaudeCowork:
    case R::kHarness2:
    case R::kCodexDesktop:
    case R::kClaudeAgentSdk:
    case R::kClaudeDesktop:
    case R::kChatGptDesktop:
    case R::kClaudeWeb:
    case R::kChatGptWeb:
    case R::kPerplexityWeb:
    case R::kGrokBot:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The lines of a text without their line endings.
std::vector<std::string_view> ConfigureTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

namespace {}  // namespace

std::vector<std::string> ChangedSettings(const std::string& path, std::string_view before,
                                         std::string_view after) {
  std::vector<std::string> out;
  if (path.ends_with(".json")) {
    // Claude Code's environment, the only JSON file whose settings are
    // variables; Gemini's and VS Code's members are named as written.
    auto flat = [](std::string_view text) {
      std::map<std::string, std::string> members;
      auto parsed = jsonc::Decode(text);
      if (!parsed || !parsed->is_object()) return members;
      for (const json::Member& m : parsed->members()) {
        if (m.key == "hooks") continue;
        if (m.value.is_object()) {
          const bool env = m.key == "env";
          for (const json::Member& inner : m.value.members()) {
            std::string value =
                inner.value.is_string() ? inner.value.text() : json::Encode(inner.value);
            members[env ? inner.key : m.key + "." + inner.key] =
                env ? inner.key + "=" + value : m.key + "." + inner.key + " = " + value;
          }
        } else if (!m.value.is_array()) {
          members[m.key] = m.key + " = " + json::Encode(m.value);
        }
      }
      return members;
    };
    const auto was = flat(before);
    for (const auto& [key, line] : flat(after)) {
      auto it = was.find(key);
      if (it == was.end() || it->second != line) out.push_back(line);
    }
    return out;
  }
  if (path.ends_with(".toml")) {
    std::set<std::string> old_lines;
    for (std::string_view line : ConfigureTextLines(before)) old_lines.insert(std::string(line));
    std::string table;
    for (std::string_view line : ConfigureTextLines(after)) {
      std::string_view trimmed = sys::TrimSpace(line);
      if (trimmed.starts_with("[")) {
        table = std::string(trimmed.substr(1, trimmed.find(']') - 1));
        continue;
      }
      if (trimmed.empty() || old_lines.contains(std::string(line))) continue;
      out.push_back(table.empty() ? std::string(trimmed)
                                  : "[" + table + "] " + std::string(trimmed));
    }
  }
  return out;
}

}  // namespace wispen::endpoint::harness
