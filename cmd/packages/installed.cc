// `packages installed`: the MCP servers and skills the inventory finds,
// checked against Socket (public npm and PyPI launch packages) and Wispen
// Intel (skills, and on request names that may be private), in one table.
#include <fmt/core.h>

#include "cmd/cmd_detail.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/intel/text.h"
#include "cmd/packages/installed_detail.h"
#include "cmd/packages/packages.h"
#include "internal/agentskills/agentskills.h"
#include "internal/intel/intel_json.h"
#include "internal/supplychain/supplychain_json.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::cmd {

namespace sc = supplychain;

std::function<endpoint::inventory::Result(bool)> scanInventory =
    endpoint::inventory::ScanWithCurrentRegistries;

namespace {

using detail::flagBool;

using detail::joined;
using packagescmd::installedIntel;
using packagescmd::installedReport;
using packagescmd::installedRow;

// One result per package, the route, and the error that marked them all.
struct ServerCheck {
  std::vector<sc::Result> results;
  std::string route;
  std::optional<Error> error;
};
ServerCheck checkServerPackages(const std::vector<sc::Package>& packages) {
  ServerCheck out;
  auto mark = [&](const Error& err) {
    for (const sc::Package& p : packages) {
      sc::Result r;
      r.Package = p;
      r.Status = "error";
      r.Level = "unchecked";
      r.Error = err.Message();
      out.results.push_back(std::move(r));
    }
    out.error = err;
  };
  auto client = newSocketClient();
  if (!client) {
    mark(client.error());
    return out;
  }
  auto checked = sc::Check(context::Context::Background(), *client, packages);
  if (!checked) {
    mark(checked.error());
    return out;
  }
  out.route = checked->Route;
  out.results = std::move(checked->Results);
  return out;
}

bool nameOnlyBasis(std::string_view basis) {
  return basis == "skill name" || basis == "configured server name" ||
         basis == "npm package from a private registry in its launch command" ||
         basis == "PyPI package from a private index in its launch command";
}

std::optional<Error> checkIntelItems(const std::vector<intel::Installed>& items,
                                     const std::vector<intelapi::CheckItem>& checks,
                                     std::vector<installedRow>& rows) {
  const size_t first = rows.size();
  for (const intel::Installed& item : items) {
    installedRow row;
    row.Source = "intel";
    row.Kind = item.Kind;
    row.Name = item.Q;
    row.FoundIn = item.Sources;
    row.Verdict = "error";
    row.Intel = installedIntel{item.Basis, "error", "", "", "", false, "", ""};
    rows.push_back(std::move(row));
  }
  auto fail = [&](const Error& err) {
    for (size_t i = first; i < rows.size(); ++i) rows[i].Intel->Error = err.Message();
    return err;
  };
  auto client = newIntelClient();
  if (!client) return fail(client.error());
  for (size_t start = 0; start < checks.size(); start += intelapi::kMaxCheckItems) {
    const size_t end = std::min(checks.size(), start + intelapi::kMaxCheckItems);
    std::vector<intelapi::CheckItem> batch(checks.begin() + static_cast<ptrdiff_t>(start),
                                           checks.begin() + static_cast<ptrdiff_t>(end));
    auto answer = client->Check(context::Context::Background(), batch);
    if (!answer) return fail(answer.error());
    const auto& results = answer->Record.Results;
    if (results.size() != batch.size()) {
      return fail(errors::Errorf("Wispen Intel answered {} results for {} artifacts",
                                 results.size(), batch.size()));
    }
    for (size_t k = 0; k < results.size(); ++k) {
      const intelapi::CheckOutcome& o = results[k];
      installedRow& row = rows[first + start + k];
      installedIntel& i = *row.Intel;
      i.Status = o.Status;
      i.Risk = o.Risk;
      i.Coverage = o.Coverage;
      i.Guidance = o.Guidance;
      const bool matched = o.Status == "matched";
      if (matched && !o.Matches.empty()) i.Match = o.Matches[0].EntityKey;
      i.NameOnly = matched && (nameOnlyBasis(i.Basis) || o.MatchedBy == "text");
      row.Verdict = matched && !o.Risk.empty() ? o.Risk : o.Status;
    }
  }
  return std::nullopt;
}

std::string installedRowFails(const sc::Gate& gate, const installedRow& row) {
  if (row.Socket) return gate.Fails(*row.Socket);
  if (!row.Intel) return "";
  const installedIntel& i = *row.Intel;
  if (i.Status == "matched" && !gate.FailOn.empty()) {
    std::optional<int> rank = riskRank(i.Risk);
    if (!rank) rank = legacyRiskRank(i.Risk);
    if (!rank) return "risk " + termLine(orDash(i.Risk), 16) + " not recognized";
    if (*rank >= 4 || (*rank == 3 && gate.FailOn == "warn")) {
      return "intel risk " + termLine(i.Risk, 16);
    }
  }
  if (gate.Strict) {
    if (i.Status == "matched") {
      return i.Risk == "unchecked" ? "not checked: listed but not analyzed" : "";
    }
    return "not checked: " + termLine(i.Status, 32);
  }
  return "";
}

Status runPackagesInstalled(cli::Command& c, const std::vector<std::string>&) {
  auto gate = packagesGate(c);
  if (!gate) return gate.error();
  const endpoint::inventory::Result inventory = scanInventory(!flagBool(c, "no-project"));
  std::vector<sc::ServerPackage> servers = sc::ServerPackages(inventory);
  const std::vector<std::string> names = agentskills::Names();
  auto [items, skipped] = intel::FromInventory(flagBool(c, "include-private-names"),
                                               intel::WispenSkill({names.begin(), names.end()}),
                                               inventory);
  std::erase_if(items, [](const intel::Installed& i) {
    return i.Kind == "mcp" && (i.Basis == "npm package in its launch command" ||
                               i.Basis == "PyPI package in its launch command");
  });
  installedReport report;
  report.DryRun = flagBool(c, "dry-run");
  for (const intel::Installed& i : items) report.SentIntel.push_back({i.Q, i.Kind});
  report.Skipped = skipped;
  auto client = newSocketClient();
  const bool can_ask = client.has_value();
  const bool organization = can_ask && client->HasOrganization();
  for (const sc::ServerPackage& s : servers) {
    if (can_ask && (organization || (s.Package.Ecosystem == "npm" && s.Package.Exact))) {
      report.SentSocket.push_back(s.Package.PURL);
    }
  }
  cli::Writer& out = c.OutOrStdout();
  const bool json = flagBool(c, "json");
  if (report.DryRun) {
    if (json) return packagescmd::writeInstalledJSON(out, report);
    packagescmd::printInstalledDryRun(out, report);
    return {};
  }
  if (!servers.empty() && can_ask && !organization) {
    if (auto st = refuseAnonymousGate(*client, *gate); !st) return st.error();
  }
  std::vector<Error> errs;
  if (!servers.empty()) {
    std::vector<sc::Package> packages;
    for (const sc::ServerPackage& s : servers) packages.push_back(s.Package);
    ServerCheck checked = checkServerPackages(packages);
    if (checked.error) {
      errs.push_back(*checked.error);
      report.Errors.push_back(checked.error->Message());
    }
    report.SocketRoute = checked.route;
    for (size_t i = 0; i < servers.size() && i < checked.results.size(); ++i) {
      installedRow row;
      row.Source = "socket";
      row.Kind = "mcp";
      row.Name = servers[i].Package.Name.empty() ? servers[i].Package.Spec : servers[i].Package.Name;
      row.Version = servers[i].Package.Version;
      row.Verdict = checked.results[i].Level;
      row.FoundIn = servers[i].FoundIn;
      row.Socket = checked.results[i];
      report.Results.push_back(std::move(row));
    }
  }
  if (!items.empty()) {
    if (auto err = checkIntelItems(items, report.SentIntel, report.Results)) {
      errs.push_back(*err);
      report.Errors.push_back(err->Message());
    }
  }
  if (json) {
    if (auto st = packagescmd::writeInstalledJSON(out, report); !st) return st.error();
  } else {
    packagescmd::printInstalledReport(out, report);
  }
  std::vector<std::string> failing;
  for (const installedRow& row : report.Results) {
    std::string reason = installedRowFails(*gate, row);
    if (!reason.empty()) failing.push_back(fmt::format("{} ({})", termLine(row.Name, 80), reason));
  }
  if (gate->Strict) {
    for (const intel::Skipped& s : report.Skipped) {
      if (s.Reason == "Wispen's own") continue;
      failing.push_back(fmt::format("{} (not checked: {})", termLine(s.Name, 80),
                                    termLine(s.Reason, 120)));
    }
  }
  if (!failing.empty()) {
    errs.push_back(errors::Error::FromErrno(
        0, fmt::format("{}: {}", errPackagesCheckFailed.text, joined(failing, ", ")),
        &errPackagesCheckFailed));
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return errors::Join(std::move(errs));
}

}  // namespace

std::unique_ptr<cli::Command> newPackagesInstalledCommand() {
  auto installed = std::make_unique<cli::Command>(
      "installed", "Check the MCP servers and skills installed on this machine");
  installed->long_help =
      "Check the MCP servers and agent skills that the inventory finds in each runtime's own\n"
      "config. An MCP server launched from an npm or PyPI package of the public registry (npx,\n"
      "uvx, pipx run, ...) is checked against Socket by the version its launch command pins, or\n"
      "as a package when it pins none. A skill that the skills CLI installed from GitHub is\n"
      "checked against Wispen Intel by its exact key.\n"
      "\n"
      "By default only those public identifiers are sent. --include-private-names also sends to\n"
      "Wispen Intel what may be private (a server's configured name when its command names no\n"
      "package, a package from a private registry or index, the name of a skill with no GitHub\n"
      "source), never to Socket. Paths, URLs, environment and other arguments are never sent.\n"
      "\n"
      "The SOURCE column says which service answered. Socket rows use the levels of wispen\n"
      "packages check; Intel rows show its risk, and --fail-on maps onto it (malware and error\n"
      "fail on high, warn also fails on medium). --fail-on-vuln applies to Socket rows only.\n"
      "--strict also fails on anything that could not be checked, including not_found and\n"
      "ambiguous Intel answers. Not found never means safe.";
  installed->args = cli::NoArgs();
  installed->Flags().String("fail-on", 0, "malware",
                            "Exit non-zero when a Socket package is at or above this level "
                            "(malware, error, warn or none); Intel's high fails malware and error, "
                            "and medium also fails warn");
  installed->Flags().String("fail-on-vuln", 0, "",
                            "Exit non-zero when a Socket package has a vulnerability at or above "
                            "this severity (critical, high, medium or low)");
  installed->Flags().Bool("strict", 0, false,
                          "Also exit non-zero when a server or skill could not be checked");
  installed->Flags().Bool("json", 0, false, "Print the result as JSON");
  installed->Flags().Bool("include-private-names", 0, false,
                          "Also send Wispen Intel names that may be private (never sent to Socket)");
  installed->Flags().Bool("no-project", 0, false,
                          "Leave out project-scoped config in the current directory");
  installed->Flags().Bool("dry-run", 0, false, "List what would be sent, and send nothing");
  installed->run = runPackagesInstalled;
  installed->silence_usage = true;
  return installed;
}

}  // namespace wispen::cmd
