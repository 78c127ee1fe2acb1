// The runtime table of the all-runtime sweep: one row per runtime whose
// descriptor gives a sweep_order, in that order. Adding a runtime is giving
// it a sweep_order, its case in RunnerFor (a missing case does not compile)
// and its collector package in this folder's DEPS.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/livecoverage/livecoverage.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "runtimes/antigravity/store/collect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/store/collect.h"
#include "runtimes/cline/store/collect.h"
#include "runtimes/codex/store/collect.h"
#include "runtimes/copilot/store/collect.h"
#include "runtimes/cursor/store/collect.h"
#include "runtimes/devin/store/collect.h"
#include "runtimes/dsh/store/collect.h"
#include "runtimes/factory/store/collect.h"
#include "runtimes/fx/store/collect.h"
#include "runtimes/grok/store/collect.h"
#include "runtimes/harness2/store/collect.h"
#include "runtimes/hermes/store/collect.h"
#include "runtimes/hermes/store/homes.h"
#include "runtimes/openclaw/store/collect.h"
#include "runtimes/opencode/store/collect.h"
#include "runtimes/pi/store/collect.h"
#include "runtimes/prime/store/collect.h"
#include "runtimes/qwen/store/collect.h"
#include "runtimes/warp/store/collect.h"
#include "runtimes/zed/store/collect.h"

namespace wispen::sessionsweep {

namespace {

namespace catalog = runtimes::catalog;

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

// The cursor files the `endpoint factory|prime sync` commands resolve for an
// empty --state in the mode.
std::string FactoryStatePath(bool user_mode) {
  return factorysession::ResolveStatePath("", user_mode);
}

std::string PrimeStatePath(bool user_mode) { return primesession::ResolveStatePath("", user_mode); }

// The state file of a store whose sync command keeps a fixed file of its own
// per mode: `user()` in user mode, else `system()`.
std::function<std::string(bool)> UserOrSystemState(std::string (*user)(), std::string (*system)()) {
  return [user, system](bool user_mode) { return user_mode ? user() : system(); };
}

// A pass that leaves out what the runtime's own hooks already wrote to the
// sweep's log.
template <class Options>
std::function<void(Options&, const BackfillRun&)> LiveCoverageOf(catalog::Runtime r) {
  return [r](Options& o, const BackfillRun& run) {
    o.LiveCoverage = livecoverage::HookCoverageOf(run.LogPath, r);
  };
}

// `file` beside the system-mode runtime log (the configured one, else the
// default), as the sync commands resolve it; `fallback` when that log's
// folder is empty or ".".
std::string BesideSystemLog(std::string_view file, const std::string& fallback) {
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

// As `endpoint NAME sync` resolves an empty --state: the user default
// `fallback`, or in system mode the runtime's system_state_file beside the
// system runtime log.
std::string StateFileOf(catalog::Runtime r, bool user_mode, const std::string& fallback) {
  return user_mode ? fallback : BesideSystemLog(catalog::Describe(r).system_state_file, fallback);
}

// The state file of `r` as StateFileOf resolves it, `fallback()` the user
// default.
std::function<std::string(bool)> StateBesideLog(catalog::Runtime r, std::string (*fallback)()) {
  return [r, fallback](bool user_mode) { return StateFileOf(r, user_mode, fallback()); };
}

// The same for a runtime read by a store it shares with its flavours
// (OpenCode's, read for Kilo Code too), whose user default is named by the
// runtime's harness.
std::function<std::string(bool)> SharedStoreStateBesideLog(catalog::Runtime r) {
  return [r](bool user_mode) {
    return StateFileOf(r, user_mode,
                       opencodesession::DefaultStatePathFor(std::string(catalog::Harness(r))));
  };
}

// A flavour's pass over the store it shares writes its events under its own
// harness.
std::function<void(opencodesession::CollectOptions&, const BackfillRun&)> FlavourHarness(
    catalog::Runtime r) {
  return [r](opencodesession::CollectOptions& o, const BackfillRun&) {
    o.Harness = std::string(catalog::Harness(r));
  };
}

// The sweep's row of `r`, named by its descriptor; nullopt for a runtime
// without a session store the sweep reads.
std::optional<Runner> RunnerFor(catalog::Runtime r) {
  const catalog::Descriptor& d = catalog::Describe(r);
  const std::string name(d.label.empty() ? d.display_name : d.label);
  const std::string sync =
      fmt::format("wispen endpoint {} sync", d.sync_words.empty() ? d.sync_command : d.sync_words);
  using R = catalog::Runtime;
  switch (r) {
    case R::kClaudeCode:
      return CollectorRunner<claudesession::CollectOptions, claudesession::Summary>(
          name, sync, false,
          UserOrSystemState(claudesession::DefaultStatePath, claudesession::SystemStatePath),
          claudesession::CollectOnce);
    case R::kCodexCli:
      return CollectorRunner<codexsession::CollectOptions, codexsession::Summary>(
          name, sync, false,
          UserOrSystemState(codexsession::DefaultStatePath, codexsession::SystemStatePath),
          codexsession::CollectOnce);
    case R::kCline:
      return CollectorRunner<clinesession::CollectOptions, clinesession::Summary>(
          name, sync, false,
          UserOrSystemState(clinesession::DefaultStatePath, clinesession::SystemStatePath),
          clinesession::CollectOnce);
    case R::kHermes:
      return WithStatePaths(CollectorRunner<hermessession::CollectOptions, hermessession::Summary>(
                                name, sync, true, HermesStatePath, hermessession::CollectOnce,
                                HermesLegacyState),
                            HermesStatePaths);
    case R::kCopilotCli:
      return CollectorRunner<copilotsession::CollectOptions, copilotsession::Summary>(
          name, sync, false, StateBesideLog(r, copilotsession::DefaultStatePath),
          copilotsession::CollectOnce);
    case R::kDevinCli:
      return CollectorRunner<devinsession::CollectOptions, devinsession::Summary>(
          name, sync, true, StateBesideLog(r, devinsession::DefaultStatePath),
          devinsession::CollectOnce, LiveCoverageOf<devinsession::CollectOptions>(r));
    case R::kWarp:
      return CollectorRunner<warpsession::CollectOptions, warpsession::Summary>(
          name, sync, false, StateBesideLog(r, warpsession::DefaultStatePath),
          warpsession::CollectOnce);
    case R::kAntigravity:
      return CollectorRunner<antigravitysession::CollectOptions, antigravitysession::SummaryResult>(
          name, sync, true,
          UserOrSystemState(antigravitysession::DefaultStatePath,
                            antigravitysession::SystemStatePath),
          antigravitysession::CollectOnce, LiveCoverageOf<antigravitysession::CollectOptions>(r));
    case R::kDeepSeekHarness:
      return CollectorRunner<dshsession::CollectOptions, dshsession::Summary>(
          name, sync, false, StateBesideLog(r, dshsession::DefaultStatePath),
          dshsession::CollectOnce, nullptr, DshEvents);
    case R::kHarness2:
      return CollectorRunner<harness2session::CollectOptions, harness2session::Summary>(
          name, sync, false, Harness2StatePath, harness2session::CollectOnce, Harness2ExtraRoots);
    case R::kOpenClaw:
      return CollectorRunner<openclawsession::CollectOptions, openclawsession::Summary>(
          name, sync, false,
          UserOrSystemState(openclawsession::DefaultStatePath, openclawsession::SystemStatePath),
          openclawsession::CollectOnce);
    case R::kPi:
      return CollectorRunner<pisession::CollectOptions, pisession::Summary>(
          name, sync, false, StateBesideLog(r, pisession::DefaultStatePath),
          pisession::CollectOnce);
    case R::kFactory:
      return CollectorRunner<factorysession::CollectOptions, factorysession::Summary>(
          name, sync, false, FactoryStatePath, factorysession::CollectOnce);
    case R::kPrimeAgent:
      return CollectorRunner<primesession::CollectOptions, primesession::Summary>(
          name, sync, false, PrimeStatePath, primesession::CollectOnce);
    case R::kFx:
      return CollectorRunner<fxsession::CollectOptions, fxsession::Summary>(
          name, sync, false, StateBesideLog(r, fxsession::DefaultStatePath),
          fxsession::CollectOnce);
    case R::kCursor:
      return CollectorRunner<cursorsession::CollectOptions, cursorsession::Summary>(
          name, sync, true, StateBesideLog(r, cursorsession::DefaultStatePath),
          cursorsession::CollectOnce);
    case R::kOpenCode:
      return CollectorRunner<opencodesession::CollectOptions, opencodesession::Summary>(
          name, sync, true, SharedStoreStateBesideLog(r), opencodesession::CollectOnce);
    case R::kKiloCode:
      return CollectorRunner<opencodesession::CollectOptions, opencodesession::Summary>(
          name, sync, true, SharedStoreStateBesideLog(r), opencodesession::CollectOnce,
          FlavourHarness(r));
    case R::kZedAgent:
      return CollectorRunner<zedsession::CollectOptions, zedsession::SummaryResult>(
          name, sync, true,
          UserOrSystemState(zedsession::DefaultStatePath, zedsession::SystemStatePath),
          zedsession::CollectOnce);
    case R::kGrokBuild:
      return CollectorRunner<groksession::CollectOptions, groksession::SummaryResult>(
          name, sync, true,
          UserOrSystemState(groksession::DefaultStatePath, groksession::SystemStatePath),
          groksession::CollectOnce);
    case R::kQwenCode:
      return CollectorRunner<qwensession::CollectOptions, qwensession::Summary>(
          name, sync, false, StateBesideLog(r, qwensession::DefaultStatePath),
          qwensession::CollectOnce, LiveCoverageOf<qwensession::CollectOptions>(r));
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
    case R::kVSCode:
    case R::kDevinDesktop:
    case R::kClaudeCowork:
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

}  // namespace

std::vector<Runner> DefaultEndpointBackfillRunners() {
  std::vector<const catalog::Descriptor*> rows;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.sweep_order > 0) rows.push_back(&d);
  });
  std::sort(rows.begin(), rows.end(),
            [](const auto* a, const auto* b) { return a->sweep_order < b->sweep_order; });
  std::vector<Runner> out;
  for (const catalog::Descriptor* d : rows) {
    if (auto r = RunnerFor(d->runtime)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace wispen::sessionsweep
