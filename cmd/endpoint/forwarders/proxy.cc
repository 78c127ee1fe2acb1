#include "cmd/endpoint/forwarders/proxy.h"

#include <unistd.h>

#include <cstdlib>
#include <istream>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/install/confirm.h"
#include "cmd/endpoint/path_flags.h"
#include "cmd/endpoint/sync/sessions.h"
#include "internal/telemetry/telemetry.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace netd = endpoint::netd;

namespace {

using detail::kElevationHint;
using detail::kWindowsElevationHint;

constexpr std::string_view kExplanation =
    "wispen-netd reads the conversations people have with Claude in the Claude desktop app and in\n"
    "the Claude web application (claude.ai) in any browser, for every account on this Mac, and\n"
    "records each prompt and reply in the Wispen runtime log.\n"
    "\n"
    "To do so it will:\n"
    "  - create a certificate authority on this Mac that can sign only for claude.ai, and trust\n"
    "    it in the System keychain for TLS (macOS may ask you to approve this);\n"
    "  - run wispen-netd as a system service on 127.0.0.1:8899;\n"
    "  - point the automatic proxy configuration of every enabled network service at it.\n"
    "\n"
    "Only claude.ai is decrypted; every other site connects directly as before, and apps connect\n"
    "directly too if wispen-netd stops.\n"
    "'sudo wispen endpoint proxy disable --system' undoes all of it.\n";

std::string Date(const std::string& rfc3339) { return rfc3339.substr(0, 10); }

std::string JoinText(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool ProxyInCI() {
  return telemetry::IsCIEnvironment([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Status runNetdEnable(cli::Command& c, const std::vector<std::string>&) {
  if (auto refused = requireSystemNetd("enabling"); !refused) return refused;
  if (!storedBool("proxy.yes")) {
    if (!stdinIsTerminal() || ProxyInCI()) {
      return errors::New(
          "enabling wispen-netd records Claude conversations for every account on this Mac; pass "
          "--yes to enable it without a terminal to confirm");
    }
    c.ErrOrStderr().Write(kExplanation);
    c.ErrOrStderr().Write("\nEnable wispen-netd? [y/N] ");
    if (!confirmNo(proxyConfirmInput())) return errors::New("not enabled");
  }
  runtimelog::config::Config cfg = loadOrDefaultConfig();
  auto got = netdEnable(cfg.log_path);
  if (!got) return got.error();
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(netd::EnableResultJSON(*got) + "\n");
    return {};
  }
  out.Write("wispen-netd is running and recording Claude chats.\n");
  out.Print("  Network services: {}\n", JoinText(got->Services, ", "));
  for (const auto& skipped : got->Skipped) {
    c.ErrOrStderr().Print("Warning: not attached to {}; its traffic is not read\n", skipped);
  }
  out.Print("  CA: {} (SHA-1 {}, valid until {})\n", got->CA.cert, got->CA.sha1,
            Date(got->CA.not_after));
  out.Write("Quit and reopen Claude and your browsers so they pick up the proxy.\n");
  return {};
}

Status runNetdDisable(cli::Command& c, const std::vector<std::string>&) {
  if (auto refused = requireSystemNetd("disabling"); !refused) return refused;
  auto done = netdDisable();
  if (!done) {
    if (errors::Is(done.error(), netd::ErrNotEnabled)) {
      c.OutOrStdout().Write("wispen-netd is not enabled.\n");
      return {};
    }
    return done.error();
  }
  c.OutOrStdout().Write(
      "wispen-netd is stopped and removed, with its certificate authority, and the proxy "
      "settings it changed are put back.\n");
  return {};
}

Status runNetdStatus(cli::Command& c, const std::vector<std::string>&) {
  if (selectedUserMode()) {
    return errors::New("wispen-netd runs only with a system install; pass --system");
  }
  netd::Status st = netdReadStatus();
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(netd::StatusJSON(st) + "\n");
    return {};
  }
  out.Write(netdStatusLine(st) + "\n");
  if (st.enabled && st.state) {
    out.Print("  CA:       {}, SHA-1 {}, valid until {}\n",
              st.ca_trusted ? "trusted" : "NOT trusted", st.state->ca.sha1,
              Date(st.state->ca.not_after));
    for (const auto& s : st.services) {
      out.Print("  Service:  {} {}\n", s.name,
                s.proxy ? "uses wispen-netd" : "no longer uses wispen-netd");
    }
    for (const auto& name : st.state->skipped) {
      out.Print("  Service:  {} would not take a proxy configuration; its traffic is not read\n",
                name);
    }
  }
  return {};
}

Status runNetdReconcile(cli::Command& c, const std::vector<std::string>&) {
  if (auto refused = requireSystemNetd("reconciling"); !refused) return refused;
  runtimelog::config::Config cfg = loadOrDefaultConfig();
  auto got = netdReconcile(cfg.log_path, true, false);
  if (!got) return got.error();
  if (std::string msg = got->Message(); !msg.empty()) c.OutOrStdout().Write(msg + "\n");
  return {};
}

cli::Command& Sub(cli::Command& parent, std::string use, std::string short_help, cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  c->run = std::move(run);
  cli::Command& added = parent.AddCommand(std::move(c));
  addEndpointPathFlags(added);
  return added;
}

}  // namespace

std::istream& defaultProxyConfirmInput() { return cli::StandardInput(); }

bool defaultStdinIsTerminal() { return sys::IsTerminal(STDIN_FILENO); }

errors::Status requireSystemNetd(const std::string& verb) {
  if (!onMacOS()) return errors::New("wispen-netd runs on macOS only");
  if (selectedUserMode()) {
    return errors::New("wispen-netd runs only with a system install; pass --system");
  }
  if (!hasSystemPrivileges()) {
    bool windows = sys::standin::Platform() == sys::standin::kWindows;
    return errors::Errorf("{} wispen-netd needs elevated privileges; {}", verb,
                          windows ? kWindowsElevationHint : kElevationHint);
  }
  return {};
}

std::string netdStatusLine(const netd::Status& st) {
  if (st.disable_unfinished) {
    return "wispen-netd: off, but its last disable did not finish; run `sudo wispen endpoint "
           "proxy disable --system` again";
  }
  if (!st.enabled) return "wispen-netd: not enabled";
  std::string line = "wispen-netd: ";
  line += st.service.Unknown
              ? "unknown"
              : fmt::format("loaded={} running={}", st.service.Loaded, st.service.Running);
  if (st.service.Running && !st.answering) line += ", not answering on its port";
  std::vector<std::string> problems;
  if (!st.ca_trusted) problems.push_back("its CA is not trusted");
  for (const auto& s : st.services) {
    if (!s.proxy) problems.push_back(s.name + " no longer uses it");
  }
  if (!problems.empty()) line += "; " + JoinText(problems, "; ");
  return line;
}

void reportNetd(cli::Writer& out, cli::Writer& err,
                const std::optional<netd::ReconcileResult>& result) {
  if (!result || result->Skipped) return;
  if (!result->Warning.empty()) {
    err.Write("Warning: " + result->Message() + "\n");
    return;
  }
  out.Write(result->Message() + "\n");
}

void reportNetd(cli::Writer& out, cli::Writer& err,
                const std::optional<endpoint::lifecycle::NetdReconcileResult>& result) {
  if (!result) return reportNetd(out, err, std::optional<netd::ReconcileResult>());
  netd::ReconcileResult r;
  r.Skipped = result->Skipped;
  r.Unchanged = result->Unchanged;
  r.Restarted = result->Restarted;
  r.NotStarted = result->NotStarted;
  r.Warning = result->Warning;
  reportNetd(out, err, std::optional<netd::ReconcileResult>(r));
}

std::unique_ptr<cli::Command> newEndpointProxyCommand() {
  auto group = std::make_unique<cli::Command>(
      "proxy", "Record Claude desktop and web chats through wispen-netd (macOS, system installs)");
  group->long_help =
      "wispen-netd, Wispen's network proxy, records the conversations people have with Claude in\n"
      "the Claude desktop app and in any browser. Those apps offer no hooks and keep no\n"
      "conversation store Wispen can read, so the chats are read from the apps' own traffic:\n"
      "only claude.ai is decrypted, with a certificate authority created on this Mac.\n"
      "It works on macOS with a system install only.";

  cli::Command& enable = Sub(
      *group, "enable", "Start recording Claude desktop and web chats on this Mac", runNetdEnable);
  enable.long_help =
      "Start wispen-netd: create its certificate authority and trust it for TLS, run it as a "
      "system\n"
      "service, and point every enabled network service's automatic proxy configuration at it. It "
      "refuses\n"
      "a network service that already uses a proxy, and changes nothing then. A failure partway "
      "undoes\n"
      "what was done. Asks for confirmation on a terminal; without one it needs --yes.\n"
      "\n"
      "Quit and reopen Claude and your browsers afterwards, so they pick up the proxy.";
  enable.example = "  sudo wispen endpoint proxy enable --system";
  addStoredBool(enable, "proxy.yes", "yes", false, "Enable without asking for confirmation");
  addStoredBool(enable, "json", "json", false, "Print output as JSON");

  cli::Command& disable =
      Sub(*group, "disable", "Stop wispen-netd and undo everything enable changed", runNetdDisable);
  disable.long_help =
      "Put back each network service's proxy configuration, stop and remove wispen-netd, and "
      "remove its certificate authority and the trust in it.";
  disable.example = "  sudo wispen endpoint proxy disable --system";

  cli::Command& status =
      Sub(*group, "status", "Show whether wispen-netd is running and what it is attached to",
          runNetdStatus);
  addStoredBool(status, "json", "json", false, "Print output as JSON");

  cli::Command& reconcile =
      Sub(*group, "reconcile", "Internal: bring wispen-netd's settings and service up to date",
          runNetdReconcile);
  reconcile.hidden = true;
  reconcile.long_help =
      "Rewrite wispen-netd's settings and launchd job for this version and restart it in place,\n"
      "keeping its port held. It never changes trust or proxy settings. Install and repair do this "
      "on\n"
      "their own; the macOS package runs it after an upgrade.";
  return group;
}

}  // namespace wispen::cmd
