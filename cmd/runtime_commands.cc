#include "cmd/runtime_commands.h"

#include "cmd/commands.h"
#include "runtimes/claude/cmd/web.h"
#include "runtimes/codex/cmd/codex.h"
#include "runtimes/cowork/cmd/cowork.h"
#include "runtimes/cowork/discover/status.h"
#include "runtimes/cursor/cmd/cloud.h"
#include "runtimes/devin/cmd/cloud.h"
#include "runtimes/openclaw/cmd/integration.h"
#include "runtimes/openclaw/discover/status.h"
#include "runtimes/vscode/cmd/vscode.h"

namespace wispen::cmd {

namespace {

// Whether the OpenClaw Gateway's events arrived over OTLP.
IntegrationCheck CheckOpenClawIntegration(const std::string& log_path) {
  const auto status = runtimes::openclaw::discover::GetStatus(log_path);
  return {status.LastEventObserved, status.Message};
}

// Whether Claude Cowork's events arrived.
IntegrationCheck CheckCoworkIntegration(const std::string& log_path) {
  const auto status = runtimes::cowork::discover::GetStatus(log_path);
  return {status.LastEventObserved, status.Message};
}

}  // namespace

RuntimeCommands CommandsOf(runtimes::catalog::Runtime r) {
  using R = runtimes::catalog::Runtime;
  switch (r) {
    case R::kClaudeCode:
      return {.endpoint_group = NewEndpointClaudeCommand, .cloud_group = NewClaudeWebCommand};
    case R::kCodexCli:
      return {.endpoint_group = NewEndpointCodexCommand};
    case R::kAntigravity:
      return {.endpoint_group = NewEndpointAntigravityCommand};
    case R::kCopilotCli:
      return {.endpoint_group = NewEndpointCopilotCommand};
    case R::kOpenCode:
      return {.endpoint_group = NewEndpointOpenCodeCommand};
    case R::kKiloCode:
      return {.endpoint_group = NewEndpointKiloCommand};
    case R::kCline:
      return {.endpoint_group = NewEndpointClineCommand};
    case R::kPi:
      return {.endpoint_group = NewEndpointPiCommand};
    case R::kGrokBuild:
      return {.endpoint_group = NewEndpointGrokCommand};
    case R::kPrimeAgent:
      return {.endpoint_group = NewEndpointPrimeCommand};
    case R::kFx:
      return {.endpoint_group = NewEndpointFxCommand};
    case R::kZedAgent:
      return {.endpoint_group = NewEndpointZedCommand};
    case R::kWarp:
      return {.endpoint_group = NewEndpointWarpCommand};
    case R::kDeepSeekHarness:
      return {.endpoint_group = NewEndpointDshCommand};
    case R::kHermes:
      return {.endpoint_group = NewEndpointHermesCommand};
    case R::kFactory:
      return {.endpoint_group = NewEndpointFactoryCommand};
    case R::kCursor:
      return {.endpoint_group = NewEndpointCursorCommand, .cloud_group = NewCursorCloudCommand};
    case R::kDevinCli:
      return {.endpoint_group = NewEndpointDevinCommand, .cloud_group = NewDevinCloudCommand};
    case R::kHarness2:
      return {.endpoint_group = NewEndpointHarness2Command};
    case R::kQwenCode:
      return {.endpoint_group = NewEndpointQwenCommand};
    case R::kOpenClaw:
      return {
          .endpoint_group = NewEndpointOpenClawCommand,
          .register_integration = RegisterOpenClawIntegration,
          .check_integration = CheckOpenClawIntegration,
      };
    case R::kClaudeCowork:
      return {
          .register_integration = RegisterCoworkIntegration,
          .check_integration = CheckCoworkIntegration,
      };
    case R::kVSCode:
      return {.register_integration = RegisterVSCodeIntegration};
    // Runtimes that add no commands of their own.
    case R::kGeminiCli:
    case R::kOhMyPi:
    case R::kSenpi:
    case R::kAmp:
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
    case R::kDevinDesktop:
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

}  // namespace wispen::cmd
