#include "runtimes/devin/cmd/cloud.h"

#include <fmt/core.h>

#include "cmd/cloud/cloud.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/devin/store/cloud/devincloud.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace {

constexpr std::string_view kDevinPullLong =
    "Pull Devin Cloud (autonomous agent) telemetry for the whole organization through the\n"
    "Devin v3 API and convert it into Wispen endpoint events.\n\n"
    "It authenticates with an organization service key, so a single central run captures\n"
    "every user's cloud sessions without per-user or per-sandbox setup. Set DEVIN_API_KEY\n"
    "(the service key) and DEVIN_ORG_ID (or --org).\n\n"
    "When the WISPEN_CLOUD_GCS_* variables are set, each session's snapshot is also\n"
    "uploaded to Cloud Storage in the layout used by uploads from inside cloud sandboxes.\n\n"
    "The command reaches the Devin API over the network, and only when it is run.";

struct DevinFlags {
  std::string org, base_url{devincloud::kDefaultBaseURL}, state, log_path;
  bool print = false, watch = false, full_resync = false, no_upload = false;
  bool user = true, system = false;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
};

void reportDevinSweep(cli::Writer& out, const devincloud::PullOptions& o,
                      const devincloud::PullResult& r) {
  if (o.Print) return;
  out.Write(fmt::format("devin pull: {} sessions, {} changed, {} events, {} uploaded, {} errors\n",
                        r.SessionsListed, r.SessionsChanged, r.EventsEmitted, r.SessionsUploaded,
                        r.Errors));
}

Status watchDevin(cli::Command& c, const context::Context& ctx, const devincloud::Client& client,
                  const devincloud::PullOptions& o, std::chrono::nanoseconds interval) {
  WatchInterrupt interrupt;
  const auto wait = std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(5));
  while (true) {
    auto [result, st] = devincloud::PullOnce(ctx, client, o);
    if (!st) {
      c.ErrOrStderr().Write(fmt::format("devin pull error: {}\n", st.error().Message()));
    } else {
      reportDevinSweep(c.OutOrStdout(), o, result);
    }
    if (ctx.Done() || watchInterrupted() || !watchSleep(wait)) return {};
  }
}

Status runCloudDevinPull(cli::Command& c, const DevinFlags& f) {
  const std::string key(sys::TrimSpace(sys::GetenvOr("DEVIN_API_KEY")));
  if (key.empty()) {
    return errors::New(
        "DEVIN_API_KEY is required (an organization service key, not a personal API key)");
  }
  std::string org(sys::TrimSpace(f.org));
  if (org.empty()) org = std::string(sys::TrimSpace(sys::GetenvOr("DEVIN_ORG_ID")));
  if (org.empty()) return errors::New("--org or DEVIN_ORG_ID is required");
  const devincloud::Client client =
      devincloud::Client::New(org, key, {devincloud::WithBaseURL(f.base_url)});
  const bool user_mode = f.user && !f.system;
  devincloud::PullOptions o;
  o.Print = f.print;
  o.Out = &c.OutOrStdout();
  o.Write = !f.print;
  o.UserMode = user_mode;
  o.GCSPrefix = devincloud::GCSPrefixFromEnv();
  o.FullResync = f.full_resync;
  if (!f.print) {
    o.StatePath = devincloud::ResolveStatePath(f.state, org);
    o.LogPath = endpoint::lifecycle::ResolveRuntimeLog(user_mode, f.log_path).EffectiveLogPath;
  }
  std::unique_ptr<devincloud::Uploader> uploader;
  if (!f.print && !f.no_upload) {
    auto made = devincloud::NewGCSUploaderFromEnv();
    if (!made) return made.error();
    uploader = std::move(*made);
    o.Uploader = uploader.get();
  }
  const context::Context ctx = context::Context::Background();
  if (f.watch && !f.print) return watchDevin(c, ctx, client, o, f.interval);
  auto [result, st] = devincloud::PullOnce(ctx, client, o);
  if (!st) return st;
  reportDevinSweep(c.OutOrStdout(), o, result);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDevinCloudCommand() {
  auto group = std::make_unique<cli::Command>(
      std::string(runtimes::catalog::Describe(runtimes::catalog::Runtime::kDevinCli).cloud_command),
      "Devin Cloud agent telemetry");
  auto f = std::make_shared<DevinFlags>();
  auto pull = std::make_unique<cli::Command>(
      "pull", "Pull all org Devin Cloud sessions and forward them as Wispen telemetry");
  pull->long_help = std::string(kDevinPullLong);
  pull->silence_usage = true;
  auto text = [&](const char* name, std::string DevinFlags::*field, const char* help) {
    pull->Flags().String(name, 0, (*f).*field, help).on_set =
        [f, field](const cli::Flag& flag) { (*f).*field = flag.String(); };
  };
  auto flag = [&](const char* name, bool DevinFlags::*field, const char* help) {
    pull->Flags().Bool(name, 0, (*f).*field, help).on_set =
        [f, field](const cli::Flag& fl) { (*f).*field = fl.Bool(); };
  };
  text("org", &DevinFlags::org, "Devin organization id (or DEVIN_ORG_ID)");
  text("base-url", &DevinFlags::base_url, "Devin API base URL");
  text("state", &DevinFlags::state,
       "Dedup state file path (default ~/.wispen/cloud/devin/<org>/state.json)");
  text("log-path", &DevinFlags::log_path, "Runtime JSONL log path (default resolved endpoint log)");
  flag("print", &DevinFlags::print,
       "Print mapped events as JSON without writing or uploading (dry run)");
  flag("watch", &DevinFlags::watch, "Poll continuously on --interval (default: a single sweep then exit)");
  flag("full-resync", &DevinFlags::full_resync,
       "Re-fetch every session's messages, ignoring the unchanged-session skip (dedup still "
       "applies)");
  pull->Flags().Duration("interval", 0, std::chrono::seconds(60), "Poll interval for --watch").on_set =
      [f](const cli::Flag& fl) { f->interval = fl.Duration(); };
  flag("no-upload", &DevinFlags::no_upload,
       "Never upload to GCS even when WISPEN_CLOUD_GCS_* is set");
  flag("user", &DevinFlags::user, "Use per-user endpoint log paths");
  flag("system", &DevinFlags::system, "Use system endpoint log paths");
  pull->run = [f](cli::Command& c, const std::vector<std::string>&) {
    return runCloudDevinPull(c, *f);
  };
  group->AddCommand(std::move(pull));
  return group;
}

}  // namespace wispen::cmd
