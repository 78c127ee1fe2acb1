#include "runtimes/dsh/doctor/dsh_doctor.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/core.h>

#include "runtimes/dsh/store/collect.h"
#include "runtimes/dsh/store/store.h"
#include "internal/runtimelog/logscan/logscan.h"

namespace wispen::endpoint::doctor {

namespace {

namespace hk = endpoint::hooks;
namespace ls = runtimelog::logscan;
using endpoint::diagnostics::Check;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kTarget = "deepseek_harness";

std::string utcSeconds(TimePoint t) { return ls::FormatSeconds(ls::Time::FromTimePoint(t)); }

Check unreadable(Check c, std::string_view evidence, const std::string& what, const std::string& err,
                 const std::string& subject) {
  c.Status = "warn";
  c.Severity = "low";
  c.Evidence = std::string(evidence);
  c.Message = "could not verify DeepSeek Harness hook capture: " + what + " could not be read: " + err;
  c.Action = "check that this user can read " + subject + ", then run wispen endpoint doctor again";
  return c;
}

}  // namespace

std::string dshBridgeAction(const std::string& profile, const hk::DshBridgeReport& report) {
  const std::string command = report.InstallCommand(profile);
  std::string head = !command.empty()
                         ? "run `" + command + "`"
                         : std::string("install @deepseek-ai/dsh-hooks-claude-code and "
                                       "@deepseek-ai/dsh-hook-protocol at exactly the dsh version "
                                       "into the profile");
  return head +
         " (Wispen does not install packages), then restart dsh; until then `wispen endpoint dsh "
         "sync` collects sessions from DeepSeek's session store";
}

Check dshHookBridgeCheckFor(bool path_mounted, const hk::DshBridgeReport& report) {
  Check c{"dsh_hook_bridge", std::string(kTarget), "ok", "info",
          "DeepSeek Harness " + report.Summary(), "dsh_hook_bridge_loads", ""};
  std::vector<std::string> failing;
  if (!(report.Install && report.Install->Loads())) {
    for (const hk::DshBridgeRoute& r : report.Profiles) {
      if (!r.Loads()) failing.push_back(r.Name);
    }
  }
  if (!report.Ready) {
    c.Status = "warn";
    c.Severity = "medium";
    c.Evidence = "dsh_hook_bridge_unavailable";
    c.Message = "DeepSeek Harness hooks are installed but dsh cannot load them: " +
                report.Summary() +
                ". dsh skips the mount with a warning at boot, so no hook event is recorded";
    c.Action = dshBridgeAction("", report);
  } else if (report.DshVersion.empty()) {
    c.Status = "warn";
    c.Severity = "low";
    c.Evidence = "dsh_version_unknown";
    c.Message =
        "the DeepSeek Harness hook bridge resolves, but the running dsh version could not be "
        "determined (" +
        report.DshVersionError + "), so Wispen cannot confirm the bridge matches it";
    c.Action = "make sure `dsh` is on PATH for this user, then run wispen endpoint doctor again";
  } else if (!path_mounted && !failing.empty()) {
    c.Status = "warn";
    c.Severity = "low";
    c.Evidence = "dsh_hook_bridge_partial";
    c.Message = fmt::format("DeepSeek Harness {}; sessions in those profiles record no hook events",
                            report.Summary());
    c.Action = dshBridgeAction(failing.front(), report);
  }
  return c;
}

Check dshHookCaptureCheckAt(const std::string& log_path, const std::string& hooks_file,
                            const std::string& dsh_home) {
  Check c{"dsh_hook_capture", std::string(kTarget), "ok", "info", "", "", ""};
  struct stat st{};
  if (::stat(hooks_file.c_str(), &st) != 0) {
    const std::string err = fmt::format("stat {}: {}", hooks_file, std::strerror(errno));
    return unreadable(c, "dsh_hooks_unreadable", "the hooks file " + hooks_file, err,
                      "the hooks file " + hooks_file);
  }
  const TimePoint installed = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                              std::chrono::duration_cast<TimePoint::duration>(
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto store = dshsession::NewStore(dsh_home);
  if (!store) {
    return unreadable(c, "dsh_sessions_unreadable", "the DeepSeek Harness session store",
                      store.error().Message(), "the DeepSeek Harness session store");
  }
  auto refs = store->List();
  if (!refs) {
    return unreadable(c, "dsh_sessions_unreadable",
                      "the DeepSeek Harness session store " + store->SessionsDir,
                      refs.error().Message(), "the DeepSeek Harness session store");
  }
  std::optional<TimePoint> last_hook;
  for (int part = 0; part <= 5; ++part) {
    const std::string path = part == 0 ? log_path : fmt::format("{}.{}", log_path, part);
    ls::LastEvent e = ls::LastHarnessEventByCollectionMethod(path, kTarget, "hook");
    if (e.Found) {
      last_hook = e.At.ToTimePoint();
      break;
    }
  }
  std::optional<TimePoint> oldest;
  if (ls::LastEvent f = ls::FirstEventTime(log_path + ".5"); f.Found && !f.At.IsZero()) {
    oldest = f.At.ToTimePoint();
  }
  const bool hook_after_install = last_hook && *last_hook > installed;
  const TimePoint cutoff = hook_after_install ? *last_hook + std::chrono::minutes(5) : installed;
  int64_t ran = 0, staged = 0, without = 0;
  std::optional<TimePoint> newest;
  for (const dshsession::SessionRef& ref : *refs) {
    const TimePoint s = TimePoint(std::chrono::milliseconds(ref.ModTimeUnixMS));
    if (s < installed) continue;
    const int64_t pending = dshsession::SpoolPendingBytes(ref);
    if (pending < 1 && oldest && s < *oldest) continue;
    ++ran;
    if (pending > 0) {
      ++staged;
    } else if (s > cutoff) {
      ++without;
      if (!newest || s > *newest) newest = s;
    }
  }
  if (ran == 0) {
    c.Evidence = "dsh_no_sessions_since_install";
    c.Message = "no DeepSeek Harness session has run since the hooks were installed";
  } else if (without > 0) {
    const std::string since =
        hook_after_install ? "since " + utcSeconds(*last_hook) : "since the hooks were installed";
    c.Status = "warn";
    c.Severity = "medium";
    c.Evidence = "dsh_sessions_without_hook_events";
    c.Message = fmt::format(
        "{} DeepSeek Harness session(s) ran without a live hook event (newest {}; no hook event "
        "{}). The usual cause is dsh's sandbox: it runs hooks confined to the session workspace "
        "unless the sandbox mode is danger-full-access, so wispen-hooks cannot write {} and "
        "records nothing while still exiting 0",
        without, utcSeconds(*newest), since, log_path);
    c.Action =
        "run `wispen endpoint dsh sync` to backfill those sessions from DeepSeek's session store; "
        "for live hook capture, run dsh in danger-full-access mode, or restart dsh if it was "
        "already running when the hooks were installed";
  } else if (staged > 0) {
    c.Status = "warn";
    c.Severity = "low";
    c.Evidence = "dsh_spool_pending_drain";
    c.Message = fmt::format(
        "{} DeepSeek Harness session(s) have hook events staged in their workspace spool; capture "
        "is working, but the events are not in {} yet",
        staged, log_path);
    c.Action = "run `wispen endpoint dsh sync` to drain the staged events into the runtime log";
  } else {
    c.Evidence = "dsh_hook_events_observed";
    c.Message = "live DeepSeek Harness hook events are being recorded";
  }
  return c;
}

std::optional<Check> defaultDshHookBridgeCheck() {
  hk::DshStatus status = hk::DshHookStatus("user", "", false);
  if (!status.Installed || !status.Bridge) return std::nullopt;
  return dshHookBridgeCheckFor(status.PathMounted, *status.Bridge);
}

std::optional<Check> defaultDshHookCaptureCheck(const std::string& log_path) {
  hk::DshStatus status = hk::DshHookStatus("user", "", false);
  if (!status.Installed || status.HooksPath.empty()) return std::nullopt;
  auto store = dshsession::NewStore("");
  if (!store) return std::nullopt;
  return dshHookCaptureCheckAt(log_path, status.HooksPath, store->DSHHome);
}

std::function<std::pair<Check, bool>()> dshHookBridgeCheck = [] {
  std::optional<Check> c = defaultDshHookBridgeCheck();
  return std::pair<Check, bool>(c.value_or(Check{}), c.has_value());
};
std::function<std::pair<Check, bool>(const std::string&)> dshHookCaptureCheck =
    [](const std::string& log) {
      std::optional<Check> c = defaultDshHookCaptureCheck(log);
      return std::pair<Check, bool>(c.value_or(Check{}), c.has_value());
    };

namespace {

DoctorFinding DshFinding(Check c) {
  return DoctorFinding{.name = std::move(c.Name),
                       .status = std::move(c.Status),
                       .severity = std::move(c.Severity),
                       .message = std::move(c.Message),
                       .evidence = std::move(c.Evidence),
                       .action = std::move(c.Action)};
}

}  // namespace

std::vector<DoctorFinding> DshDetectedChecks(const std::string& log_path) {
  std::vector<DoctorFinding> out;
  auto [bridge, bridge_applies] = dshHookBridgeCheck();
  if (bridge_applies) out.push_back(DshFinding(bridge));
  if (!bridge_applies || bridge.Evidence != "dsh_hook_bridge_unavailable") {
    auto [capture, capture_applies] = dshHookCaptureCheck(log_path);
    if (capture_applies) out.push_back(DshFinding(std::move(capture)));
  }
  return out;
}

}  // namespace wispen::endpoint::doctor
