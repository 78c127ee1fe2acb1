// The runtimes that take managed servers, each through its own writer: the
// results in list order, each runtime's paths its own.
#include <algorithm>
#include <optional>

#include "internal/mcpmanaged/managed.h"
#include "runtimes/claude/install/mcp/managed.h"
#include "runtimes/codex/install/mcp/managed.h"

namespace wispen::mcpmanaged {

namespace {

using runtimes::catalog::Runtime;

// What one runtime's writer does; empty for a runtime that takes no managed
// servers.
struct Writer {
  RuntimePaths (*paths)(std::string_view os) = nullptr;
  Result (*apply)(const Servers&, const RuntimePaths&, bool dry_run) = nullptr;
  RuntimeStatus (*status)(const RuntimePaths&) = nullptr;
  std::string_view help;
};

Writer WriterOf(Runtime r) {
  using R = Runtime;
  namespace claude = runtimes::claude::install::mcp;
  namespace codex = runtimes::codex::install::mcp;
  switch (r) {
    case R::kClaudeCode:
      return {claude::ManagedPaths, claude::ApplyManaged, claude::ManagedStatus,
              claude::kManagedHelp};
    case R::kCodexCli:
      return {codex::ManagedPaths, codex::ApplyManaged, codex::ManagedStatus, codex::kManagedHelp};
    case R::kGeminiCli:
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
      return {};
  }
  return {};
}

// A runtime's word in the results and in `--harness`: its hook target.
std::string RuntimeWord(Runtime r) { return std::string(runtimes::catalog::HookTarget(r)); }

bool Wants(const std::vector<std::string>& words, Runtime r) {
  return words.empty() || std::find(words.begin(), words.end(), RuntimeWord(r)) != words.end();
}

const RuntimePaths& PathsOf(const Paths& paths, Runtime r) {
  static const RuntimePaths kNone;
  auto it = paths.find(r);
  return it == paths.end() ? kNone : it->second;
}

}  // namespace

std::vector<Runtime> ManagedRuntimes() {
  std::vector<Runtime> out;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<Runtime>(i);
    if (runtimes::catalog::Describe(r).managed_mcp && WriterOf(r).apply != nullptr) {
      out.push_back(r);
    }
  }
  return out;
}

std::string_view ManagedHelp(Runtime r) { return WriterOf(r).help; }

errors::Result<Paths> DefaultPaths(std::string_view os) {
  if (os != "linux" && os != "darwin") {
    return errors::Errorf("pushing managed MCP servers is supported on macOS and Linux, not {}",
                          os);
  }
  Paths p;
  for (Runtime r : ManagedRuntimes()) p[r] = WriterOf(r).paths(os);
  return p;
}

std::vector<Result> Apply(const Servers& servers, const Paths& paths,
                          const std::vector<std::string>& words, bool dry_run) {
  std::vector<Result> out;
  for (Runtime r : ManagedRuntimes()) {
    if (Wants(words, r)) out.push_back(WriterOf(r).apply(servers, PathsOf(paths, r), dry_run));
  }
  return out;
}

std::vector<RuntimeStatus> Status(const Paths& paths, const std::vector<std::string>& words) {
  std::vector<RuntimeStatus> out;
  for (Runtime r : ManagedRuntimes()) {
    if (Wants(words, r)) out.push_back(WriterOf(r).status(PathsOf(paths, r)));
  }
  return out;
}

}  // namespace wispen::mcpmanaged
