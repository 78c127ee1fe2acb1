// Discovery of the runtimes whose own session stores are collected:
// DeepSeek Harness, Grok Build, fx, Warp and Zed. Their status says how much
// of what the runtime stored here has reached the runtime log, comparing the
// store's listing with the collector's cursor file. Cursor files are loaded
// without their locks (a sync running now may be seen half-way) and never
// written; databases are opened read-only by the collectors' own stores.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "runtimes/dsh/install/dsh.h"
#include "runtimes/dsh/store/collect.h"
#include "runtimes/dsh/store/store.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/harness_detail.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/grok/install/grok.h"
#include "runtimes/fx/store/state.h"
#include "runtimes/fx/store/store.h"
#include "runtimes/grok/store/store.h"
#include "runtimes/warp/store/collect.h"
#include "runtimes/warp/store/store.h"
#include "runtimes/zed/store/collect.h"
#include "runtimes/zed/store/store.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

namespace fs = std::filesystem;
using detail::Join;
using detail::Set;
using detail::Start;

StatusMessage Verdict(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

// Collected and total sessions, and why the counts may be short.
struct Progress {
  int64_t collected = 0;
  int64_t total = 0;
  std::optional<Error> error;
};

// The words of one hook-and-log runtime's messages.
struct HookLogTexts {
  std::string_view product;  // "DeepSeek Harness"
  std::string_view kind;     // "native" or "committed" sessions
  std::string_view command;  // the runtime's word in commands: "dsh"
};

// The rule shared by the runtimes that take hooks and whose sessions are
// also collected; the cases are tried in order.
StatusMessage hookLogStatus(bool installed, const Progress& p, const HookLogTexts& t) {
  const int64_t c = p.collected, n = p.total;
  if (installed) {
    std::string message = fmt::format("Wispen {} hooks are configured", t.product);
    // With hooks in place a progress error is not worth a warning.
    if (!p.error && c < n) {
      message += fmt::format(
          "; {} of {} {} session(s) not backfilled, run `wispen endpoint {} sync` to collect them",
          n - c, n, t.kind, t.command);
    }
    return Verdict(kEnabled, std::move(message));
  }
  if (p.error) {
    return Verdict(kMisconfigured,
                   fmt::format("{} hooks are not installed and the session collector state could "
                               "not be read: {}",
                               t.product, p.error->Message()));
  }
  if (n == 0) {
    return Verdict(kDisabled,
                   fmt::format("{} endpoint hooks are not installed; run `wispen endpoint hooks "
                               "install --harness {}`",
                               t.product, t.command));
  }
  if (c > 0 && c < n) {
    return Verdict(kEnabled,
                   fmt::format("{} session telemetry collected for {} of {} session(s); run "
                               "`wispen endpoint {} sync` to catch up",
                               t.product, c, n, t.command));
  }
  if (c >= n) {
    return Verdict(kEnabled, fmt::format("{} session telemetry collected for all {} session(s)",
                                         t.product, n));
  }
  return Verdict(
      kDisabled,
      fmt::format("{} endpoint hooks are not installed and none of {} {} session(s) have "
                  "been collected; run `wispen endpoint hooks install --harness {}`",
                  t.product, n, t.kind, t.command));
}

// The closing words of the rules that count sessions of a store.
struct CountTexts {
  std::string_view noun;            // "fx session", "Zed thread", "Warp"
  std::string_view unit;            // "session(s)", "thread(s)", "conversation(s)"
  std::string_view command;         // "fx", "zed", "warp"
  std::string_view collected_what;  // "fx session telemetry"
};

StatusMessage countStatus(int64_t c, int64_t n, const CountTexts& t) {
  if (c > 0 && c < n) {
    return Verdict(kEnabled,
                   fmt::format("{} collected for {} of {} {}; run `wispen endpoint {} sync` "
                               "to catch up",
                               t.collected_what, c, n, t.unit, t.command));
  }
  if (c >= n) {
    return Verdict(kEnabled,
                   fmt::format("{} collected for all {} {}", t.collected_what, n, t.unit));
  }
  return Verdict(kDisabled, fmt::format("{} {} present and none collected; run `wispen endpoint {} "
                                        "sync`",
                                        n, t.noun, t.command));
}

Progress dshSessionProgress(const std::string& sessions_dir) {
  Progress p;
  if (!dirExists(sessions_dir)) return p;
  auto store = dshsession::NewStore(fs::path(sessions_dir).parent_path().string());
  if (!store) {
    p.error = store.error();
    return p;
  }
  auto refs = store->List();
  if (!refs) {
    p.error = refs.error();
    return p;
  }
  p.total = static_cast<int64_t>(refs->size());
  if (p.total == 0) return p;
  auto state = dshsession::LoadState(dshsession::DefaultStatePath());
  if (!state) {
    p.error = state.error();
    return p;
  }
  for (const dshsession::SessionRef& ref : *refs) {
    if (!state->sources) break;
    auto it = state->sources->find(ref.Path);
    if (it == state->sources->end()) continue;
    const dshsession::Cursor& c = it->second;
    // A log that grew, or whose last line or frame was still being written,
    // has more to collect whatever the cursor's time says.
    if (c.mod_time_ms >= ref.ModTimeUnixMS && c.size_bytes == ref.SizeBytes && c.events > 0 &&
        !c.partial_tail && !c.partial_frame) {
      ++p.collected;
    }
  }
  return p;
}

StatusMessage dshCollectionStatus(bool installed, const std::string& sessions_dir) {
  return hookLogStatus(installed, dshSessionProgress(sessions_dir),
                       {"DeepSeek Harness", "native", "dsh"});
}

StatusMessage grokCollectionStatus(bool installed, const std::string& sessions_dir,
                                   const std::string& agent_host_dir) {
  groksession::ProgressResult r =
      groksession::Progress(sessions_dir, agent_host_dir, groksession::DefaultStatePath());
  return hookLogStatus(installed, {r.collected, r.total, r.error},
                       {"Grok Build", "committed", "grok"});
}

StatusMessage fxCollectionStatus(const std::string& sessions_dir) {
  const fxsession::Store store{sessions_dir};
  const StatusMessage none = Verdict(kMissing, "fx has written no sessions on this machine");
  if (!store.Exists()) return none;
  auto refs = store.List();
  if (!refs) return Verdict(kMissing, "fx sessions could not be read: " + refs.error().Message());
  if (refs->empty()) return none;
  auto state = fxsession::LoadState(fxsession::DefaultStatePath());
  if (!state) {
    return Verdict(kMisconfigured,
                   "fx collector state could not be read: " + state.error().Message());
  }
  int64_t collected = 0;
  for (const fxsession::SessionRef& ref : *refs) {
    if (!state->sessions || !ref.Manifest) continue;
    auto it = state->sessions->find(ref.ID);
    if (it == state->sessions->end()) continue;
    const fxsession::Cursor& c = it->second;
    // A log rotated to a new generation counts again from its start.
    if (c.last_seq != 0 && c.generation == ref.Manifest->LogGeneration &&
        c.last_seq >= ref.Manifest->LastEventSeq) {
      ++collected;
    }
  }
  return countStatus(collected, static_cast<int64_t>(refs->size()),
                     {"fx session(s)", "session(s)", "fx", "fx session telemetry"});
}

StatusMessage zedCollectionStatus(const zedsession::Store& store) {
  const StatusMessage none = Verdict(kMissing, "Zed has written no agent threads on this machine");
  if (!store.Exists()) return none;
  auto refs = store.List();
  if (!refs)
    return Verdict(kMissing, "Zed thread store could not be read: " + refs.error().Message());
  if (refs->empty()) return none;
  auto state = zedsession::LoadState(zedsession::DefaultStatePath());
  if (!state) {
    return Verdict(kMisconfigured,
                   "Zed collector state could not be read: " + state.error().Message());
  }
  int64_t collected = 0;
  for (const zedsession::SessionRef& ref : *refs) {
    if (!state->sessions) break;
    auto it = state->sessions->find(ref.ID);
    if (it == state->sessions->end()) continue;
    if (it->second.started && it->second.updated_at_ms >= ref.ModTimeUnixMS) ++collected;
  }
  return countStatus(collected, static_cast<int64_t>(refs->size()),
                     {"Zed thread(s)", "thread(s)", "zed", "Zed thread telemetry"});
}

StatusMessage warpCollectionStatus(const std::vector<std::string>& db_paths,
                                   const std::string& state_path) {
  if (db_paths.empty()) {
    return Verdict(kMissing, "Warp has no agent conversation database on this machine");
  }
  warpsession::Listed listed = warpsession::List(warpsession::NewStores(db_paths));
  // A database that failed while others listed leaves the rest to count.
  if (listed.error && listed.refs.empty()) {
    return Verdict(kMissing, "Warp conversations could not be read: " + listed.error->Message());
  }
  auto state = warpsession::LoadState(state_path);
  if (!state) {
    return Verdict(kMisconfigured,
                   "Warp collector state could not be read: " + state.error().Message());
  }
  int64_t total = 0, collected = 0;
  for (const warpsession::SessionRef& ref : listed.refs) {
    // Conversations Warp handed to another runtime, and remote children,
    // are that runtime's to report.
    if (!ref.DelegatedHarness().empty() || ref.Data.IsRemoteChild) continue;
    ++total;
    if (!state->sessions) continue;
    auto it = state->sessions->find(ref.ID);
    if (it == state->sessions->end()) continue;
    const warpsession::Cursor& c = it->second;
    if (!c.emitted.empty() && !c.pending && ref.ModTimeUnixMS > 0 &&
        c.updated_at_ms >= ref.ModTimeUnixMS) {
      ++collected;
    }
  }
  if (total == 0) return Verdict(kMissing, "Warp has no agent conversations on this machine");
  return countStatus(collected, total,
                     {"Warp conversation(s)", "conversation(s)", "warp", "Warp telemetry"});
}

// Restores a replaceable operation when the scope ends.
template <class F>
class Swap {
 public:
  Swap(F& slot, F value) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(value); }
  ~Swap() { slot_ = std::move(saved_); }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;

 private:
  F& slot_;
  F saved_;
};

}  // namespace

Harness DiscoverDsh() {
  Harness h = Start("deepseek_harness");
  detectExecutable(h, {"dsh"});
  auto store = dshsession::NewStore("");
  if (!store) {
    Set(h, kMissing, "DeepSeek Harness home could not be resolved: " + store.error().Message());
    return h;
  }
  if (!h.Detected) h.Detected = dirExists(store->DSHHome);
  // The hook status probes dsh's version; the one executable detection
  // already took stands in, so dsh is not run a second time.
  const std::string version = h.Version;
  Swap<std::function<hooks::DshInstallation()>> probe{
      hooks::probeDshInstallation,
      [version] { return hooks::probeDshInstallationWithVersion(version); }};
  hooks::DshStatus s = hooks::DshHookStatus(hooks::Level(hooks::kLevelUser), "", false);
  h.ConfigPath = s.Installed ? s.HooksPath : store->SessionsDir;
  Set(h, dshCollectionStatus(s.Installed, store->SessionsDir));
  if (s.Installed && !s.Active && s.Bridge) {
    Set(h, kMisconfigured,
        "Wispen DeepSeek Harness hooks are configured but dsh cannot load them: " +
            s.Bridge->Summary() +
            "; `wispen endpoint doctor` says how to fix it, and `wispen endpoint dsh sync` "
            "collects sessions meanwhile");
  }
  return h;
}

Harness DiscoverGrok() {
  Harness h = Start("grok");
  detectExecutable(h, {"grok"});
  const std::string home = homeDir();
  if (sys::TrimSpace(home).empty()) {
    Set(h, kMissing, "Grok Build directory could not be resolved: no home directory");
    return h;
  }
  const std::string grok = Join(home, ".grok");
  const std::string sessions = Join(grok, "sessions");
  const std::string agent_host = Join(grok, "agent-host");
  if (!h.Detected) h.Detected = dirExists(grok);
  hooks::GrokStatus s = hooks::GrokHookStatus(hooks::Level(hooks::kLevelUser), "", false);
  if (s.installed) {
    h.ConfigPath = s.path;
  } else {
    h.ConfigPath = dirExists(sessions) || !dirExists(agent_host) ? sessions : agent_host;
  }
  Set(h, grokCollectionStatus(s.installed, sessions, agent_host));
  return h;
}

Harness DiscoverFx() {
  Harness h = Start("vercel_fx");
  detectExecutable(h, {"fx"});
  const std::string home = homeDir();
  if (sys::TrimSpace(home).empty()) {
    Set(h, kMissing, "fx session directory could not be resolved: no home directory");
    return h;
  }
  h.ConfigPath = Join(home, ".fx/sessions");
  if (!h.Detected) h.Detected = dirExists(Join(home, ".fx"));
  Set(h, fxCollectionStatus(h.ConfigPath));
  return h;
}

Harness DiscoverZed() {
  Harness h = Start("zed_agent");
  detectExecutable(h, {"zed"});
  const zedsession::Store store = zedsession::NewStore("");
  h.ConfigPath = store.DBPath;
  if (!h.Detected) h.Detected = dirExists(store.DataDir);
  Set(h, zedCollectionStatus(store));
  return h;
}

Harness DiscoverWarp() {
  Harness h = Start("warp");
  detectExecutable(h, {"warp-terminal"});
  const std::vector<std::string> databases = warpsession::DefaultDBPaths();
  if (!databases.empty()) {
    h.Detected = true;
    h.ConfigPath = databases.front();
  }
  Set(h, warpCollectionStatus(databases, warpsession::DefaultStatePath()));
  return h;
}

}  // namespace wispen::endpoint::harness
