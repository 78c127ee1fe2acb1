// The supply-chain check: which packages a shell command line would install,
// which of them come from their ecosystem's public registry with nothing in
// the command or its environment that could redirect them (everything else
// is skipped with a reason), the package-risk service's verdict for the
// rest graded into a level, and the gate that fails on a level, a
// vulnerability severity or an unchecked package. Also the packages that
// installed MCP servers launch and those that recorded agent commands
// installed. Reads configuration files, never contacts a registry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/intel/intel.h"
#include "internal/launchpkg/launchpkg.h"
#include "internal/supplychain/socket.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::supplychain {

namespace detail {
struct SourceCache;
}

// The records the package-risk client and the check share.
using socketapi::Alert;
using socketapi::Time;
using socketapi::Vulnerability;

// One package a command installs.
struct Package {
  int Command = 0;  // the position of its command within the line, from 0
  std::string Ecosystem;
  std::string Spec;
  std::string Name;
  std::string Version;
  std::string Source;  // "registry", "git", "url" or "path"
  std::string Registry;
  std::string PURL;  // set only for a package that will be checked
  bool Exact = false;
  // "configured_registry", "git", "url", "path", "private_registry" or
  // "unnamed"; empty for a package that will be checked.
  std::string Skipped;
};

// One checked or skipped package.
struct Result {
  supplychain::Package Package;
  std::string Status;  // "skipped" or the verdict's status
  std::string Level;   // "ok", "warn", "error", "malware", "vulnerable" or "unchecked"
  std::string Action;
  bool Malware = false;
  std::vector<supplychain::Vulnerability> Vulnerabilities;
  std::vector<supplychain::Alert> Alerts;
  Time PublishedAt;
  std::string Error;
};

// The fail rule.
struct Gate {
  std::string FailOn;      // "malware", "error", "warn" or empty
  std::string FailOnVuln;  // "critical", "high", "medium", "low" or empty
  bool Strict = false;     // a package that was not checked fails
  // Why the result fails the gate; empty when it passes.
  std::string Fails(const Result& result) const;
};

// Where a command line runs.
struct Environment {
  launchpkg::RegistryEnv Registries;
  std::string GoEnvFile;    // empty for none
  bool DirUnknown = false;  // the working directory is not known
};

// This process: its registry environment and the Go environment file
// (GOENV, else go/env under the user's configuration folder).
Environment CurrentEnvironment();

// The packages the line installs, in command order, and whether the line
// could not be read to its end. Never fails.
std::pair<std::vector<Package>, bool> FromLine(std::string_view line, const Environment& env);

// One result per package in order, and the route ("organization",
// "malware", or empty when nothing was sent). The client's error comes back
// unchanged, except the anonymous route's 404, which wraps
// ErrMalwareRouteUnavailable.
struct CheckOutcome {
  std::string Route;
  std::vector<Result> Results;
};
inline constexpr errors::Sentinel ErrMalwareRouteUnavailable{
    "Socket's anonymous malware route is not available"};
errors::Result<CheckOutcome> Check(const context::Context& ctx, const socketapi::Client& client,
                                   const std::vector<Package>& packages);

// Gate values, compared exactly; "none" and "" give "".
errors::Result<std::string> ParseLevel(std::string_view text);
errors::Result<std::string> ParseSeverity(std::string_view text);

// A package an installed MCP server launches, and where.
struct ServerPackage {
  supplychain::Package Package;
  std::vector<intel::InstalledSource> FoundIn;
};

// The install a server's resolved public launch package amounts to, if any.
std::pair<morvellanobserve::shellcmd::PackageInstall, bool> serverInstall(
    const endpoint::inventory::MCPServer& server);

// Servers whose launch package is public, one entry per package URL (the
// first server's fields), ordered by URL; each found-in list sorted.
std::vector<ServerPackage> ServerPackages(const endpoint::inventory::Result& inventory);

// One sighting of a recorded install.
struct Sighting {
  Time When;
  std::string Harness;
  std::string Session;
};

// One distinct package of the recorded installs.
struct Recorded {
  supplychain::Package Package;  // Command always 0
  int64_t Installs = 0;
  Sighting First;
  Sighting Last;
};

// Collects the packages recorded command lines installed. One task only.
class Recorder {
 public:
  explicit Recorder(Environment env);
  ~Recorder();
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;

  // Records one line run in `dir`; a call id added before makes this do
  // nothing (an empty one is never remembered). A missing or vanished
  // directory marks the line's directory unknown.
  void Add(std::string_view line, const std::string& dir, const std::string& call_id,
           std::chrono::system_clock::time_point when, const std::string& harness,
           const std::string& session);

  // Every distinct package, newest last sighting first (first-seen order
  // among equal times).
  std::vector<supplychain::Recorded> Recorded() const;

  int64_t Commands = 0;
  int64_t IncompleteCommands = 0;

 private:
  Environment env_;
  std::map<std::string, supplychain::Recorded> records_;
  std::vector<std::string> order_;
  std::map<std::string, bool> calls_;
  // Registry, cargo and Go facts shared by the lines.
  std::unique_ptr<detail::SourceCache> cache_;
};

}  // namespace wispen::supplychain
