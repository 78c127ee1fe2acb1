// `lenses data` and `lenses preview`: the data a lens receives, and a lens
// file served in the dashboard against a real session.
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <istream>

#include "cmd/cmd_detail.h"
#include "cmd/commands.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/dashboard/dashboard.h"
#include "cmd/endpoint/install/confirm.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/lenses/lenses.h"
#include "cmd/lenses/lenses_detail.h"
#include "cmd/version.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/lensstore/lensstore.h"
#include "internal/telemetry/telemetry.h"
#include "lib/http/listener.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd::lensescmd {

namespace {

namespace db = endpoint::dashboard;
namespace srv = endpoint::dashboard::server;
namespace fs = std::filesystem;
using morvellanobserve::LensManifestV1;

using detail::flagBool;
using detail::flagString;

// The id of the session whose last event is the newest.
Result<std::string> latestSession(const std::string& log_path) {
  db::EventQuery q;
  q.limit = 1;
  auto sessions = db::ReadSessions(log_path, q);
  if (!sessions) return sessions.error();
  if (sessions->sessions.empty()) {
    return errors::New("the runtime log has no sessions yet; pass --session or --trace");
  }
  return sessions->sessions.front().id;
}

Status runData(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = lensUserMode(c);
  const std::string log =
      endpoint::lifecycle::ResolveRuntimeLog(user_mode, flagString(c, "log-path")).EffectiveLogPath;
  const std::string session = flagString(c, "session"), trace = flagString(c, "trace");
  if (!session.empty() && !trace.empty()) return errors::New("pass --session or --trace, not both");
  Result<std::pair<morvellanobserve::LensDataV1, bool>> built = errors::New("unset");
  if (!trace.empty()) {
    built = db::BuildLensData(log, trace, user_mode, "");
  } else {
    std::string id = session;
    if (id.empty()) {
      auto latest = latestSession(log);
      if (!latest) return latest.error();
      id = *latest;
    }
    built = db::BuildSessionLensData(log, id, user_mode, "");
  }
  if (!built) return built.error();
  if (!built->second) return errors::New("no such session or trace in the runtime log");
  std::string text = db::EncodeLensData(built->first, true);
  if (!text.ends_with('\n')) text += '\n';
  c.OutOrStdout().Write(text);
  return {};
}

Status runPreview(cli::Command& c, const std::vector<std::string>& args) {
  const std::string typed = args[0];
  std::error_code ec;
  fs::path abs = fs::absolute(typed, ec);
  if (ec) return errors::New(fmt::format("{}: {}", typed, ec.message()));
  std::string bytes;
  if (Status st = readLensFile(abs, bytes); !st) return st;
  cli::Writer& out = c.OutOrStdout();
  bool failed = false;
  for (const auto& f : lensstore::Lint(bytes)) {
    out.Write(fmt::format("{}:{}: {}: {}\n", typed, f.Line, f.Severity, f.Message));
    if (f.Severity == "error") failed = true;
  }
  if (failed) return errors::New("fix the lint errors before previewing");
  auto manifest = morvellanobserve::ParseLensManifest(bytes);
  if (!manifest) return manifest.error();
  auto ids = db::BuiltinLensIDs();
  if (!ids) return ids.error();
  if (ids->contains(manifest->id)) {
    return errors::Errorf("{:?} is a built-in lens id; give this lens another id", manifest->id);
  }
  const std::string addr = flagString(c, "addr");
  if (Status st = srv::ValidateLoopbackAddr(addr); !st) return st;
  if (Status st = refuseDisabledDashboard(); !st) return st;
  auto token = srv::NewToken();
  if (!token) return errors::Wrap(token.error(), "create the dashboard launch secret");

  const bool user_mode = lensUserMode(c);
  const std::string log_flag = flagString(c, "log-path");
  const std::string log =
      endpoint::lifecycle::ResolveRuntimeLog(user_mode, log_flag).EffectiveLogPath;
  std::string session = flagString(c, "session");
  if (session.empty()) {
    if (auto latest = latestSession(log)) session = *latest;
  }
  std::string page = "/";
  if (!session.empty()) {
    page = "/session.html?" + http::EncodeQueryString({{"id", session}, {"lens", manifest->id}});
  }

  UseDashboardInventoryScan();
  db::LensProgramVersion = kBuildVersion;
  srv::Options options;
  options.Addr = addr;
  options.LogPath = log_flag;
  options.UserMode = user_mode;
  options.LensFiles = {abs.string()};
  options.Token = *token;
  const bool open = flagBool(c, "open");
  const LensManifestV1 m = *manifest;
  options.Ready = [&out, m, abs, page, session, open,
                   token = *token](const std::string& bound) -> Status {
    const std::string url = srv::LaunchURL(bound, token, page);
    out.Write(fmt::format("Previewing {} ({}) from {}\n", m.title, m.id, abs.string()));
    if (session.empty()) {
      out.Write(
          "No sessions in the runtime log yet; open a session in the dashboard and add the lens "
          "from its + "
          "menu.\n");
    }
    out.Write(fmt::format("Open: {}\n", url));
    out.Write("Edits to the file show on reload. Press Ctrl-C to stop.\n");
    if (open) {
      Status opened = lensOpenBrowser(url);
      if (!opened && !errors::Is(opened.error(), auth::ErrNoBrowser)) return opened;
    }
    return {};
  };
  return lensPreviewServe(std::move(options));
}

}  // namespace

void addLensDataCommands(cli::Command& group) {
  auto data = std::make_unique<cli::Command>(
      "data", "Print the data a lens receives for a session or trace");
  data->long_help =
      "Print the exact LensDataV1 that window.wispen.getTrace() resolves with for one session (as "
      "on\n"
      "the dashboard's session page) or one trace. Without --session or --trace the most recent\n"
      "session is used. Only the local runtime log is read; the output includes whatever content\n"
      "the log retained.";
  data->args = cli::NoArgs();
  data->silence_usage = true;
  data->Flags().String("session", 0, "", "Session ID (default: the most recent session)");
  data->Flags().String("trace", 0, "", "Trace ID instead of a session");
  data->Flags().String("log-path", 0, "", "Runtime JSONL log path");
  addModeFlags(*data);
  data->run = runData;
  group.AddCommand(std::move(data));

  auto preview = std::make_unique<cli::Command>(
      "preview <file>",
      "Serve a lens file in the dashboard against a real session, re-read on every reload");
  preview->long_help =
      "Lint a lens file, run the dashboard with it added and print the session page that shows "
      "it.\n"
      "The file is read again on every page load. Nothing is installed (`wispen lenses add` does\n"
      "that). Runs until interrupted.";
  preview->args = cli::ExactArgs(1);
  preview->silence_usage = true;
  preview->Flags().String("session", 0, "", "Session ID (default: the most recent session)");
  preview->Flags().String("log-path", 0, "", "Runtime JSONL log path");
  preview->Flags().String("addr", 0, "127.0.0.1:8766", "Loopback address to serve the preview on");
  preview->Flags().Bool("open", 0, false, "Open the preview in a browser");
  addModeFlags(*preview);
  preview->run = runPreview;
  group.AddCommand(std::move(preview));
}

}  // namespace wispen::cmd::lensescmd
