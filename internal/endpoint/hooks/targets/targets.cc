#include "internal/endpoint/hooks/targets/targets.h"

#include "internal/settingsfile/settingsfile.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "runtimes/amp/install/target.h"
#include "runtimes/antigravity/install/target.h"
#include "runtimes/auggie/install/target.h"
#include "runtimes/claude/install/target.h"
#include "runtimes/cline/install/target.h"
#include "runtimes/codex/install/target.h"
#include "runtimes/copilot/install/target.h"
#include "runtimes/cortex/install/target.h"
#include "runtimes/crush/install/target.h"
#include "runtimes/cursor/install/target.h"
#include "runtimes/devin/install/target.h"
#include "runtimes/dsh/install/target.h"
#include "runtimes/factory/install/target.h"
#include "runtimes/goose/install/target.h"
#include "runtimes/grok/install/target.h"
#include "runtimes/hermes/install/target.h"
#include "runtimes/junie/install/target.h"
#include "runtimes/kilo/install/target.h"
#include "runtimes/kimi/install/target.h"
#include "runtimes/kiro/install/target.h"
#include "runtimes/muse/install/target.h"
#include "runtimes/omp/install/target.h"
#include "runtimes/openclaw/install/target.h"
#include "runtimes/opencode/install/target.h"
#include "runtimes/openhands/install/target.h"
#include "runtimes/pi/install/target.h"
#include "runtimes/prime/install/target.h"
#include "runtimes/qwen/install/target.h"
#include "runtimes/senpi/install/target.h"
#include "runtimes/vibe/install/target.h"
#include "runtimes/vscode/install/target.h"

namespace wispen::endpoint::hooks {

namespace catalog = runtimes::catalog;

const TargetOps* Ops(catalog::Runtime r) {
  using R = catalog::Runtime;
  switch (r) {
    case R::kClaudeCode:
      return &runtimes::claude::install::Target();
    case R::kCodexCli:
      return &runtimes::codex::install::Target();
    case R::kAntigravity:
      return &runtimes::antigravity::install::Target();
    case R::kOpenCode:
      return &runtimes::opencode::install::Target();
    case R::kKiloCode:
      return &runtimes::kilo::install::Target();
    case R::kCline:
      return &runtimes::cline::install::Target();
    case R::kPi:
      return &runtimes::pi::install::Target();
    case R::kOhMyPi:
      return &runtimes::omp::install::Target();
    case R::kOpenClaw:
      return &runtimes::openclaw::install::Target();
    case R::kGrokBuild:
      return &runtimes::grok::install::Target();
    case R::kPrimeAgent:
      return &runtimes::prime::install::Target();
    case R::kSenpi:
      return &runtimes::senpi::install::Target();
    case R::kAmp:
      return &runtimes::amp::install::Target();
    case R::kDeepSeekHarness:
      return &runtimes::dsh::install::Target();
    case R::kQwenCode:
      return &runtimes::qwen::install::Target();
    case R::kKimiCode:
      return &runtimes::kimi::install::Target();
    case R::kCortexCode:
      return &runtimes::cortex::install::Target();
    case R::kAuggie:
      return &runtimes::auggie::install::Target();
    case R::kMistralVibe:
      return &runtimes::vibe::install::Target();
    case R::kJunie:
      return &runtimes::junie::install::Target();
    case R::kCrush:
      return &runtimes::crush::install::Target();
    case R::kKiro:
      return &runtimes::kiro::install::Target();
    case R::kGoose:
      return &runtimes::goose::install::Target();
    case R::kMuseCode:
      return &runtimes::muse::install::Target();
    case R::kOpenHands:
      return &runtimes::openhands::install::Target();
    case R::kHermes:
      return &runtimes::hermes::install::Target();
    case R::kFactory:
      return &runtimes::factory::install::Target();
    case R::kVSCode:
      return &runtimes::vscode::install::Target();
    case R::kCursor:
      return &runtimes::cursor::install::Target();
    case R::kDevinCli:
      return &runtimes::devin::install::Target();
    case R::kDevinDesktop:
      return &runtimes::devin::install::DesktopTarget();
    case R::kCopilotCli:
      return &runtimes::copilot::install::Target();
    case R::kGeminiCli:
    case R::kFx:
    case R::kZedAgent:
    case R::kWarp:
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
      return nullptr;
  }
  return nullptr;
}

std::optional<catalog::Runtime> TargetRuntime(std::string_view target) {
  if (target.empty()) return std::nullopt;
  auto r = catalog::Find(target);
  if (!r || catalog::HookTarget(*r) != target) return std::nullopt;
  return r;
}

const TargetOps* TargetOpsOf(std::string_view target) {
  auto r = TargetRuntime(target);
  return r ? Ops(*r) : nullptr;
}

std::string_view TargetDisplayName(std::string_view target) {
  auto r = TargetRuntime(target);
  if (!r) return {};
  const catalog::Descriptor& d = catalog::Describe(*r);
  return d.hook_display_name.empty() ? d.display_name : d.hook_display_name;
}

std::optional<Error> BrokenTargetFile(const std::string& target, const std::string& level,
                                      const std::string& log_path, bool user_mode) {
  const TargetOps* ops = TargetOpsOf(target);
  if (ops == nullptr) return std::nullopt;
  auto record = json::Parse(ops->status(level, log_path, user_mode));
  if (!record || !record->is_object()) return std::nullopt;
  for (const json::Member& m : record->members()) {
    if (!m.key.ends_with("_path") || m.key == "binary_path" || !m.value.is_string()) continue;
    auto format = settingsfile::FormatOfPath(m.value.text());
    if (!format) continue;
    if (auto broken = settingsfile::CheckFile(m.value.text(), *format)) {
      return UnreadableConfigError{std::string(TargetDisplayName(target)), broken->path,
                                   errors::New(broken->problem)}
          .ToError();
    }
  }
  return std::nullopt;
}

Result<TargetInstallRecord> InstallTarget(const std::string& target, const std::string& level,
                                          const std::string& log_path, bool user_mode) {
  if (auto broken = BrokenTargetFile(target, level, log_path, user_mode)) return *broken;
  if (const TargetOps* ops = TargetOpsOf(target)) return ops->install(level, log_path, user_mode);
  return errors::New(std::string(TargetDisplayName(target)) + std::string(kHookNotSupportedSuffix));
}

Result<std::string> UninstallTarget(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode) {
  if (auto broken = BrokenTargetFile(target, level, log_path, user_mode)) return *broken;
  if (const TargetOps* ops = TargetOpsOf(target)) {
    return ops->uninstall(level, log_path, user_mode);
  }
  return errors::New(std::string(TargetDisplayName(target)) + std::string(kHookNotSupportedSuffix));
}

std::string TargetStatusRecord(const std::string& target, const std::string& level,
                               const std::string& log_path, bool user_mode) {
  if (const TargetOps* ops = TargetOpsOf(target)) return ops->status(level, log_path, user_mode);
  json::Value v = json::Value::Object();
  v.Set("installed", json::Value::Bool(false));
  std::string name(TargetDisplayName(target));
  if (name.empty()) name = target;
  v.Set("message", json::Value::String(name + " endpoint hook status is not available in this "
                                              "build"));
  return json::Encode(v, {.keep_value_order = true});
}

}  // namespace wispen::endpoint::hooks
