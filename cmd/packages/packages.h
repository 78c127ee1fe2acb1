// The `packages` command group: what an install command line would fetch,
// checked against the package-risk service before anything runs, with one
// gate (--fail-on, --fail-on-vuln, --strict), one report (a table with
// DETAILS, or JSON) and one refusal of gates the anonymous route cannot
// answer. Every text the service returns is one safe terminal line before
// it is printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/supplychain/supplychain.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewPackagesCommand();

// The identities of a failed gate and of an install that was not run.
inline constexpr errors::Sentinel errPackagesCheckFailed{"packages check failed"};
inline constexpr errors::Sentinel errCommandNotRun{"the command was not run"};

// The package-risk client of the packages commands: the process
// environment's settings and this build's User-Agent; replaceable in tests.
extern std::function<Result<supplychain::socketapi::Client>()> newSocketClient;
// Where a command line runs; replaceable in tests.
extern std::function<supplychain::Environment()> currentPackageEnvironment;

// The gate of --fail-on, --fail-on-vuln and --strict; the level is parsed
// first and the first error returned.
Result<supplychain::Gate> packagesGate(const cli::Command& c);

// The one line to check: --command's value, a single argument holding a
// blank or tab as it is, else the arguments shell-quoted and joined.
Result<std::string> packagesCommandLine(std::string_view command_flag,
                                        const std::vector<std::string>& args);

// An error when the client would use the anonymous route and the gate asks
// for more than whether a release is malware.
Status refuseAnonymousGate(const supplychain::socketapi::Client& client,
                           const supplychain::Gate& gate);

// Nothing when every result passes, else "packages check failed: SPEC
// (REASON), ..." wrapping errPackagesCheckFailed.
Status packagesGateError(const supplychain::Gate& gate,
                         const std::vector<supplychain::Result>& results);

// The DETAILS cell of one result, and the alert types worth naming there.
std::string packageDetails(const supplychain::Result& r);
std::string otherAlerts(const std::vector<supplychain::Alert>& alerts);

// The package table: LEVEL, ECOSYSTEM, PACKAGE, VERSION, the extra
// columns, DETAILS; then one empty line.
void printPackagesTable(cli::Writer& out, const std::vector<supplychain::Result>& results,
                        const std::vector<std::string>& extra_titles,
                        const std::function<std::vector<std::string>(size_t)>& extra_cells);
void printPackagesFooter(cli::Writer& out, std::string_view route, bool incomplete);
void printPackagesReport(cli::Writer& out, std::string_view route,
                         const std::vector<supplychain::Result>& results, bool incomplete);
// {"route", "incomplete", "packages"} indented by two spaces; the route is
// left out when empty.
Status writePackagesJSON(cli::Writer& out, std::string_view route,
                         const std::vector<supplychain::Result>& results, bool incomplete);

// The `run` and `shell-init` commands (run.cc), and the shell text
// of shell-init: "shell must be bash, zsh or fish, not %q" for any other.
std::unique_ptr<cli::Command> newPackagesRunCommand();
std::unique_ptr<cli::Command> newPackagesShellInitCommand();
Result<std::string> packagesShellInit(std::string_view shell);

// ---- packages installed (installed.cc, report.cc) ----

std::unique_ptr<cli::Command> newPackagesInstalledCommand();
// The inventory of this machine, with the current directory's project
// configuration when asked; replaceable in tests.
extern std::function<endpoint::inventory::Result(bool include_project)> scanInventory;

// ---- packages scan (scan.cc) ----

// Distinct package URLs one scan sends at most.
inline constexpr size_t kScanSendLimit = 1024;

// One recorded command run.
struct packagesScanRun {
  std::string command;
  std::string workingDir;
  std::string call;  // session id, NUL, tool call id; empty without a call id
  supplychain::Sighting seen;
};

std::unique_ptr<cli::Command> newPackagesScanCommand();

// A denial: action "policy.blocked" or "approval.denied", a denying approval
// decision, or an enforced "deny" policy decision.
bool eventDenied(const morvellanobserve::Event& e);
// A denial at the run's time or at most 60 seconds after it.
bool deniedSoonAfter(const std::vector<std::chrono::system_clock::time_point>& denials,
                     std::chrono::system_clock::time_point run);
// The runs of the records (in append order), denied calls left out.
std::vector<packagesScanRun> packagesScanRuns(
    const std::vector<endpoint::dashboard::logread::EventRecord>& records);
// Marks every counting package past the first 1024 distinct URLs "limit";
// the number marked.
size_t limitScanPackages(std::vector<supplychain::Package>& packages, bool organization);
Status writePackagesScanJSON(cli::Writer& out, std::string_view route, int64_t commands,
                             int64_t incomplete, const std::vector<supplychain::Result>& results,
                             const std::vector<supplychain::Recorded>& recorded);

}  // namespace wispen::cmd
