#include "cmd/endpoint/install/update.h"

#include <cerrno>
#include <charconv>
#include <random>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/sync/sessions.h"
#include "cmd/version/version_command.h"
#include "internal/runtimelog/config/auto_update.h"
#include "internal/runtimelog/config/config.h"
#include "internal/updatecheck/updatecheck.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

namespace config = runtimelog::config;
namespace su = selfupdate;

using detail::kElevationHint;
constexpr std::string_view kNotPublic =
    "This build of Wispen is not updated from Wispen's public releases.\n";

// The flags, read by the handlers.
struct UpdateFlags {
  bool check = storedBool("update.check");
  bool apply = storedBool("update.apply");
  bool allow_insecure_test = storedBool("update.allow-insecure-test");
  std::string install_prefix = storedString("update.install-prefix");
  bool scheduled = storedBool("update.scheduled");
  bool check_only = storedBool("update.check-only");
};
UpdateFlags Flags() { return UpdateFlags{}; }

Status setConfigAutoUpdateMode(const std::string& mode) {
  return config::SetAutoUpdateModeAt(config::SystemConfigPath(), mode);
}

Status requireRootForUpdater() {
  if (hasSystemPrivileges()) return {};
  return errors::Errorf("managing the background updater needs elevated privileges; {}",
                        kElevationHint);
}

Status requireSystemPackageForUpdater(const su::Install& in) {
  if (in.Kind == "system_pkg") return {};
  return errors::Errorf(
      "background update checks require the system package install (detected: {})", in.Kind);
}

std::filesystem::path endpointSystemLogPath() {
  if (Flags().scheduled || updateDetectInstall().Kind == "system_pkg")
    return su::SystemLogPath(config::SystemLogPath(), false);
  config::Config cfg = loadConfigForMode(true, "");
  return su::SystemLogPath(cfg.log_path, cfg.user_mode);
}

su::CheckEvent Event(const su::CheckResult& r, std::string action, std::string reason) {
  return su::CheckEvent{r, std::move(action), std::move(reason), endpointSystemLogPath().string(),
                        runningVersion()};
}

bool IsPermission(const Error& e) {
  const int n = errors::ErrnoOf(e);
  return errors::Is(e, sys::ErrPermission) || n == EACCES || n == EPERM || n == EROFS;
}

Status emitManualCheckEvent(cli::Command& c, const su::CheckEvent& ev) {
  auto st = su::EmitCheckEvent(ev);
  if (st) return {};
  if (IsPermission(st.error())) {
    c.ErrOrStderr().Print("warning: could not write update check event to system log: {}\n",
                          st.error().Message());
    return {};
  }
  return st.error();
}

Status applyUpdate(cli::Command& c, const context::Context& parent, const std::string& current) {
  const UpdateFlags f = Flags();
  if (!f.allow_insecure_test) {
    if (!hasSystemPrivileges())
      return errors::Errorf("applying an update needs elevated privileges; {}", kElevationHint);
    su::Install in = updateDetectInstall();
    if (in.Kind != "system_pkg")
      return errors::Errorf(
          "automatic apply is only supported for the system package install (detected: {})",
          in.Kind);
  } else if (f.install_prefix.empty()) {
    return errors::New("--allow-insecure-test requires --install-prefix");
  }
  const context::Context ctx = context::Context::WithTimeout(parent, std::chrono::seconds(900));
  su::Applier a = su::NewApplier(current);
  a.EventLogPath = endpointSystemLogPath().string();
  if (f.allow_insecure_test) {
    a.AllowInsecureTest = true;
    a.SkipGatekeeper = true;
    a.Prefix = f.install_prefix;
    a.StageDir = (std::filesystem::path(f.install_prefix) / "stage").string();
    a.EventLogPath = (std::filesystem::path(f.install_prefix) / "system.jsonl").string();
  }
  prepareApplier(a);
  auto [r, err] = a.Apply(ctx);
  cli::Writer& out = c.OutOrStdout();
  if (err) {
    if (r.RolledBack) out.Write("Update failed; rolled back to the previous version.\n");
    return *err;
  }
  if (r.Updated) {
    out.Print("Updated Wispen to {}.\n", r.ToVersion);
    if (!r.Verification.empty()) out.Print("Package verification: {}\n", r.Verification);
  } else {
    out.Print("No update applied: {}\n", r.Message);
  }
  return {};
}

void printHomebrew(cli::Writer& out) {
  out.Write("Installed via Homebrew. Update with:\n");
  out.Write("  brew update && brew upgrade wispen\n");
}

Status maybeReturnAfterUpdateReport(cli::Command& c, const su::CheckResult& r) {
  const UpdateFlags f = Flags();
  cli::Writer& out = c.OutOrStdout();
  const std::string& kind = r.Install.Kind;
  if (f.check && f.apply) {
    out.Write("--check was set; no package was downloaded or applied.\n");
    return {};
  }
  if (!f.apply) {
    if (kind == "other") {
      out.Write("Endpoint package checks apply only to the system package install.\n");
      printUpdateAdvice(out, kind, r.Install.Path, updatecheck::ReleasePageURL());
    } else if (kind == "homebrew") {
      printHomebrew(out);
    } else if (r.HasArtifact) {
      out.Write("Check-only mode: no package was downloaded or applied.\n");
    } else {
      out.Print("No signed endpoint package artifact is available for {}.\n", r.ArtifactArch);
    }
    return {};
  }
  if (f.allow_insecure_test) return {};
  if (kind == "other") {
    printUpdateAdvice(out, kind, r.Install.Path, updatecheck::ReleasePageURL());
    return errors::Errorf(
        "manual apply is supported only for the system package install (detected: {})", kind);
  }
  if (kind == "homebrew") {
    printHomebrew(out);
    return errors::New("manual apply is not supported for Homebrew installs");
  }
  if (!r.HasArtifact)
    return errors::Errorf("no signed endpoint package artifact is available for {}",
                          r.ArtifactArch);
  return {};
}

void sleepJitter(const context::Context& ctx) {
  int64_t n = 1800;
  if (auto v = sys::Getenv("WISPEN_UPDATE_JITTER_SECONDS")) {
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
    if (ec == std::errc() && ptr == v->data() + v->size() && !v->empty()) n = parsed;
  }
  if (n <= 0) return;
  updateJitterSleep(ctx, std::chrono::seconds(updateJitterDraw(static_cast<uint64_t>(n))));
}

Status runScheduledUpdate(cli::Command& c, const context::Context& ctx) {
  cli::Writer& out = c.OutOrStdout();
  su::Mode mode = su::ResolveMode(config::ConfiguredAutoUpdateMode());
  auto off = [&](const char* reason, std::string_view text) -> Status {
    su::CheckResult empty;
    empty.Mode = mode;
    (void)su::EmitCheckEvent(Event(empty, "update.unsupported", reason));
    out.Write(std::string(text) + "\n");
    return {};
  };
  if (mode == su::kModeOff) return off("mode_off", "Update checks are off; nothing to do.");
  sleepJitter(ctx);
  mode = su::ResolveMode(config::ConfiguredAutoUpdateMode());
  if (mode == su::kModeOff)
    return off("mode_off_after_jitter",
               "Update checks were disabled during jitter; nothing to do.");
  if (mode == su::kModeAuto) return applyUpdate(c, ctx, runningVersion());
  if (mode != su::kModeCheckOnly)
    return errors::Errorf("unsupported update mode {}", textquote::Quote(mode));
  const std::string current = runningVersion();
  auto [r, err] = su::CheckWithMode(current, config::ConfiguredAutoUpdateMode());
  if (err) {
    (void)su::EmitCheckEvent(Event(r, "update.check_failed", err->Message()));
    return errors::Wrap(*err, "update check failed");
  }
  auto [action, reason] = su::CheckOutcome(r);
  if (auto st = su::EmitCheckEvent(Event(r, action, reason)); !st)
    return errors::Wrap(st.error(), "write update check event");
  if (action == "update.available")
    out.Print("Update available: {} (current {}). check-only mode; not applying.\n",
              r.LatestVersion, r.CurrentVersion);
  return {};
}

Status runEndpointUpdate(cli::Command& c, const std::vector<std::string>&) {
  const context::Context ctx = context::Context::Background();
  if (Flags().scheduled) return runScheduledUpdate(c, ctx);
  cli::Writer& out = c.OutOrStdout();
  if (!updatecheck::publicRelease()) {
    out.Write(kNotPublic);
    return {};
  }
  const std::string current = runningVersion();
  auto [r, err] = su::CheckWithMode(current, config::ConfiguredAutoUpdateMode());
  if (err) {
    (void)emitManualCheckEvent(c, Event(r, "update.check_failed", err->Message()));
    return errors::Wrap(*err, "update check failed");
  }
  auto [action, reason] = su::CheckOutcome(r);
  if (auto st = emitManualCheckEvent(c, Event(r, action, reason)); !st)
    return errors::Wrap(st.error(), "write update check event");
  if (r.CurrentIsDev) {
    out.Write("wispen is a dev build; skipping update check.\n");
    return {};
  }
  if (r.UnsupportedCurrentVersion) {
    out.Print("wispen version {} cannot be compared to releases; skipping update check.\n",
              textquote::Quote(current));
    return {};
  }
  if (r.UpdateAvailable) {
    out.Print("Wispen {} is available (current: {}).\n", r.LatestVersion, r.CurrentVersion);
    if (r.BelowMinimumSupported)
      out.Write(
          "This build is below the minimum supported version; updating is strongly "
          "recommended.\n");
    if (auto st = maybeReturnAfterUpdateReport(c, r); !st) return st;
    if (Flags().apply && !Flags().check) return applyUpdate(c, ctx, current);
    return {};
  }
  out.Print("wispen {} is up to date.\n", r.CurrentVersion);
  return {};
}

Status runUpdateEnable(cli::Command& c, const std::vector<std::string>&) {
  if (!updatecheck::publicRelease()) {
    c.OutOrStdout().Write(kNotPublic);
    return {};
  }
  if (auto st = requireRootForUpdater(); !st) return st;
  if (auto st = requireSystemPackageForUpdater(updateDetectInstall()); !st) return st;
  const std::string mode(Flags().check_only ? su::kModeCheckOnly : su::kModeAuto);
  if (auto st = setConfigAutoUpdateMode(mode); !st)
    return errors::Wrap(st.error(), "write auto-update config");
  endpoint::service::UpdaterManager m = updaterManager();
  if (auto w = m.WriteUnit(su::SystemWispenPath().string()); !w)
    return errors::Wrap(w.error(), "write updater plist");
  if (auto st = m.Load(); !st) return errors::Wrap(st.error(), "load updater job");
  c.OutOrStdout().Print("Endpoint updater enabled (mode: {}).\n", mode);
  return {};
}

Status runUpdateDisable(cli::Command& c, const std::vector<std::string>&) {
  if (auto st = requireRootForUpdater(); !st) return st;
  if (auto st = setConfigAutoUpdateMode(std::string(su::kModeOff)); !st)
    return errors::Wrap(st.error(), "write auto-update config");
  endpoint::service::UpdaterManager m = updaterManager();
  if (auto st = m.Unload(); !st) return errors::Wrap(st.error(), "unload updater job");
  m.RemoveUnits();
  c.OutOrStdout().Write("Update checks disabled; background updater removed.\n");
  return {};
}

Status runUpdateStatus(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  const su::Mode mode = su::ResolveMode(config::ConfiguredAutoUpdateMode());
  const su::Install in = su::DetectInstall();
  endpoint::service::Status st = updaterManager().Status();
  out.Print("Update mode:      {}\n", mode);
  out.Print("Install kind:     {}\n", in.Kind);
  out.Print("Updater daemon:   loaded={} running={}\n", st.Loaded, st.Running);
  if (!st.Message.empty()) out.Print("  {}\n", st.Message);
  return {};
}

Status runUpdateInstallDaemon(cli::Command& c, const std::vector<std::string>&) {
  if (auto st = requireRootForUpdater(); !st) return st;
  if (auto st = requireSystemPackageForUpdater(updateDetectInstall()); !st) return st;
  const su::Mode mode = su::ResolveMode(config::ConfiguredAutoUpdateMode());
  endpoint::service::UpdaterManager m = updaterManager();
  if (mode == su::kModeOff) {
    (void)m.Unload();
    m.RemoveUnits();
    c.OutOrStdout().Write("Auto-update is off; updater daemon not installed.\n");
    return {};
  }
  if (auto w = m.WriteUnit(su::SystemWispenPath().string()); !w)
    return errors::Wrap(w.error(), "write updater plist");
  if (auto st = m.Load(); !st) return errors::Wrap(st.error(), "load updater job");
  c.OutOrStdout().Print("Background updater installed (mode: {}).\n", mode);
  return {};
}

std::unique_ptr<cli::Command> Leaf(std::string use, std::string short_help, cli::RunFunc run,
                                   bool hidden = false) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  c->hidden = hidden;
  c->run = std::move(run);
  return c;
}

}  // namespace

uint64_t defaultJitterDraw(uint64_t n) {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist(0, n - 1);
  return dist(rd);
}

std::unique_ptr<cli::Command> newEndpointUpdateCommand() {
  auto update = Leaf("update", "Check for Wispen endpoint agent updates", runEndpointUpdate);
  update->long_help =
      "Check for a newer signed and notarized Wispen endpoint package without\n"
      "downloading or applying it by default. Use --apply explicitly to download,\n"
      "verify, install, health-check, and roll back if needed.";
  addStoredBool(*update, "update.check", "check", false,
                "Only report whether an update is available; do not apply");
  addStoredBool(*update, "update.apply", "apply", false,
                "Download, verify, and apply an available endpoint package update");
  addStoredBool(*update, "update.allow-insecure-test", "allow-insecure-test", false,
                "Test only: apply into --install-prefix and skip package notarization checks")
      .hidden = true;
  addStoredString(*update, "update.install-prefix", "install-prefix", "",
                  "Test only: install root instead of /")
      .hidden = true;
  addStoredBool(*update, "update.scheduled", "scheduled", false,
                "Internal: run as the scheduled updater job")
      .hidden = true;
  auto enable = Leaf("enable", "Enable endpoint update monitoring", runUpdateEnable);
  addStoredBool(*enable, "update.check-only", "check-only", false,
                "Enable periodic checks without applying updates");
  update->AddCommand(std::move(enable));
  update->AddCommand(Leaf("disable", "Disable automatic updates and remove the background updater",
                          runUpdateDisable));
  update->AddCommand(
      Leaf("status", "Show auto-update mode and updater daemon status", runUpdateStatus));
  update->AddCommand(Leaf("install-daemon",
                          "Internal: reconcile the updater launchd job with configured mode",
                          runUpdateInstallDaemon, true));
  return update;
}

}  // namespace wispen::cmd
