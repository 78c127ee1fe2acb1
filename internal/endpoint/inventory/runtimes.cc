// The inventory's walk over the runtimes: the order their candidates are
// listed in, and each runtime's inventory parts through one switch over the
// runtime enum, so a runtime added without its case does not compile.
#include <array>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "runtimes/amp/discover/discover.h"
#include "runtimes/antigravity/discover/discover.h"
#include "runtimes/auggie/discover/discover.h"
#include "runtimes/claude/discover/discover.h"
#include "runtimes/cline/discover/discover.h"
#include "runtimes/codex/discover/discover.h"
#include "runtimes/copilot/discover/discover.h"
#include "runtimes/cortex/discover/discover.h"
#include "runtimes/cursor/discover/discover.h"
#include "runtimes/devin/discover/discover.h"
#include "runtimes/devindesktop/discover/discover.h"
#include "runtimes/dsh/discover/discover.h"
#include "runtimes/factory/discover/discover.h"
#include "runtimes/fx/discover/discover.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/goose/discover/discover.h"
#include "runtimes/grok/discover/discover.h"
#include "runtimes/hermes/discover/discover.h"
#include "runtimes/junie/discover/discover.h"
#include "runtimes/kilo/discover/discover.h"
#include "runtimes/kimi/discover/discover.h"
#include "runtimes/kiro/discover/discover.h"
#include "runtimes/muse/discover/discover.h"
#include "runtimes/omp/discover/discover.h"
#include "runtimes/openclaw/discover/discover.h"
#include "runtimes/opencode/discover/discover.h"
#include "runtimes/openhands/discover/discover.h"
#include "runtimes/pi/discover/discover.h"
#include "runtimes/prime/discover/discover.h"
#include "runtimes/qwen/discover/discover.h"
#include "runtimes/senpi/discover/discover.h"
#include "runtimes/vibe/discover/discover.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::endpoint::inventory::detail {

const std::vector<runtimes::catalog::Runtime>& InventoryOrder() {
  using R = runtimes::catalog::Runtime;
  // The order the scan has always listed configuration files in.
  static const std::vector<R> order = {
      R::kClaudeCode,  R::kCodexCli, R::kCursor,          R::kGeminiCli,
      R::kAntigravity, R::kVSCode,   R::kFactory,         R::kCopilotCli,
      R::kOpenCode,    R::kKiloCode, R::kCline,           R::kPi,
      R::kOhMyPi,      R::kOpenClaw, R::kPrimeAgent,      R::kSenpi,
      R::kAmp,         R::kHermes,   R::kDevinCli,        R::kDevinDesktop,
      R::kGrokBuild,   R::kQwenCode, R::kMuseCode,        R::kOpenHands,
      R::kKiro,        R::kGoose,    R::kDeepSeekHarness, R::kKimiCode,
      R::kCortexCode,  R::kAuggie,   R::kMistralVibe,     R::kJunie,
      R::kFx,
  };
  return order;
}

harness::InventoryParts PartsOf(runtimes::catalog::Runtime r) {
  using R = runtimes::catalog::Runtime;
  namespace rt = runtimes;
  switch (r) {
    case R::kClaudeCode:
      return rt::claude::discover::Inventory();
    case R::kCodexCli:
      return rt::codex::discover::Inventory();
    case R::kGeminiCli:
      return rt::gemini::discover::Inventory();
    case R::kAntigravity:
      return rt::antigravity::discover::Inventory();
    case R::kCopilotCli:
      return rt::copilot::discover::Inventory();
    case R::kOpenCode:
      return rt::opencode::discover::Inventory();
    case R::kKiloCode:
      return rt::kilo::discover::Inventory();
    case R::kCline:
      return rt::cline::discover::Inventory();
    case R::kPi:
      return rt::pi::discover::Inventory();
    case R::kOhMyPi:
      return rt::omp::discover::Inventory();
    case R::kOpenClaw:
      return rt::openclaw::discover::Inventory();
    case R::kGrokBuild:
      return rt::grok::discover::Inventory();
    case R::kPrimeAgent:
      return rt::prime::discover::Inventory();
    case R::kSenpi:
      return rt::senpi::discover::Inventory();
    case R::kAmp:
      return rt::amp::discover::Inventory();
    case R::kFx:
      return rt::fx::discover::Inventory();
    case R::kDeepSeekHarness:
      return rt::dsh::discover::Inventory();
    case R::kQwenCode:
      return rt::qwen::discover::Inventory();
    case R::kKimiCode:
      return rt::kimi::discover::Inventory();
    case R::kCortexCode:
      return rt::cortex::discover::Inventory();
    case R::kAuggie:
      return rt::auggie::discover::Inventory();
    case R::kMistralVibe:
      return rt::vibe::discover::Inventory();
    case R::kJunie:
      return rt::junie::discover::Inventory();
    case R::kKiro:
      return rt::kiro::discover::Inventory();
    case R::kGoose:
      return rt::goose::discover::Inventory();
    case R::kMuseCode:
      return rt::muse::discover::Inventory();
    case R::kOpenHands:
      return rt::openhands::discover::Inventory();
    case R::kHermes:
      return rt::hermes::discover::Inventory();
    case R::kFactory:
      return rt::factory::discover::Inventory();
    case R::kVSCode:
      return rt::vscode::discover::Inventory();
    case R::kCursor:
      return rt::cursor::discover::Inventory();
    case R::kDevinCli:
      return rt::devin::discover::Inventory();
    case R::kDevinDesktop:
      return rt::devindesktop::discover::Inventory();
    // Nothing of these is looked for: no configuration of theirs holds MCP
    // servers or the system's hooks.
    case R::kZedAgent:
    case R::kWarp:
    case R::kCrush:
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

}  // namespace wispen::endpoint::inventory::detail
