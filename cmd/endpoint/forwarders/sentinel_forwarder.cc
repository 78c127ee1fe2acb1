#include "cmd/endpoint/forwarders/sentinel_forwarder.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/path_flags.h"
#include "cmd/endpoint/status.h"
#include "cmd/endpoint/sync/sessions.h"
#include "internal/endpoint/lifecycle/status.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace sn = endpoint::sentinel;

namespace {

using detail::kElevationHint;
using detail::kWindowsElevationHint;
constexpr std::string_view kSystemOnly =
    "the Sentinel forwarder runs only with a system install; pass --system";
constexpr size_t kMaxStdinSecret = 65536;

std::string_view ElevationHint() {
  return sys::standin::Platform() == sys::standin::kWindows ? kWindowsElevationHint
                                                            : kElevationHint;
}

const std::string& FlagText(const cli::Command& c, std::string_view name) {
  return c.Flags().Lookup(name)->String();
}
bool FlagOn(const cli::Command& c, std::string_view name) {
  return c.Flags().Lookup(name)->Bool();
}

cli::Command& Child(cli::Command& parent, const char* name, const char* short_help,
                    cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>(name, short_help);
  c->args = cli::NoArgs();
  c->silence_usage = true;
  c->run = std::move(run);
  addEndpointPathFlags(*c);
  return parent.AddCommand(std::move(c));
}

Status runSentinelForwarderInstall(cli::Command& c, const std::vector<std::string>&) {
  if (auto st = requireSystemForwarder("installing"); !st) return st;
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  sn::InstallOptions o;
  o.Endpoint = FlagText(c, "endpoint");
  o.DCRImmutableID = FlagText(c, "dcr-immutable-id");
  o.TenantID = FlagText(c, "tenant-id");
  o.ClientID = FlagText(c, "client-id");
  o.ClientCertificate = FlagText(c, "client-certificate");
  o.AuthorityHost = FlagText(c, "authority-host");
  o.ReadFrom = FlagText(c, "read-from");
  o.VectorBin = FlagText(c, "vector");
  o.LogPath = cfg.log_path;
  o.ClientSecret = sys::GetenvOr("AZURE_CLIENT_SECRET");
  o.CertificatePassword = sys::GetenvOr("AZURE_CLIENT_CERTIFICATE_PASSWORD");
  const bool secret_stdin = FlagOn(c, "client-secret-stdin");
  if (secret_stdin || FlagOn(c, "certificate-password-stdin")) {
    auto value = readStdinSecret(c.InFd() >= 0 ? c.InFd() : STDIN_FILENO);
    if (!value) return value.error();
    (secret_stdin ? o.ClientSecret : o.CertificatePassword) = std::move(*value);
  }
  if (!o.ClientCertificate.empty()) o.ClientSecret.clear();
  auto r = sentinelInstall(o);
  if (!r) return r.error();
  cli::Writer& out = c.OutOrStdout();
  if (FlagOn(c, "json")) {
    out.Write(sn::EncodeInstallResult(*r) + "\n");
    return {};
  }
  out.Write("Sentinel forwarder installed.\n");
  out.Write(fmt::format("  Service: {} (running={})\n", r->Service.Label, r->Service.Running));
  out.Write(fmt::format("  Config:  {}\n", r->Config));
  out.Write(fmt::format("  Vector:  {}\n", r->Vector));
  out.Write(
      "Check delivery: write a validation event with `wispen endpoint sentinel validate "
      "--system`, then run in Log Analytics:\n"
      "  WispenRuntime_CL | where Message has \"Wispen endpoint Sentinel validation event\"\n");
  return {};
}

Status runSentinelForwarderStatus(cli::Command& c, const std::vector<std::string>&) {
  if (selectedUserMode()) return errors::New(std::string(kSystemOnly));
  const sn::Status s = sentinelReadStatus();
  cli::Writer& out = c.OutOrStdout();
  if (FlagOn(c, "json")) {
    out.Write(sn::EncodeStatus(s) + "\n");
    return {};
  }
  if (!s.Installed || !s.Settings) {
    out.Write(fmt::format(
        "Sentinel forwarder: not installed (or this account cannot read its settings; {})\n",
        ElevationHint()));
    return {};
  }
  out.Write(sentinelForwarderStatusLine(s) + "\n");
  out.Write(fmt::format("  Endpoint:   {}\n", s.Settings->Endpoint));
  out.Write(fmt::format("  DCR:        {}\n", s.Settings->DCRImmutableID));
  out.Write(fmt::format("  Credential: {} (app {})\n", s.Settings->Credential,
                        s.Settings->ClientID));
  out.Write(fmt::format("  Log:        {}\n", s.Settings->LogPath));
  return {};
}

Status runSentinelForwarderRemove(cli::Command& c, const std::vector<std::string>&) {
  if (auto st = requireSystemForwarder("removing"); !st) return st;
  if (auto st = sentinelRemove(false); !st) return st;
  c.OutOrStdout().Write("Sentinel forwarder removed, with its settings and credential.\n");
  return {};
}

Status runSentinelForwarderReconcile(cli::Command& c, const std::vector<std::string>&) {
  if (auto st = requireSystemForwarder("reconciling"); !st) return st;
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  auto r = sentinelReconcile(cfg.log_path, true, false);
  if (!r) return r.error();
  if (!r->Skipped.empty()) return {};
  std::string line = "Sentinel forwarder: ";
  if (!r->Warning.empty()) {
    line += r->Warning;
  } else if (r->NotStarted) {
    line += "registered, not started";
  } else if (r->Unchanged) {
    line += "running, unchanged";
  } else {
    line += "restarted";
  }
  c.OutOrStdout().Write(line + "\n");
  return {};
}

}  // namespace

errors::Status requireSystemForwarder(const std::string& verb) {
  if (selectedUserMode()) return errors::New(std::string(kSystemOnly));
  if (!hasSystemPrivileges()) {
    return errors::Errorf("{} the Sentinel forwarder needs elevated privileges; {}", verb,
                          ElevationHint());
  }
  return {};
}

Result<std::string> readStdinSecret(int fd) {
  std::string value;
  char buf[4096];
  while (value.size() < kMaxStdinSecret) {
    const size_t want = std::min(sizeof buf, kMaxStdinSecret - value.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Wrap(sys::ErrnoError(errno, "read", "stdin"), "read stdin");
    }
    if (n == 0) break;
    value.append(buf, static_cast<size_t>(n));
  }
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  if (value.empty()) return errors::New("nothing on stdin");
  return value;
}

std::string sentinelForwarderStatusLine(const sn::Status& s) {
  endpoint::lifecycle::SentinelStatus line;
  line.Installed = s.Installed;
  line.Service = s.Service;
  line.LastProblem = s.LastProblem;
  return sentinelForwarderStatusLine(line);
}

std::unique_ptr<cli::Command> newSentinelForwarderCommand() {
  auto group = std::make_unique<cli::Command>(
      "forwarder", "Run Vector as a system service that sends the runtime log to Microsoft Sentinel");
  group->long_help =
      "Run Vector, from Wispen's package, as a system service that sends every runtime log line\n"
      "to Microsoft Sentinel through the Azure Monitor Logs Ingestion API, signing in as a\n"
      "Microsoft Entra app registration. The service survives reboots, repair and package\n"
      "upgrades; uninstall removes it. System installs only.";
  group->silence_usage = true;

  cli::Command& install = Child(*group, "install",
                                "Set up the Sentinel forwarder, or replace its settings",
                                runSentinelForwarderInstall);
  install.long_help =
      "Set up the Sentinel forwarder, or replace the settings of one already set up.\n"
      "\n"
      "The credential never goes on the command line. Give a client secret in\n"
      "AZURE_CLIENT_SECRET (or on standard input with --client-secret-stdin), or a PFX\n"
      "certificate with --client-certificate and its password in\n"
      "AZURE_CLIENT_CERTIFICATE_PASSWORD (or on standard input with\n"
      "--certificate-password-stdin). Both are stored where only root, or SYSTEM and\n"
      "Administrators on Windows, can read them.\n"
      "\n"
      "Vector checks the config before anything changes, so a rejected install leaves a\n"
      "working forwarder as it was.";
  install.example =
      "  printf '%s' \"$AZURE_CLIENT_SECRET\" | sudo wispen endpoint sentinel forwarder install "
      "--system \\\n"
      "    --endpoint https://dcr-wispen-runtime-abcd.eastus-1.ingest.monitor.azure.com \\\n"
      "    --dcr-immutable-id dcr-0123456789abcdef0123456789abcdef \\\n"
      "    --tenant-id 00000000-0000-0000-0000-000000000000 \\\n"
      "    --client-id 11111111-1111-1111-1111-111111111111 --client-secret-stdin\n"
      "\n"
      "  sudo wispen endpoint sentinel forwarder install --system \\\n"
      "    --endpoint https://dcr-wispen-runtime-abcd.eastus-1.ingest.monitor.azure.com \\\n"
      "    --dcr-immutable-id dcr-0123456789abcdef0123456789abcdef \\\n"
      "    --tenant-id 00000000-0000-0000-0000-000000000000 \\\n"
      "    --client-id 11111111-1111-1111-1111-111111111111 --client-certificate app.pfx";
  cli::FlagSet& f = install.Flags();
  f.String("endpoint", 0, "", "The DCR's logs ingestion URL (or a Data Collection Endpoint's)");
  f.String("dcr-immutable-id", 0, "", "The DCR's immutable ID (dcr-...)");
  f.String("tenant-id", 0, "", "Microsoft Entra tenant ID");
  f.String("client-id", 0, "", "App registration (client) ID");
  f.Bool("client-secret-stdin", 0, false,
         "Read the client secret from stdin instead of AZURE_CLIENT_SECRET");
  f.String("client-certificate", 0, "",
           "Authenticate with this PFX certificate instead of a client secret");
  f.Bool("certificate-password-stdin", 0, false,
         "Read the certificate password from stdin instead of AZURE_CLIENT_CERTIFICATE_PASSWORD");
  f.String("authority-host", 0, "",
           "Entra authority for a sovereign cloud, such as https://login.microsoftonline.us");
  f.String("read-from", 0, "beginning",
           "Where to start in a log not read before: beginning (send the current log once) or "
           "end");
  f.String("vector", 0, "", "Vector binary to run (default: the one Wispen's package installed)");
  f.Bool("json", 0, false, "Print output as JSON");
  for (const char* name : {"endpoint", "dcr-immutable-id", "tenant-id", "client-id"}) {
    install.MarkFlagRequired(name);
  }
  install.MarkFlagsMutuallyExclusive({"client-secret-stdin", "client-certificate"});

  cli::Command& status = Child(*group, "status",
                               "Show the Sentinel forwarder's settings and service state",
                               runSentinelForwarderStatus);
  status.Flags().Bool("json", 0, false, "Print output as JSON");

  Child(*group, "remove", "Stop the Sentinel forwarder and delete its settings and credential",
        runSentinelForwarderRemove);

  cli::Command& reconcile =
      Child(*group, "reconcile",
            "Internal: bring the Sentinel forwarder's config and service up to date",
            runSentinelForwarderReconcile);
  reconcile.hidden = true;
  reconcile.long_help =
      "Re-render the Sentinel forwarder's config from its recorded settings and the pack this\n"
      "version carries, have Vector validate it and restart the service. Install and repair do\n"
      "this on their own; the macOS package runs it after an upgrade.";
  return group;
}

}  // namespace wispen::cmd
