#include "cmd/endpoint/dashboard/dashboard.h"

#include <fmt/core.h>

#include <optional>

#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/flags.h"
#include "cmd/version.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/lifecycle/dashboards.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/endpoint/lifecycle/status.h"
#include "internal/endpoint/service/service.h"
#include "lib/json/value.h"

namespace wispen::cmd {

namespace srv = endpoint::dashboard::server;

namespace {

// The raw member of the scan's JSON, or `fallback` when it is absent.
std::string RawMember(std::string_view text, std::string_view key, std::string fallback) {
  auto raw = json::MemberRaw(text, key);
  if (!raw || !*raw) return fallback;
  return **raw;
}

srv::InventoryScan dashboardInventoryScan() {
  const std::string text = endpoint::inventory::EncodeResult(endpoint::inventory::Scan({}));
  srv::InventoryScan scan;
  scan.generated_at = RawMember(text, "generated_at", scan.generated_at);
  scan.user_scope = RawMember(text, "user_scope", scan.user_scope);
  scan.configs = RawMember(text, "configs", scan.configs);
  scan.mcp_servers = RawMember(text, "mcp_servers", scan.mcp_servers);
  scan.skills = RawMember(text, "skills", scan.skills);
  return scan;
}

}  // namespace

void UseDashboardInventoryScan() { srv::ScanInventory = dashboardInventoryScan; }

void UseDashboardEndpointStatus() {
  srv::GetStatus = [](bool user_mode, const std::string& log_path) {
    const endpoint::lifecycle::EndpointStatus s =
        endpoint::lifecycle::GetStatus(user_mode, log_path);
    srv::EndpointStatus out;
    out.version = s.Version;
    out.config_path = s.ConfigPath;
    out.log_path = s.LogPath;
    out.harnesses = endpoint::harness::EncodeHarnesses(s.Harnesses);
    out.collector = endpoint::collector::EncodeStatus(s.Collector);
    out.service = endpoint::service::StatusJSON(s.Service);
    out.diagnostics = endpoint::lifecycle::EncodeChecks(s.Diagnostics);
    return out;
  };
}

Status runEndpointDashboard(cli::Command& cmd, const std::vector<std::string>&) {
  const bool user_mode = selectedUserMode();
  const std::string log_path = selectedLogPath();
  const endpoint::lifecycle::RuntimeLogSource source =
      endpoint::lifecycle::ResolveRuntimeLog(user_mode, log_path);

  std::string addr = storedString("dashboard.addr");
  if (addr.empty()) addr = std::string(srv::kDefaultAddr);
  if (Status ok = srv::ValidateLoopbackAddr(addr); !ok) return ok;
  if (Status ok = refuseDisabledDashboard(); !ok) return ok;
  auto token = srv::NewToken();
  if (!token) return errors::Wrap(token.error(), "create the dashboard launch secret");

  UseDashboardInventoryScan();
  UseDashboardEndpointStatus();
  endpoint::dashboard::LensProgramVersion = kBuildVersion;
  const bool open = storedBool("dashboard.open");
  srv::Options options;
  options.Addr = addr;
  options.LogPath = log_path;
  options.UserMode = user_mode;
  options.Token = *token;
  // Recorded while it serves, so that `endpoint uninstall` can stop it.
  std::optional<endpoint::lifecycle::DashboardRun> recorded;
  options.Ready = [&cmd, &source, &recorded, user_mode, open,
                   token = *token](const std::string& bound) -> Status {
    const std::string url = srv::LaunchURL(bound, token, "/");
    cli::Writer& out = cmd.OutOrStdout();
    if (auto run = endpoint::lifecycle::RecordDashboard(bound, user_mode)) {
      recorded.emplace(std::move(*run));
    } else {
      cmd.ErrOrStderr().Write(fmt::format(
          "warning: `wispen endpoint uninstall` will not find this dashboard to stop it ({})\n",
          run.error().Message()));
    }
    out.Write(fmt::format("Wispen endpoint dashboard: {}\n", url));
    out.Write(fmt::format("Runtime log: {}\n", source.EffectiveLogPath));
    if (!source.Warning.empty()) out.Write(fmt::format("Runtime log source: {}\n", source.Warning));
    if (open) {
      Status opened = srv::OpenBrowser(url);
      if (!opened) {
        if (!errors::Is(opened.error(), auth::ErrNoBrowser)) return opened;
        out.Write(fmt::format("Not opening a browser ({}).\n", opened.error().Message()));
      }
    }
    return {};
  };
  return srv::ListenAndServe(std::move(options));
}

}  // namespace wispen::cmd
