#include "internal/mcpconnect/targets.h"

#include <optional>

#include "lib/sys/sys.h"
#include "runtimes/antigravity/install/mcp/mcp.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/install/mcp/mcp.h"
#include "runtimes/cline/install/mcp/mcp.h"
#include "runtimes/codex/install/mcp/mcp.h"
#include "runtimes/copilot/install/mcp/mcp.h"
#include "runtimes/cursor/install/mcp/mcp.h"
#include "runtimes/devindesktop/install/mcp/mcp.h"
#include "runtimes/factory/install/mcp/mcp.h"
#include "runtimes/gemini/install/mcp/mcp.h"
#include "runtimes/hermes/install/mcp/mcp.h"
#include "runtimes/kimi/install/mcp/mcp.h"
#include "runtimes/kiro/install/mcp/mcp.h"
#include "runtimes/omp/install/mcp/mcp.h"
#include "runtimes/opencode/install/mcp/mcp.h"
#include "runtimes/qwen/install/mcp/mcp.h"
#include "runtimes/vscode/install/mcp/mcp.h"

#ifndef WISPEN_CLOUD_MCP_URL
#define WISPEN_CLOUD_MCP_URL "https://mcp.wispen.dev/mcp"
#endif

namespace wispen::mcpconnect {

namespace {

// The runtime's target; nullopt for a runtime the cloud entry does not reach.
std::optional<Target> TargetOf(runtimes::catalog::Runtime r) {
  using R = runtimes::catalog::Runtime;
  namespace rt = runtimes;
  switch (r) {
    case R::kClaudeCode:
      return rt::claude::install::mcp::McpTarget();
    case R::kCodexCli:
      return rt::codex::install::mcp::McpTarget();
    case R::kGeminiCli:
      return rt::gemini::install::mcp::McpTarget();
    case R::kAntigravity:
      return rt::antigravity::install::mcp::McpTarget();
    case R::kCopilotCli:
      return rt::copilot::install::mcp::McpTarget();
    case R::kOpenCode:
      return rt::opencode::install::mcp::McpTarget();
    case R::kCline:
      return rt::cline::install::mcp::McpTarget();
    case R::kOhMyPi:
      return rt::omp::install::mcp::McpTarget();
    case R::kQwenCode:
      return rt::qwen::install::mcp::McpTarget();
    case R::kKimiCode:
      return rt::kimi::install::mcp::McpTarget();
    case R::kKiro:
      return rt::kiro::install::mcp::McpTarget();
    case R::kHermes:
      return rt::hermes::install::mcp::McpTarget();
    case R::kFactory:
      return rt::factory::install::mcp::McpTarget();
    case R::kVSCode:
      return rt::vscode::install::mcp::McpTarget();
    case R::kCursor:
      return rt::cursor::install::mcp::McpTarget();
    case R::kDevinDesktop:
      return rt::devindesktop::install::mcp::McpTarget();
    case R::kKiloCode:
    case R::kPi:
    case R::kOpenClaw:
    case R::kGrokBuild:
    case R::kPrimeAgent:
    case R::kSenpi:
    case R::kAmp:
    case R::kFx:
    case R::kZedAgent:
    case R::kWarp:
    case R::kDeepSeekHarness:
    case R::kCortexCode:
    case R::kAuggie:
    case R::kMistralVibe:
    case R::kJunie:
    case R::kCrush:
    case R::kGoose:
    case R::kMuseCode:
    case R::kOpenHands:
    case R::kDevinCli:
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

std::vector<Target> buildTargets() {
  using R = runtimes::catalog::Runtime;
  // The table's order: the automatic targets, then the manual ones.
  static constexpr R kOrder[] = {
      R::kClaudeCode, R::kCodexCli,   R::kCursor,   R::kVSCode,      R::kGeminiCli,    R::kOpenCode,
      R::kOhMyPi,     R::kCopilotCli, R::kCline,    R::kKiro,        R::kDevinDesktop, R::kQwenCode,
      R::kFactory,    R::kHermes,     R::kKimiCode, R::kAntigravity,
  };
  std::vector<Target> t;
  for (R r : kOrder) {
    if (std::optional<Target> target = TargetOf(r)) t.push_back(std::move(*target));
  }
  return t;
}

}  // namespace

const std::vector<Target>& Targets() {
  static const std::vector<Target> table = buildTargets();
  return table;
}

std::string NormalizeKey(std::string_view name) {
  std::string out(sys::TrimSpace(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

const Target* Lookup(std::string_view name) {
  auto r = runtimes::catalog::Find(name);
  if (!r) return nullptr;
  for (const auto& t : Targets()) {
    if (t.runtime == *r) return &t;
  }
  return nullptr;
}

std::string CloudMCPAddress() { return WISPEN_CLOUD_MCP_URL; }

}  // namespace wispen::mcpconnect
