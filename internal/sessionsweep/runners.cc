// The runtime table of the all-runtime sweep: one row per runtime, in the
// order the sweep reads them. Adding a runtime is adding its row here (and
// its collector package to this folder's DEPS).
#include <filesystem>

#include "runtimes/antigravity/store/collect.h"
#include "runtimes/claude/store/collect.h"
#include "runtimes/cline/store/collect.h"
#include "runtimes/codex/store/collect.h"
#include "runtimes/copilot/store/collect.h"
#include "runtimes/cursor/store/collect.h"
#include "runtimes/devin/store/collect.h"
#include "runtimes/dsh/store/collect.h"
#include "runtimes/factory/store/collect.h"
#include "runtimes/fx/store/collect.h"
#include "runtimes/harness2/store/collect.h"
#include "runtimes/grok/store/collect.h"
#include "runtimes/hermes/store/collect.h"
#include "runtimes/hermes/store/homes.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/livecoverage/livecoverage.h"
#include "runtimes/openclaw/store/collect.h"
#include "runtimes/opencode/store/collect.h"
#include "runtimes/pi/store/collect.h"
#include "runtimes/prime/store/collect.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "runtimes/warp/store/collect.h"
#include "runtimes/zed/store/collect.h"

namespace wispen::sessionsweep {

namespace {

std::string ClaudeStatePath(bool user_mode) {
  return user_mode ? claudesession::DefaultStatePath() : claudesession::SystemStatePath();
}

std::string CodexStatePath(bool user_mode) {
  return user_mode ? codexsession::DefaultStatePath() : codexsession::SystemStatePath();
}

std::string ClineStatePath(bool user_mode) {
  return user_mode ? clinesession::DefaultStatePath() : clinesession::SystemStatePath();
}


std::string HermesStatePath(bool user_mode) {
  return hermessession::ResolveStatePath("", "", user_mode);
}

// Hermes keeps a current and a legacy cursor file; the run passes the legacy
// one so cursors written under the old name carry over.
void HermesLegacyState(hermessession::CollectOptions& o, const BackfillRun& run) {
  o.LegacyStatePath = hermessession::LegacyStatePath("", "", run.UserMode);
}

std::vector<std::string> HermesStatePaths(bool user_mode) {
  return {hermessession::ResolveStatePath("", "", user_mode),
          hermessession::LegacyStatePath("", "", user_mode)};
}

// What the Devin CLI's own hooks already wrote to the sweep's log.
void DevinLiveCoverage(devinsession::CollectOptions& o, const BackfillRun& run) {
  o.LiveCoverage = livecoverage::HookCoverage(run.LogPath, "devin", {"devin-cli", "devin"});
}


std::string AntigravityStatePath(bool user_mode) {
  return user_mode ? antigravitysession::DefaultStatePath()
                   : antigravitysession::SystemStatePath();
}

// What the Antigravity CLI's own hooks already wrote to the sweep's log.
void AntigravityLiveCoverage(antigravitysession::CollectOptions& o, const BackfillRun& run) {
  o.LiveCoverage = livecoverage::HookCoverage(run.LogPath, "antigravity", {"antigravity_cli"});
}


// The DeepSeek Harness pass also drains its sessions' workspace spools; both
// count as written.
int64_t DshEvents(const dshsession::Summary& s) { return s.events_emitted + s.spool_events; }

std::string Harness2StatePath(bool user_mode) {
  return harness2session::ResolveStatePath("", user_mode);
}

// A system sweep also reads the runs directories the console user named in
// user mode (the sweep runs with that user's home).
void Harness2ExtraRoots(harness2session::CollectOptions& o, const BackfillRun& run) {
  if (!run.UserMode) {
    o.ExtraRoots = harness2session::UserRememberedRoots(harness2session::DefaultStatePath());
  }
}

std::string OpenClawStatePath(bool user_mode) {
  return user_mode ? openclawsession::DefaultStatePath() : openclawsession::SystemStatePath();
}


// The cursor files the `endpoint factory|prime sync` commands resolve for an
// empty --state in the mode.
std::string FactoryStatePath(bool user_mode) {
  return factorysession::ResolveStatePath("", user_mode);
}

std::string PrimeStatePath(bool user_mode) { return primesession::ResolveStatePath("", user_mode); }

// `file` beside the system-mode runtime log (the configured one, else the
// default), as the sync commands resolve it; `fallback` when that log's
// folder is empty or ".".
std::string BesideSystemLog(const std::string& file, const std::string& fallback) {
  std::string log;
  if (auto cfg = runtimelog::config::Load(false)) {
    log = cfg->log_path;
  } else {
    log = runtimelog::writer::DefaultPath(false).string();
  }
  const std::string dir = std::filesystem::path(log).parent_path().string();
  if (dir.empty() || dir == ".") return fallback;
  return (std::filesystem::path(dir) / file).string();
}

// As `endpoint copilot sync` resolves an empty --state: the user default, or
// copilot-state.json beside the system runtime log.
std::string CopilotStatePath(bool user_mode) {
  const std::string fallback = copilotsession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("copilot-state.json", fallback);
}

// As `endpoint dsh sync` resolves an empty --state: the user default, or
// dsh-state.json beside the system runtime log.
std::string DshStatePath(bool user_mode) {
  const std::string fallback = dshsession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("dsh-state.json", fallback);
}

// As `endpoint pi sync` resolves an empty --state: pi.json in the home, or
// pi-state.json beside the system runtime log.
std::string PiStatePath(bool user_mode) {
  const std::string fallback = pisession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("pi-state.json", fallback);
}

// As `endpoint fx sync` resolves an empty --state: fx.json in the home, or
// fx-state.json beside the system runtime log.
std::string FxStatePath(bool user_mode) {
  const std::string fallback = fxsession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("fx-state.json", fallback);
}

// Beside the configured system log, as `endpoint devin sync` resolves it.
std::string DevinStatePath(bool user_mode) {
  const std::string fallback = devinsession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("devin-state.json", fallback);
}

std::string CursorStatePath(bool user_mode) {
  const std::string fallback = cursorsession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("cursor-sessions-state.json", fallback);
}

std::string OpenCodeStatePath(bool user_mode) {
  const std::string fallback = opencodesession::DefaultStatePathFor("opencode");
  return user_mode ? fallback : BesideSystemLog("opencode-sessions.json", fallback);
}

std::string KiloStatePath(bool user_mode) {
  const std::string fallback = opencodesession::DefaultStatePathFor("kilo_code");
  return user_mode ? fallback : BesideSystemLog("kilo-sessions.json", fallback);
}

void KiloHarness(opencodesession::CollectOptions& o, const BackfillRun&) { o.Harness = "kilo_code"; }

// The Warp and Grok Build cursor files as their sync commands resolve them
// with no --state: warp-state.json beside the effective system log.
std::string WarpStatePath(bool user_mode) {
  const std::string fallback = warpsession::DefaultStatePath();
  return user_mode ? fallback : BesideSystemLog("warp-state.json", fallback);
}

std::string GrokStatePath(bool user_mode) {
  return user_mode ? groksession::DefaultStatePath() : groksession::SystemStatePath();
}

std::string ZedStatePath(bool user_mode) {
  return user_mode ? zedsession::DefaultStatePath() : zedsession::SystemStatePath();
}

}  // namespace

std::vector<Runner> DefaultEndpointBackfillRunners() {
  return {
      CollectorRunner<claudesession::CollectOptions, claudesession::Summary>(
          "Claude Code", "wispen endpoint claude sync", false, ClaudeStatePath,
          claudesession::CollectOnce),
      CollectorRunner<codexsession::CollectOptions, codexsession::Summary>(
          "Codex CLI", "wispen endpoint codex sync", false, CodexStatePath,
          codexsession::CollectOnce),
      CollectorRunner<clinesession::CollectOptions, clinesession::Summary>(
          "Cline", "wispen endpoint cline sync", false, ClineStatePath, clinesession::CollectOnce),
      WithStatePaths(CollectorRunner<hermessession::CollectOptions, hermessession::Summary>(
                         "Hermes Agent", "wispen endpoint hermes sync", true, HermesStatePath,
                         hermessession::CollectOnce, HermesLegacyState),
                     HermesStatePaths),
      CollectorRunner<copilotsession::CollectOptions, copilotsession::Summary>(
          "GitHub Copilot CLI", "wispen endpoint copilot sync", false, CopilotStatePath,
          copilotsession::CollectOnce),
      CollectorRunner<devinsession::CollectOptions, devinsession::Summary>(
          "Devin CLI", "wispen endpoint devin sync", true, DevinStatePath,
          devinsession::CollectOnce, DevinLiveCoverage),
      CollectorRunner<warpsession::CollectOptions, warpsession::Summary>(
          "Warp", "wispen endpoint warp sync", false, WarpStatePath, warpsession::CollectOnce),
      CollectorRunner<antigravitysession::CollectOptions, antigravitysession::SummaryResult>(
          "Antigravity CLI", "wispen endpoint antigravity sync", true, AntigravityStatePath,
          antigravitysession::CollectOnce, AntigravityLiveCoverage),
      CollectorRunner<dshsession::CollectOptions, dshsession::Summary>(
          "DeepSeek Harness", "wispen endpoint dsh sync", false, DshStatePath,
          dshsession::CollectOnce, nullptr, DshEvents),
      CollectorRunner<harness2session::CollectOptions, harness2session::Summary>(
          "Harness²", "wispen endpoint harness2 sync", false, Harness2StatePath,
          harness2session::CollectOnce, Harness2ExtraRoots),
      CollectorRunner<openclawsession::CollectOptions, openclawsession::Summary>(
          "OpenClaw Gateway", "wispen endpoint integrations openclaw sessions sync", false,
          OpenClawStatePath, openclawsession::CollectOnce),
      CollectorRunner<pisession::CollectOptions, pisession::Summary>(
          "Pi", "wispen endpoint pi sync", false, PiStatePath, pisession::CollectOnce),
      CollectorRunner<factorysession::CollectOptions, factorysession::Summary>(
          "Factory Droid", "wispen endpoint factory sync", false, FactoryStatePath,
          factorysession::CollectOnce),
      CollectorRunner<primesession::CollectOptions, primesession::Summary>(
          "Prime Agent", "wispen endpoint prime sync", false, PrimeStatePath,
          primesession::CollectOnce),
      CollectorRunner<fxsession::CollectOptions, fxsession::Summary>(
          "fx", "wispen endpoint fx sync", false, FxStatePath, fxsession::CollectOnce),
      CollectorRunner<cursorsession::CollectOptions, cursorsession::Summary>(
          "Cursor", "wispen endpoint cursor sync", true, CursorStatePath,
          cursorsession::CollectOnce),
      CollectorRunner<opencodesession::CollectOptions, opencodesession::Summary>(
          "OpenCode", "wispen endpoint opencode sync", true, OpenCodeStatePath,
          opencodesession::CollectOnce),
      CollectorRunner<opencodesession::CollectOptions, opencodesession::Summary>(
          "Kilo Code", "wispen endpoint kilo sync", true, KiloStatePath,
          opencodesession::CollectOnce, KiloHarness),
      CollectorRunner<zedsession::CollectOptions, zedsession::SummaryResult>(
          "Zed Agent", "wispen endpoint zed sync", true, ZedStatePath, zedsession::CollectOnce),
      CollectorRunner<groksession::CollectOptions, groksession::SummaryResult>(
          "Grok Build", "wispen endpoint grok sync", true, GrokStatePath,
          groksession::CollectOnce),
  };
}

}  // namespace wispen::sessionsweep
