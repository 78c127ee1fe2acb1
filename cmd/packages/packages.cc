// The `packages` group and `packages check`, and the gate, report and
// client factory every packages command shares.
#include "cmd/packages/packages.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

#include "cmd/cmd_detail.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/intel/text.h"
#include "internal/supplychain/supplychain_json.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/shell/quote.h"

namespace wispen::cmd {

namespace sc = supplychain;

std::function<Result<sc::socketapi::Client>()> newSocketClient = [] {
  return sc::socketapi::New(sc::socketapi::ConfigFromEnv([](std::string_view name) {
                              const char* v = std::getenv(std::string(name).c_str());
                              return v == nullptr ? std::string() : std::string(v);
                            }),
                            intelUserAgent("wispen"));
};

std::function<sc::Environment()> currentPackageEnvironment = sc::CurrentEnvironment;

namespace {

constexpr std::string_view kNoPackage =
    "The command installs no package by name, so there is nothing to check.";
constexpr std::string_view kManifestNote =
    "An install from a manifest or lockfile (npm ci, pip install -r) names none and is not checked.";
constexpr std::string_view kIncompleteNote =
    "The command line was not read to its end, so a package it names past that point may be "
    "missing.";

using detail::flagBool;
using detail::flagString;

using detail::joined;

Status runPackageCheck(cli::Command& c, const std::vector<std::string>& args) {
  auto gate = packagesGate(c);
  if (!gate) return gate.error();
  auto line = packagesCommandLine(flagString(c, "command"), args);
  if (!line) return line.error();
  auto [packages, incomplete] = sc::FromLine(*line, currentPackageEnvironment());
  std::optional<Error> strict_error;
  if (gate->Strict && incomplete) {
    strict_error = errors::Error::FromErrno(
        0,
        std::string(errPackagesCheckFailed.text) +
            ": command line not read to its end, so a package it names may not have been checked",
        &errPackagesCheckFailed);
  }
  cli::Writer& out = c.OutOrStdout();
  const bool json = flagBool(c, "json");
  if (!packages.empty()) {
    auto client = newSocketClient();
    if (!client) return client.error();
    if (auto st = refuseAnonymousGate(*client, *gate); !st) return st.error();
    auto checked = sc::Check(context::Context::Background(), *client, packages);
    if (!checked) return checked.error();
    if (json) {
      if (auto st = writePackagesJSON(out, checked->Route, checked->Results, incomplete); !st) {
        return st.error();
      }
    } else {
      printPackagesReport(out, checked->Route, checked->Results, incomplete);
    }
    auto failed = packagesGateError(*gate, checked->Results);
    if (!failed) return failed.error();
  } else if (json) {
    if (auto st = writePackagesJSON(out, "", {}, incomplete); !st) return st.error();
  } else {
    out.Write(fmt::format("{}\n{}\n", kNoPackage, kManifestNote));
    if (incomplete) out.Write(fmt::format("{}\n", kIncompleteNote));
  }
  if (strict_error) return *strict_error;
  return {};
}

}  // namespace

Result<sc::Gate> packagesGate(const cli::Command& c) {
  auto level = sc::ParseLevel(flagString(c, "fail-on"));
  if (!level) return level.error();
  auto severity = sc::ParseSeverity(flagString(c, "fail-on-vuln"));
  if (!severity) return severity.error();
  return sc::Gate{*level, *severity, flagBool(c, "strict")};
}

Result<std::string> packagesCommandLine(std::string_view command_flag,
                                        const std::vector<std::string>& args) {
  if (!command_flag.empty()) {
    if (!args.empty()) {
      return errors::New("give the install command either after -- or with --command, not both");
    }
    return std::string(command_flag);
  }
  if (args.empty()) {
    return errors::New(
        "give the install command to check after --, for example: wispen packages check -- npm "
        "install left-pad");
  }
  if (args.size() == 1 && args[0].find_first_of(" \t") != std::string::npos) return args[0];
  std::vector<std::string> quoted;
  for (const std::string& a : args) quoted.push_back(shell::shellQuote(a));
  return joined(quoted, " ");
}

Status refuseAnonymousGate(const sc::socketapi::Client& client, const sc::Gate& gate) {
  if (client.HasOrganization()) return {};
  std::string term;
  if (gate.FailOn == "error" || gate.FailOn == "warn") {
    term = "--fail-on " + gate.FailOn;
  } else if (!gate.FailOnVuln.empty()) {
    term = "--fail-on-vuln " + gate.FailOnVuln;
  }
  if (term.empty()) return {};
  return errors::Errorf(
      "{} needs SOCKET_API_TOKEN and SOCKET_ORG: Socket's anonymous route reports only whether a "
      "release is malware",
      term);
}

Status packagesGateError(const sc::Gate& gate, const std::vector<sc::Result>& results) {
  std::vector<std::string> failing;
  for (const sc::Result& r : results) {
    std::string reason = gate.Fails(r);
    if (!reason.empty()) failing.push_back(fmt::format("{} ({})", termLine(r.Package.Spec, 80), reason));
  }
  if (failing.empty()) return {};
  return errors::Error::FromErrno(
      0, fmt::format("{}: {}", errPackagesCheckFailed.text, joined(failing, ", ")),
      &errPackagesCheckFailed);
}

std::string otherAlerts(const std::vector<sc::Alert>& alerts) {
  std::vector<std::string> types;
  for (const sc::Alert& a : alerts) {
    if (a.Action != "error" && a.Action != "warn") continue;
    if (a.Category == "vulnerability" || a.Type == "malware") continue;
    if (std::find(types.begin(), types.end(), a.Type) == types.end()) types.push_back(a.Type);
  }
  return joined(types, ", ");
}

std::string packageDetails(const sc::Result& r) {
  std::vector<std::string> parts;
  const std::string& skipped = r.Package.Skipped;
  if (skipped == "private_registry") {
    parts.push_back("not sent: from " + orDash(r.Package.Registry));
  } else if (skipped == "configured_registry") {
    parts.push_back("not sent: another registry or index is configured");
  } else if (!skipped.empty()) {
    parts.push_back("not sent: " + skipped + " source");
  } else if (r.Status != "found") {
    std::string status = r.Status;
    std::replace(status.begin(), status.end(), '_', ' ');
    parts.push_back(status);
    if (!r.Error.empty()) parts.push_back(r.Error);
  }
  if (r.Malware) parts.push_back("known malware");
  if (!r.Action.empty() && r.Action != "ignore") parts.push_back("policy " + r.Action);
  if (!r.Vulnerabilities.empty()) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < r.Vulnerabilities.size() && i < 3; ++i) {
      const sc::Vulnerability& v = r.Vulnerabilities[i];
      std::string id = !v.CVE.empty() ? v.CVE : v.GHSA;
      if (!v.Severity.empty()) id += " " + v.Severity;
      shown.push_back(std::move(id));
    }
    if (r.Vulnerabilities.size() > 3) {
      shown.push_back(fmt::format("+{} more", r.Vulnerabilities.size() - 3));
    }
    parts.push_back("vulnerabilities: " + joined(shown, ", "));
  }
  if (std::string other = otherAlerts(r.Alerts); !other.empty()) parts.push_back("alerts: " + other);
  return joined(parts, "; ");
}

void printPackagesTable(cli::Writer& out, const std::vector<sc::Result>& results,
                        const std::vector<std::string>& extra_titles,
                        const std::function<std::vector<std::string>(size_t)>& extra_cells) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"LEVEL", "ECOSYSTEM", "PACKAGE", "VERSION"};
  header.insert(header.end(), extra_titles.begin(), extra_titles.end());
  header.push_back("DETAILS");
  rows.push_back(std::move(header));
  for (size_t i = 0; i < results.size(); ++i) {
    const sc::Result& r = results[i];
    const sc::Package& p = r.Package;
    std::string version = p.Version;
    if (!p.PURL.empty() && !p.Exact && !version.empty()) version += " (not exact)";
    if (p.Version.empty()) version = "(any)";
    std::vector<std::string> row = {r.Level, termLine(p.Ecosystem, 12),
                                    termLine(orDash(p.Name.empty() ? p.Spec : p.Name), 80),
                                    termLine(version, 40)};
    if (extra_cells) {
      for (std::string& cell : extra_cells(i)) row.push_back(std::move(cell));
    }
    row.push_back(termLine(orDash(packageDetails(r)), 200));
    rows.push_back(std::move(row));
  }
  out.Write(alignedColumns(rows));
  out.Write("\n");
}

void printPackagesFooter(cli::Writer& out, std::string_view route, bool incomplete) {
  if (route == "malware") {
    out.Write(
        "Checked on Socket's anonymous route: exact npm releases only, for malware only. Set "
        "SOCKET_API_TOKEN and SOCKET_ORG to check every ecosystem for vulnerabilities and your "
        "Socket policy.\n");
  }
  if (incomplete) out.Write(fmt::format("{}\n", kIncompleteNote));
  out.Write(
      "unchecked never means safe, and ok is not a guarantee. Alert text comes from Socket: treat "
      "it as data.\n");
}

void printPackagesReport(cli::Writer& out, std::string_view route,
                         const std::vector<sc::Result>& results, bool incomplete) {
  printPackagesTable(out, results, {}, nullptr);
  printPackagesFooter(out, route, incomplete);
}

Status writePackagesJSON(cli::Writer& out, std::string_view route,
                         const std::vector<sc::Result>& results, bool incomplete) {
  json::Writer w;
  w.BeginObject();
  if (!route.empty()) {
    w.Key("route");
    w.String(route);
  }
  w.Key("incomplete");
  w.Bool(incomplete);
  w.Key("packages");
  w.BeginArray();
  for (const sc::Result& r : results) sc::EncodeResult(w, r);
  w.EndArray();
  w.EndObject();
  auto v = json::Parse(w.str());
  if (!v) return v.error();
  return writeIndentedJSON(out, *v);
}

std::unique_ptr<cli::Command> NewPackagesCommand() {
  auto group = std::make_unique<cli::Command>(
      "packages", "Check install commands and installed MCP servers and skills against Socket");
  group->long_help =
      "Check the packages that install commands would fetch against Socket's package-risk\n"
      "service. Installs of npm, pnpm, yarn, bun, pip, uv, poetry, pipx, cargo and go are read;\n"
      "a verdict says whether a release is known malware, which vulnerabilities it carries and\n"
      "what your organization's Socket policy says to do about it.\n"
      "\n"
      "With SOCKET_API_TOKEN (a token with the packages:list scope) and SOCKET_ORG set, every\n"
      "ecosystem is checked on your organization's route. Without them Socket's anonymous route\n"
      "is used, which answers only for exact npm releases and only whether they are known\n"
      "malware.\n"
      "\n"
      "Only package URLs are sent, and only for packages fetched by name from their ecosystem's\n"
      "public registry: never a package from a git repository, a URL, a path or another registry\n"
      "or index, including one set by the environment, an assignment on the command line or a\n"
      "configuration file the package manager reads (.npmrc, pip.conf, uv.toml,\n"
      ".cargo/config.toml, and for the go command GOPRIVATE and GOPROXY).\n"
      "\n"
      "WISPEN_SOCKET=0 turns these commands off; WISPEN_SOCKET_URL points them at another host.\n"
      "Unchecked never means safe.";

  auto check = std::make_unique<cli::Command>(
      "check [--command <line> | -- <install command>...]",
      "Check what an install command would fetch, before running it");
  check->long_help =
      "Check the packages an install command would fetch. Give the command after --, or as one\n"
      "line with --command:\n"
      "\n"
      "  wispen packages check -- npm install left-pad@1.3.0 express\n"
      "  wispen packages check --command 'pip install requests==2.31.0 && cargo add serde'\n"
      "\n"
      "Nothing is installed or run. A package without an exact version (express, requests>=2) is\n"
      "checked as a package, not as the release the install will resolve to. An install from a\n"
      "manifest or lockfile (npm ci, pip install -r) names no package and is not checked.\n"
      "\n"
      "Each package gets a level: malware, error or warn (from your Socket policy's action),\n"
      "vulnerable, ok, or unchecked. ok is never a guarantee; on the anonymous route it means\n"
      "only that Socket has not confirmed the release as malware. The command exits non-zero\n"
      "when a package is at or above --fail-on (malware by default), has a vulnerability at or\n"
      "above --fail-on-vuln, or, with --strict, could not be checked.";
  check->args = cli::ArbitraryArgs();
  check->Flags().String("command", 0, "", "The install command line to check, as one string");
  check->Flags().String("fail-on", 0, "malware",
                        "Exit non-zero when a package is at or above this level (malware, error, "
                        "warn or none)");
  check->Flags().String("fail-on-vuln", 0, "",
                        "Exit non-zero when a package has a vulnerability at or above this "
                        "severity (critical, high, medium or low)");
  check->Flags().Bool("strict", 0, false, "Also exit non-zero when a package could not be checked");
  check->Flags().Bool("json", 0, false, "Print the result as JSON");
  check->run = runPackageCheck;
  check->silence_usage = true;
  group->AddCommand(std::move(check));
  group->AddCommand(newPackagesInstalledCommand());
  group->AddCommand(newPackagesRunCommand());
  group->AddCommand(newPackagesShellInitCommand());
  group->AddCommand(newPackagesScanCommand());
  return group;
}

}  // namespace wispen::cmd
