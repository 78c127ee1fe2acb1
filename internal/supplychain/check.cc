// The supply-chain check: packages of a line, their verdicts and levels,
// and the gate.
#include <fmt/format.h>

#include <optional>
#include <set>

#include "internal/supplychain/purl.h"
#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_detail.h"
#include "lib/textquote/textquote.h"

namespace wispen::supplychain {
namespace {

namespace shellcmd = morvellanobserve::shellcmd;

int LevelRank(std::string_view level) {
  if (level == "warn") return 1;
  if (level == "error") return 2;
  if (level == "malware") return 3;
  return 0;
}

int SeverityRank(std::string_view severity) {
  if (severity == "low") return 1;
  if (severity == "medium" || severity == "middle") return 2;
  if (severity == "high") return 3;
  if (severity == "critical") return 4;
  return 0;
}

using detail::Lower;

std::string LevelOf(const Result& r) {
  if (r.Malware) return "malware";
  if (r.Status != "found") return "unchecked";
  if (r.Action == "error") return "error";
  if (r.Action == "warn") return "warn";
  if (!r.Vulnerabilities.empty()) return "vulnerable";
  return "ok";
}

}  // namespace

std::pair<std::vector<Package>, bool> FromLine(std::string_view line, const Environment& env) {
  return detail::fromLine(line, env, nullptr);
}

std::pair<std::vector<Package>, bool> detail::fromLine(std::string_view line,
                                                       const Environment& env,
                                                       detail::SourceCache* cache) {
  shellcmd::Analysis a = shellcmd::Read(line);
  std::vector<Package> out;
  std::optional<detail::sources> facts;
  for (size_t c = 0; c < a.PackageInstalls.size() && c < a.Commands.size(); ++c) {
    for (const shellcmd::PackageInstall& install : a.PackageInstalls[c]) {
      Package p;
      p.Command = static_cast<int>(c);
      p.Ecosystem = install.Ecosystem;
      p.Spec = install.Spec;
      p.Name = install.Name;
      p.Version = install.Version;
      p.Source = install.Source;
      p.Registry = install.Registry;
      PURLResult url = PURL(install);
      bool configured = false;
      if (url.Made) {
        if (!facts) facts = detail::newSources(env, a.Commands, cache);
        configured = facts->Private(a.Commands[c], install);
      }
      if (configured) {
        p.Skipped = "configured_registry";
      } else if (url.Made) {
        p.PURL = std::move(url.URL);
        p.Exact = url.Exact;
      } else if (p.Source == "git" || p.Source == "url" || p.Source == "path") {
        p.Skipped = p.Source;
      } else {
        p.Skipped = p.Name.empty() ? "unnamed" : "private_registry";
      }
      out.push_back(std::move(p));
    }
  }
  return {std::move(out), a.Incomplete};
}

errors::Result<CheckOutcome> Check(const context::Context& ctx, const socketapi::Client& client,
                                   const std::vector<Package>& packages) {
  CheckOutcome outcome;
  outcome.Results.reserve(packages.size());
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const Package& p : packages) {
    Result r;
    r.Package = p;
    r.Status = "skipped";
    r.Level = "unchecked";
    outcome.Results.push_back(std::move(r));
    if (!p.PURL.empty() && p.Skipped.empty() && seen.insert(p.PURL).second) urls.push_back(p.PURL);
  }
  if (urls.empty()) return outcome;
  const bool org = client.HasOrganization();
  auto verdicts = org ? client.Check(ctx, urls) : client.CheckMalware(ctx, urls);
  if (!verdicts) {
    if (!org) {
      if (auto api = socketapi::AsAPIError(verdicts.error()); api && api->StatusCode == 404) {
        // The text begins with the sentinel's own words; its identity lets a
        // caller test for the case.
        return errors::Error::FromErrno(
            0,
            fmt::format("{}; set SOCKET_API_TOKEN and SOCKET_ORG to check on your organization's "
                        "route ({})",
                        ErrMalwareRouteUnavailable.text, verdicts.error().Message()),
            &ErrMalwareRouteUnavailable);
      }
    }
    return verdicts.error();
  }
  outcome.Route = org ? "organization" : "malware";
  std::map<std::string, const socketapi::Verdict*> by_url;
  for (const socketapi::Verdict& v : *verdicts) by_url.emplace(v.PURL, &v);
  for (Result& r : outcome.Results) {
    if (r.Package.PURL.empty() || !r.Package.Skipped.empty()) continue;
    socketapi::Verdict missing;
    missing.Status = "not_found";
    auto it = by_url.find(r.Package.PURL);
    const socketapi::Verdict& v = it != by_url.end() ? *it->second : missing;
    r.Status = v.Status;
    r.Action = v.Action;
    r.Malware = v.Malware;
    r.Error = v.Error;
    r.Vulnerabilities = v.Vulnerabilities;
    r.Alerts = v.Alerts;
    if (!v.PublishedAt.IsZero()) r.PublishedAt = v.PublishedAt;
    r.Level = LevelOf(r);
  }
  return outcome;
}

errors::Result<std::string> ParseLevel(std::string_view text) {
  if (text == "malware" || text == "error" || text == "warn") return std::string(text);
  if (text == "none" || text.empty()) return std::string();
  return errors::Errorf("--fail-on must be malware, error, warn or none, not {}",
                        textquote::Quote(text));
}

errors::Result<std::string> ParseSeverity(std::string_view text) {
  if (text == "critical" || text == "high" || text == "medium" || text == "low") {
    return std::string(text);
  }
  if (text == "none" || text.empty()) return std::string();
  return errors::Errorf("--fail-on-vuln must be critical, high, medium, low or none, not {}",
                        textquote::Quote(text));
}

std::string Gate::Fails(const Result& result) const {
  if (!FailOn.empty() && LevelRank(result.Level) > 0 &&
      LevelRank(result.Level) >= LevelRank(FailOn)) {
    return result.Level;
  }
  if (!FailOnVuln.empty()) {
    const int want = SeverityRank(FailOnVuln);
    for (const Vulnerability& v : result.Vulnerabilities) {
      const int rank = SeverityRank(Lower(v.Severity));
      if (rank == 0 || rank >= want) {
        const std::string& id = !v.CVE.empty() ? v.CVE : v.GHSA;
        return fmt::format("{} ({})", id.empty() ? "a vulnerability" : id,
                           v.Severity.empty() ? "unrated" : v.Severity);
      }
    }
  }
  if (Strict && result.Level == "unchecked") {
    return "not checked: " + (result.Package.Skipped.empty() ? result.Status : result.Package.Skipped);
  }
  return "";
}

}  // namespace wispen::supplychain
