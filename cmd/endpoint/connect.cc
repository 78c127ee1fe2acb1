#include "cmd/endpoint/connect.h"

#include <fmt/core.h>
#include <unistd.h>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/endpoint/path_flags.h"
#include "cmd/endpoint/sync/sessions.h"
#include "cmd/endpoint/traces/traces.h"
#include "cmd/version.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/enroll.h"
#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/onboarding/profile.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/context/context.h"
#include "lib/json/writer.h"
#include "lib/sys/standin/platform.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::cmd {

namespace mv = endpoint::morvellan;
namespace wm = wispen::morvellan;

namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string PrivacyLabel(const std::string& mode, const std::string& hash) {
  return managedprivacy::LabelWithHash(mode, hash);
}

}  // namespace

std::string_view elevationHint() {
  return sys::standin::Platform() == sys::standin::kWindows ? detail::kWindowsElevationHint
                                                            : detail::kElevationHint;
}

namespace {

Status runEndpointConnect(cli::Command& c, const std::vector<std::string>&) {
  const bool user = selectedUserMode();
  if (!user && !hasSystemPrivileges()) {
    return errors::Errorf(
        "connecting a system endpoint needs elevated privileges; {}, or pass --user for a "
        "per-user install",
        elevationHint());
  }
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  return connectEndpointFor(c, user, cfg.log_path, false, nullptr);
}

Status runEndpointDisconnect(cli::Command& c, const std::vector<std::string>&) {
  const bool user = selectedUserMode();
  if (!user && !hasSystemPrivileges()) {
    return errors::Errorf(
        "disconnecting a system endpoint needs elevated privileges; {}, or pass --user for a "
        "per-user install",
        elevationHint());
  }
  auto record = wm::LoadEnrollment(user);
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const bool keep = storedBool("connect.keep-credentials");
  cli::Writer& out = c.OutOrStdout();
  // An endpoint that was never connected has no forwarder, no enrolment
  // folder and no managed ingest in its configuration: say so rather than
  // claim a removal.
  std::error_code ec;
  const bool never_connected = !record && !std::filesystem::exists(wm::Dir(user), ec) &&
                               !cfg.managed_ingest &&
                               !mv::forwarderInstalled(user, *mv::NewForwarder(user));
  if (never_connected) {
    if (storedBool("json")) {
      out.Write(fmt::format(
          "{{\"device_id\":\"\",\"disconnected\":false,\"kept_credentials\":{}}}\n", keep));
      return {};
    }
    out.Write(
        "This endpoint is not connected to Wispen Cloud: there was no forwarder, enrollment "
        "record or device key to remove.\n");
    return {};
  }
  if (Status st = mv::Disconnect(user, cfg.log_path, nullptr, keep, false); !st) return st;
  if (storedBool("json")) {
    std::string line = "{\"device_id\":";
    json::AppendQuoted(line, record ? record->DeviceID : std::string());
    line += fmt::format(",\"disconnected\":true,\"kept_credentials\":{}}}\n", keep);
    out.Write(line);
    return {};
  }
  out.Write("Morvellan forwarder stopped and removed.\n");
  if (keep) {
    out.Print("Enrollment record and device key kept under {}.\n", wm::Dir(user).string());
  } else {
    out.Print("Local enrollment record and device key removed from {}.\n", wm::Dir(user).string());
  }
  if (!record) {
    out.Write(
        "Revoke the device from the dashboard's Wispen Endpoints page if it is still "
        "registered.\n");
  } else {
    out.Print("The device {} is still registered server-side; revoke it from {}.\n",
              record->DeviceID, auth::DashboardHomeURL(record->DashboardURL));
  }
  return {};
}

}  // namespace

std::function<Result<account::Session>()> connectLoadSession = [] { return account::Load(); };
std::function<Result<mv::ConnectResult>(const context::Context&, const mv::ConnectOptions&)>
    connectRun = [](const context::Context& ctx, const mv::ConnectOptions& o) {
      return mv::Connect(ctx, o);
    };

std::function<Status(const std::string&)> connectBrowserOpener(bool) { return nullptr; }

Result<std::string> selectedManagedPrivacyMode(bool user_mode) {
  if (const std::string& flag = storedString("connect.privacy-mode"); !flag.empty()) {
    return managedprivacy::Normalize(flag);
  }
  if (auto record = wm::LoadEnrollment(user_mode); record && !record->PrivacyMode.empty()) {
    return managedprivacy::Normalize(record->PrivacyMode);
  }
  if (user_mode) {
    const onboarding::Profile p = onboarding::Load();
    if (!p.onboarding.privacy_mode.empty()) {
      return managedprivacy::Normalize(p.onboarding.privacy_mode);
    }
  }
  return std::string(managedprivacy::kStandard);
}

Result<std::string> selectedMetadataHash(bool user_mode) {
  if (const std::string& flag = storedString("connect.metadata-hash"); !flag.empty()) {
    return morvellanobserve::NormalizeMetadataHash(flag);
  }
  auto record = wm::LoadEnrollment(user_mode);
  if (!record) return std::string("plain");
  return morvellanobserve::NormalizeMetadataHash(record->MetadataHash);
}

std::string connectedSummaryLine(const std::string& signed_in_email, const wm::Enrollment& e) {
  std::string name = !e.Email.empty()           ? e.Email
                     : !signed_in_email.empty() ? signed_in_email
                                                : e.OrganizationName;
  std::string text = "Wispen is installed and connected to Wispen Cloud";
  if (!name.empty()) text += " as " + name;
  auto privacy = managedprivacy::Normalize(e.PrivacyMode);
  auto hash = morvellanobserve::NormalizeMetadataHash(e.MetadataHash);
  return fmt::format("{} (device {}, {} privacy).", text, e.DeviceID,
                     PrivacyLabel(privacy ? *privacy : "", hash ? *hash : ""));
}

Status connectEndpointFor(cli::Command& c, bool user_mode, const std::string& log_path,
                          bool skip_sync, cloudSummary* summary) {
  const std::string host = HostName();
  const bool as_json = storedBool("json");
  cli::Writer& messages = as_json ? c.ErrOrStderr() : c.OutOrStdout();
  auto privacy = selectedManagedPrivacyMode(user_mode);
  if (!privacy) return privacy.error();
  auto hash = selectedMetadataHash(user_mode);
  if (!hash) return hash.error();

  mv::ConnectOptions o;
  o.UserMode = user_mode;
  o.LogPath = log_path;
  o.VectorBin = storedString("connect.vector-bin");
  o.PrivacyMode = *privacy;
  o.MetadataHash = *hash;
  const bool no_backfill = storedBool("connect.no-backfill");
  if (auto b = sessionsweep::EndpointConnectBackfill(messages, user_mode, log_path, skip_sync,
                                                     false, no_backfill)) {
    mv::ConnectBackfill hook;
    hook.Sync = b->Sync;
    hook.Options.Since = b->Since;
    hook.Options.MaxBytes = b->MaxBytes;
    o.Backfill = std::move(hook);
  }
  o.Out = &messages;
  o.Quiet = summary != nullptr;
  o.Enroll.BaseURL = storedString("connect.dashboard-url");
  o.Enroll.Device = mv::DescribeDevice("", kBuildVersion, user_mode, *privacy);
  if (!host.empty()) o.Enroll.Device.Hostname = host;
  o.Enroll.Opener = connectBrowserOpener(user_mode);
  o.Enroll.NoBrowser = storedBool("connect.no-browser");

  std::string signed_in_email;
  if (user_mode) {
    auto session = connectLoadSession();
    if (!session) {
      return errors::Wrap(session.error(),
                          "Wispen account sign-in is required: run `wispen login` first");
    }
    if (session->ExpiresAt.set && session->Expired(sys::Now())) {
      return errors::New("Wispen account session expired: run `wispen login` again");
    }
    bool scoped = false;
    for (const std::string& s : session->Scopes) scoped = scoped || s == "device:enroll";
    if (!scoped)
      return errors::New("Wispen account session lacks device:enroll: run `wispen login` again");
    std::string wanted = storedString("connect.dashboard-url");
    if (wanted.empty()) {
      if (const char* env = std::getenv("WISPEN_DASHBOARD_URL"); env && *env) wanted = env;
    }
    if (!wanted.empty() &&
        auth::NormalizeDashboardURL(wanted) != auth::NormalizeDashboardURL(session->BaseURL)) {
      return errors::New("--dashboard-url must match the signed-in Wispen account service");
    }
    o.Enroll.BaseURL = session->BaseURL;
    o.Account = mv::AccountEnrollOptions{session->BaseURL, session->AccessToken, {}, {}};
    signed_in_email = session->User.Email;
  }

  auto result = connectRun(context::Context::Background(), o);
  if (!result) return result.error();
  const mv::ConnectResult& r = *result;
  if (as_json) {
    c.OutOrStdout().Write(mv::ConnectResultJSON(r) + "\n");
    return {};
  }
  const std::string home = auth::DashboardHomeURL(r.Enrollment.DashboardURL);
  if (summary) {
    messages.Write(connectedSummaryLine(signed_in_email, r.Enrollment) + "\n");
    messages.Write(summary->backfill.str());
    summary->dashboardURL = home;
    if (r.Backfill) summary->uploading = r.Backfill->Events;
    return {};
  }
  std::string line = "Connected to Wispen Cloud as device " + r.Enrollment.DeviceID;
  if (!r.Enrollment.OrganizationName.empty()) line += " for " + r.Enrollment.OrganizationName;
  messages.Write(line + "\n");
  messages.Print("Forwarder: {} (loaded={} running={})\n", r.Forwarder, r.ForwarderState.Loaded,
                 r.ForwarderState.Running);
  messages.Print("Managed privacy: {}\n",
                 PrivacyLabel(r.Enrollment.PrivacyMode, r.Enrollment.MetadataHash));
  if (r.Enrollment.PrivacyMode == managedprivacy::kMetadataOnly &&
      r.Enrollment.MetadataHash != "plain") {
    messages.Print(
        "Metadata hash key: {} (never sent; readable by whoever can read the runtime "
        "log)\n",
        wm::MetadataHashKeyPath(user_mode).string());
  }
  messages.Print("Vector config: {}\n", r.VectorConfig);
  messages.Print("Device key: {} (never printed; the Vector forwarder reads it)\n", r.SecretsFile);
  messages.Write("\n");
  if (r.Backfill && r.Backfill->Events > 0) {
    messages.Print(
        "Uploading {} events of recent session history; they appear at {} within about "
        "15 seconds.\n",
        r.Backfill->Events, home);
    messages.Write(
        "Next: keep using your agents as you normally would; new sessions appear "
        "within about 15 seconds of the activity.\n");
  } else {
    messages.Write("Next: run any supported agent as you normally would.\n");
    messages.Print("Its sessions appear at {} within about 15 seconds of the activity.\n", home);
  }
  return {};
}

std::string managedIngestStatusLine(const mv::ManagedIngestStatus& s) {
  if (s.Unknown) return "Wispen Cloud: unknown (" + s.Message + ")";
  if (!s.Enabled) {
    if (!s.Message.empty()) return "Wispen Cloud: not connected (" + s.Message + ")";
    return "Wispen Cloud: not connected (run `wispen endpoint connect`)";
  }
  std::string line = "Wispen Cloud: connected";
  if (!s.OrganizationName.empty()) line += " to " + s.OrganizationName;
  line += " as device " + s.DeviceID;
  line += "; forwarder ";
  line += s.Forwarder.Unknown
              ? std::string("unknown")
              : fmt::format("loaded={} running={}", s.Forwarder.Loaded, s.Forwarder.Running);
  if (!s.PrivacyMode.empty()) line += "; privacy " + PrivacyLabel(s.PrivacyMode, s.MetadataHash);
  if (s.Credential == "valid") {
    line += "; credential valid";
  } else if (s.Credential == "revoked") {
    line += "; credential revoked (run `wispen endpoint connect` to re-enroll)";
  } else if (s.Credential == "unknown") {
    line += "; credential unknown (" + s.CredentialMessage + ")";
  }
  if (s.UnsentBytes > 0)
    line += "; " + humanBytes(s.UnsentBytes) + " not yet confirmed by Wispen Cloud";
  if (s.LegacyQueuedEvents > 0) {
    line += fmt::format(
        "; forwarder still runs an earlier Wispen version's config, with {} events in its disk "
        "queue (`wispen endpoint repair` stops it, which sends what it can, and switches it over "
        "if nothing is left",
        s.LegacyQueuedEvents);
    if (s.Credential == "revoked") {
      line +=
          "; with a revoked credential nothing can be sent until `wispen endpoint connect` "
          "gives it a new key, keeping its settings";
    }
    line += ")";
  }
  return line;
}

std::unique_ptr<cli::Command> newEndpointConnectCommand() {
  auto c = std::make_unique<cli::Command>("connect",
                                          "Forward this endpoint's telemetry to Wispen Cloud");
  c->long_help =
      "Connect this endpoint to Wispen Cloud. A user endpoint uses your signed-in Wispen account\n"
      "to obtain a device-specific ingest key, keeps that key in a private secrets file and\n"
      "starts a Vector forwarder; the account token never reaches Vector or the endpoint\n"
      "configuration. A system endpoint keeps browser device approval.\n"
      "\n"
      "Vector 0.50 or newer is required: the packaged copy at /opt/wispen/bin/vector, Homebrew,\n"
      "or vector.exe beside wispen.exe in %ProgramFiles%\\Wispen\\bin on Windows. On Windows a\n"
      "system endpoint runs the forwarder as the WispenMorvellanForwarder service, and a user\n"
      "endpoint as a supervised process, like its collector, that nothing restarts and that\n"
      "stops at sign-out (install or repair starts it again).\n"
      "\n"
      "Revoke a device on the dashboard's Wispen Endpoints page; \"wispen endpoint disconnect\"\n"
      "stops forwarding locally.";
  c->args = cli::NoArgs();
  c->silence_usage = true;
  c->run = runEndpointConnect;
  addEndpointPathFlags(*c);
  addStoredBool(*c, "json", "json", false, "Print output as JSON");
  addStoredString(
      *c, "connect.dashboard-url", "dashboard-url", "",
      fmt::format("Wispen Cloud service URL (defaults to WISPEN_DASHBOARD_URL, else {})",
                  auth::DefaultDashboardOrigin()));
  addStoredBool(*c, "connect.no-browser", "no-browser", false,
                "System mode: print the device approval URL instead of opening a browser");
  addStoredString(*c, "connect.vector-bin", "vector-bin", "",
                  "Vector binary to run (defaults to WISPEN_VECTOR_BIN, the packaged Vector "
                  "(/opt/wispen/bin/vector, or vector.exe beside wispen.exe on Windows), "
                  "Homebrew, then PATH)");
  addStoredBool(*c, "connect.no-backfill", "no-backfill", false,
                "Do not upload the last 30 days of agent sessions read from their local session "
                "stores (also WISPEN_BACKFILL=0)");
  addStoredString(*c, "connect.privacy-mode", "privacy-mode", "",
                  "Wispen Cloud forwarding privacy: standard or metadata-only (defaults to "
                  "onboarding choice)");
  addStoredString(*c, "connect.metadata-hash", "metadata-hash", "",
                  "Metadata-only forwarding: write content hashes, sizes and event ids plain (as "
                  "computed), keyed (HMACs under a key that stays on this machine, sizes rounded "
                  "up to a power of two) or omit (no hashes or sizes, ids keyed) (defaults to the "
                  "recorded choice, else plain)");
  return c;
}

std::unique_ptr<cli::Command> newEndpointDisconnectCommand() {
  auto c = std::make_unique<cli::Command>(
      "disconnect", "Stop forwarding to Morvellan and remove the local forwarder");
  c->long_help =
      "Stop the Vector forwarder and remove its configuration and, unless --keep-credentials is\n"
      "given, the stored device key and enrollment record. This does not revoke the device on\n"
      "the server: revoke it on the dashboard's Wispen Endpoints page so that its key can never\n"
      "be used again.";
  c->args = cli::NoArgs();
  c->silence_usage = true;
  c->run = runEndpointDisconnect;
  addEndpointPathFlags(*c);
  addStoredBool(*c, "json", "json", false, "Print output as JSON");
  addStoredBool(*c, "connect.keep-credentials", "keep-credentials", false,
                "Keep the enrollment record and device key so a later connect can reuse this "
                "device");
  return c;
}

}  // namespace wispen::cmd
