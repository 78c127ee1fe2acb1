// `wispen-devkit update check`: one self-update check with the configured
// mode text, printed as one JSON line, and its event when asked.
#include <iostream>
#include <span>
#include <string>

#include "internal/selfupdate/selfupdate.h"
#include "lib/errors/errors.h"
#include "lib/json/writer.h"

namespace wispen::devkit {

Status RunUpdate(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: update check --version V [--executable PATH] [--mode TEXT] [--event-log PATH]";
  if (args.empty() || args[0] != "check") return errors::New(std::string(kUsage));
  std::string version, executable, mode, event_log;
  bool has_executable = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return errors::New(std::string(kUsage));
    if (a == "--version") {
      version = args[++i];
    } else if (a == "--executable") {
      executable = args[++i];
      has_executable = true;
    } else if (a == "--mode") {
      mode = args[++i];
    } else if (a == "--event-log") {
      event_log = args[++i];
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  if (has_executable) selfupdate::executablePath = [executable] { return executable; };
  auto [r, err] = selfupdate::CheckWithMode(version, mode);
  if (err) {
    if (!event_log.empty()) {
      (void)selfupdate::EmitCheckEvent(
          {r, "update.check_failed", err->Message(), event_log, version});
    }
    return *err;
  }
  if (!event_log.empty()) {
    if (auto st = selfupdate::EmitCheckEvent({r, "", "", event_log, version}); !st) return st;
  }
  auto [action, reason] = selfupdate::CheckOutcome(r);
  json::Writer w;
  w.BeginObject();
  w.Key("action");
  w.String(action);
  w.Key("reason");
  w.String(reason);
  w.Key("current_version");
  w.String(r.CurrentVersion);
  w.Key("latest_version");
  w.String(r.LatestVersion);
  w.Key("update_available");
  w.Bool(r.UpdateAvailable);
  w.Key("below_minimum_supported");
  w.Bool(r.BelowMinimumSupported);
  w.Key("install_kind");
  w.String(r.Install.Kind);
  w.Key("mode");
  w.String(r.Mode);
  w.Key("artifact_arch");
  w.String(r.ArtifactArch);
  w.Key("has_artifact");
  w.Bool(r.HasArtifact);
  w.EndObject();
  out << w.str() << "\n";
  return {};
}

}  // namespace wispen::devkit
