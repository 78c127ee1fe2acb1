// The walk over the catalogue: the registry's rows from the descriptors, and
// each runtime's detection called through one switch over the runtime enum,
// so a runtime added to the list without its case does not compile.
#include "runtimes/amp/discover/discover.h"

#include <optional>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "runtimes/antigravity/discover/discover.h"
#include "runtimes/auggie/discover/discover.h"
#include "runtimes/claude/discover/discover.h"
#include "runtimes/cline/discover/discover.h"
#include "runtimes/codex/discover/discover.h"
#include "runtimes/copilot/discover/discover.h"
#include "runtimes/cortex/discover/discover.h"
#include "runtimes/cowork/discover/discover.h"
#include "runtimes/crush/discover/discover.h"
#include "runtimes/cursor/discover/discover.h"
#include "runtimes/devin/discover/discover.h"
#include "runtimes/devindesktop/discover/discover.h"
#include "runtimes/dsh/discover/discover.h"
#include "runtimes/factory/discover/discover.h"
#include "runtimes/fx/discover/discover.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/goose/discover/discover.h"
#include "runtimes/grok/discover/discover.h"
#include "runtimes/harness2/discover/discover.h"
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
#include "runtimes/warp/discover/discover.h"
#include "runtimes/zed/discover/discover.h"

namespace wispen::endpoint::harness {

namespace catalog = runtimes::catalog;

const std::vector<RegistryRow>& Registry() {
  static const std::vector<RegistryRow> rows = [] {
    std::vector<RegistryRow> out;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (!d.folder.empty()) out.push_back({d.id, d.display_name, d.discovery});
    });
    return out;
  }();
  return rows;
}

std::optional<Harness> Discover(catalog::Runtime r) {
  using R = catalog::Runtime;
  namespace rt = runtimes;
  switch (r) {
    case R::kClaudeCode:
      return rt::claude::discover::Detect();
    case R::kCodexCli:
      return rt::codex::discover::Detect();
    case R::kGeminiCli:
      return rt::gemini::discover::Detect();
    case R::kAntigravity:
      return rt::antigravity::discover::Detect();
    case R::kCopilotCli:
      return rt::copilot::discover::Detect();
    case R::kOpenCode:
      return rt::opencode::discover::Detect();
    case R::kKiloCode:
      return rt::kilo::discover::Detect();
    case R::kCline:
      return rt::cline::discover::Detect();
    case R::kPi:
      return rt::pi::discover::Detect();
    case R::kOhMyPi:
      return rt::omp::discover::Detect();
    case R::kOpenClaw:
      return rt::openclaw::discover::Detect();
    case R::kGrokBuild:
      return rt::grok::discover::Detect();
    case R::kPrimeAgent:
      return rt::prime::discover::Detect();
    case R::kSenpi:
      return rt::senpi::discover::Detect();
    case R::kAmp:
      return rt::amp::discover::Detect();
    case R::kFx:
      return rt::fx::discover::Detect();
    case R::kZedAgent:
      return rt::zed::discover::Detect();
    case R::kWarp:
      return rt::warp::discover::Detect();
    case R::kDeepSeekHarness:
      return rt::dsh::discover::Detect();
    case R::kQwenCode:
      return rt::qwen::discover::Detect();
    case R::kKimiCode:
      return rt::kimi::discover::Detect();
    case R::kCortexCode:
      return rt::cortex::discover::Detect();
    case R::kAuggie:
      return rt::auggie::discover::Detect();
    case R::kMistralVibe:
      return rt::vibe::discover::Detect();
    case R::kJunie:
      return rt::junie::discover::Detect();
    case R::kCrush:
      return rt::crush::discover::Detect();
    case R::kKiro:
      return rt::kiro::discover::Detect();
    case R::kGoose:
      return rt::goose::discover::Detect();
    case R::kMuseCode:
      return rt::muse::discover::Detect();
    case R::kOpenHands:
      return rt::openhands::discover::Detect();
    case R::kHermes:
      return rt::hermes::discover::Detect();
    case R::kFactory:
      return rt::factory::discover::Detect();
    case R::kVSCode:
      return rt::vscode::discover::Detect();
    case R::kCursor:
      return rt::cursor::discover::Detect();
    case R::kDevinCli:
      return rt::devin::discover::Detect();
    case R::kDevinDesktop:
      return rt::devindesktop::discover::Detect();
    case R::kClaudeCowork:
      return rt::cowork::discover::Detect();
    case R::kHarness2:
      return rt::harness2::discover::Detect();
    // Known by their names alone: reached through another runtime's
    // telemetry, with nothing of their own on this machine.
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

std::vector<Harness> DiscoverAll() {
  std::vector<Harness> out;
  out.reserve(Registry().size());
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.folder.empty()) return;
    if (std::optional<Harness> h = Discover(d.runtime)) out.push_back(std::move(*h));
  });
  return out;
}

}  // namespace wispen::endpoint::harness
