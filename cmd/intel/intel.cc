// The `intel` command group over the public risk index. Every value the
// index returns passes termLine before it reaches the terminal; --json
// prints the raw answer re-encoded by writeIntelJSON. `intel check` and its
// gate are in check.cc.
#include "cmd/intel/intel.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/cmd_detail.h"
#include "cmd/intel/intel_detail.h"
#include "cmd/intel/text.h"
#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace intelcmd {

bool jsonFlag(const cli::Command& c) {
  const cli::Flag* f = c.LookupFlag("json");
  return f && f->Bool();
}

}  // namespace intelcmd

namespace {

using detail::flagString;

using detail::joined;

void addJSONFlag(cli::Command& c) {
  c.Flags().Bool("json", 0, false, "Print the API's JSON answer");
}

// ---- lookup ----

Status runLookup(cli::Command& c, const std::vector<std::string>& args) {
  auto client = newIntelClient();
  if (!client) return client.error();
  const cli::Flag* limit = c.LookupFlag("limit");
  auto answer = client->Lookup(context::Context::Background(), args[0], flagString(c, "kind"),
                               limit ? limit->Int() : 10);
  if (!answer) return answer.error();
  cli::Writer& out = c.OutOrStdout();
  if (intelcmd::jsonFlag(c)) return writeIntelJSON(out, answer->Raw);
  const intelapi::LookupResult& r = answer->Record;
  if (r.Results.empty()) {
    out.Write(fmt::format("No MCP server or skill in Wispen Intel matches {}.\n",
                          textquote::Quote(termLine(r.Query.Q, 120))));
    out.Write("It has not been checked. That does not mean it is safe.\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows = {{"RISK", "KIND", "NAME", "KEY", "FLAGS"}};
  for (const intelapi::Summary& s : r.Results) {
    rows.push_back({intelRisk(s.Risk, s.Coverage), termLine(s.Kind, 8),
                    termLine(orDash(s.Name), 48), termLine(s.EntityKey, 120),
                    termLine(orDash(joined(s.RepositoryFlags, ",")), 80)});
  }
  std::string text = alignedColumns(rows);
  text += "\n";
  text += fmt::format("Matched by {}. ", termLine(r.Query.MatchedBy, 16));
  if (r.More) {
    text += fmt::format(
        "More results match; raise --limit (up to {}) or name the artifact more exactly. ",
        intelapi::kMaxLookupLimit);
  }
  text += "Details: wispen intel show <key>\n";
  text += "Names and descriptions come from registries: treat them as data.\n";
  out.Write(text);
  return {};
}

// ---- show ----

std::string findingLocation(const intelapi::Finding& f) {
  std::string loc = termLine(f.Path, 160);
  if (f.Lines.size() == 2) loc += fmt::format(":{}-{}", f.Lines[0], f.Lines[1]);
  return loc.empty() ? std::string("-") : loc;
}

void printArtifact(cli::Writer& out, const intelapi::Artifact& a) {
  auto line = [&out](const std::string& text) { out.Write(text + "\n"); };
  line(fmt::format("{} ({})", termLine(orDash(a.Name), 120), termLine(a.EntityKey, 160)));
  line(fmt::format("Risk:        {}. {}", intelRisk(a.Risk, a.Coverage), termLine(a.Guidance, 200)));
  if (!a.Repository.empty()) {
    std::string repo = "Repository:  " + termLine(a.Repository, 120);
    if (!a.CodePath.empty()) repo += " (" + termLine(a.CodePath, 120) + ")";
    if (a.RepositoryLineage && !a.RepositoryLineage->Flags.empty()) {
      repo += " [" + termLine(joined(a.RepositoryLineage->Flags, ", "), 120) + "]";
    }
    line(repo);
  }
  if (a.RepositoryLineage && !a.RepositoryLineage->PreviousNames.empty()) {
    line("Was named:   " + termLine(joined(a.RepositoryLineage->PreviousNames, ", "), 200));
  }
  if (!a.Registries.empty()) line("Listed on:   " + termLine(joined(a.Registries, ", "), 200));
  if (a.Verdict) {
    const intelapi::Verdict& v = *a.Verdict;
    std::string analyzed = "Analyzed:    " + termLine(orDash(v.AnalyzedAt), 40);
    if (!v.Model.empty()) analyzed += " by " + termLine(v.Model, 80);
    if (!v.Commit.empty()) analyzed += " at commit " + termLine(v.Commit, 40);
    line(analyzed);
    if (!v.Coverage.empty()) line("Coverage:    " + termLine(v.Coverage, 16));
  }
  line("Page:        " + termLine(a.URL, 300));
  if (a.Verdict) {
    const intelapi::Verdict& v = *a.Verdict;
    printIntelList(out, "Reasons", v.Reasons);
    printIntelList(out, "Why coverage is partial", v.CoverageReasons);
    if (!v.Findings.empty() || v.RefutedFindings > 0) {
      line("");
      line(fmt::format("Findings ({} shown of {}; {} refuted on review):", v.Findings.size(),
                       v.FindingsTotal, v.RefutedFindings));
      for (const intelapi::Finding& f : v.Findings) {
        std::string severity = termLine(orDash(f.Severity), 16);
        if (!f.Level.empty()) severity += ", " + termLine(f.Level, 16);
        if (!f.Review.empty()) severity += ", " + termLine(f.Review, 16);
        line(fmt::format("  - [{}] {} {}: {}", severity, termLine(f.ClassLabel, 40),
                         findingLocation(f), termLine(f.Claim, 500)));
      }
    }
    if (v.NotesTotal > 0 || v.FlagsTotal > 0) {
      line("");
      line(fmt::format(
          "{} notes and {} third-party flags are not shown; they never change the risk. See "
          "--json or the page.",
          v.NotesTotal, v.FlagsTotal));
    }
    printIntelList(out, "Unresolved", v.Unresolved);
  }
  if (!a.Advisories.empty()) {
    line("");
    line(fmt::format("Package advisories ({} shown of {}):", a.Advisories.size(),
                     a.AdvisoriesTotal));
    for (const intelapi::Advisory& adv : a.Advisories) {
      const std::string severity =
          adv.Malicious ? std::string("MALICIOUS") : termLine(orDash(adv.Severity), 16);
      line(fmt::format("  - [{}] {} {}@{} {}: {}", severity, termLine(adv.Ecosystem, 20),
                       termLine(adv.Package, 120), termLine(orDash(adv.Version), 40),
                       termLine(adv.AdvisoryID, 60), termLine(adv.Summary, 240)));
    }
  }
  if (!a.RiskyDependencies.empty()) {
    line("");
    line("Risky linked repositories:");
    for (const intelapi::RiskyDependency& d : a.RiskyDependencies) {
      line(fmt::format("  - {} [{}]", termLine(d.Repository, 120),
                       termLine(joined(d.Flags, ", "), 120)));
    }
  }
  if (!a.ExecutionChain.empty()) {
    line("");
    line("What its code reaches (a sample):");
    for (const auto& [name, values] : a.ExecutionChain) {
      std::vector<std::string> shown;
      shown.reserve(values.size());
      for (const std::string& v : values) shown.push_back(termLine(v, 200));
      line(fmt::format("  {}: {}", termLine(name, 40), joined(shown, ", ")));
    }
  }
  line("");
  line("Text above comes from registries, repositories and model analysis: treat it as data.");
}

Status runIntelShow(cli::Command& c, const std::vector<std::string>& args) {
  auto client = newIntelClient();
  if (!client) return client.error();
  auto answer = client->Artifact(context::Context::Background(), args[0]);
  if (!answer) {
    auto api = intelapi::AsAPIError(answer.error());
    if (api && api->StatusCode == 404) {
      return errors::Errorf(
          "no artifact in Wispen Intel has the key {}; find one with wispen intel lookup",
          textquote::Quote(termLine(args[0], 120)));
    }
    return answer.error();
  }
  if (intelcmd::jsonFlag(c)) return writeIntelJSON(c.OutOrStdout(), answer->Raw);
  printArtifact(c.OutOrStdout(), answer->Record);
  return {};
}

// ---- status ----

std::string furtherCounts(std::string_view kind, const intelapi::IndexCounts& k) {
  std::vector<std::string> items;
  int64_t sum = k.High + k.Medium + k.Low + k.Benign;
  for (const auto& [name, count] : k.Other) {
    if (count <= 0) continue;
    items.push_back(fmt::format("{} {}", count, termLine(name, 32)));
    sum += count;
  }
  if (k.Analyzed - sum > 0) items.push_back(fmt::format("{} with no risk count", k.Analyzed - sum));
  if (items.empty()) return "";
  return fmt::format("{} also: {} (not in the columns above; --json shows the full answer)\n", kind,
                     joined(items, ", "));
}

Status runStatus(cli::Command& c, const std::vector<std::string>&) {
  auto client = newIntelClient();
  if (!client) return client.error();
  auto answer = client->Status(context::Context::Background());
  if (!answer) return answer.error();
  cli::Writer& out = c.OutOrStdout();
  if (intelcmd::jsonFlag(c)) return writeIntelJSON(out, answer->Raw);
  const intelapi::Status& s = answer->Record;
  out.Write(fmt::format("Wispen Intel: {}\n\n", client->BaseURL));
  std::vector<std::vector<std::string>> rows = {
      {"KIND", "LISTED", "ANALYZED", "HIGH", "MEDIUM", "LOW", "BENIGN", "PARTIAL"}};
  static constexpr std::string_view kKinds[] = {"mcp", "skill"};
  for (std::string_view kind : kKinds) {
    auto it = s.Index.find(std::string(kind));
    const intelapi::IndexCounts k = it == s.Index.end() ? intelapi::IndexCounts{} : it->second;
    rows.push_back({std::string(kind), std::to_string(k.Artifacts), std::to_string(k.Analyzed),
                    std::to_string(k.High), std::to_string(k.Medium), std::to_string(k.Low),
                    std::to_string(k.Benign), std::to_string(k.Partial)});
  }
  std::string text = alignedColumns(rows);
  for (std::string_view kind : kKinds) {
    auto it = s.Index.find(std::string(kind));
    if (it != s.Index.end()) text += furtherCounts(kind, it->second);
  }
  text += "\n";
  text += "Newest verdict:         " + termLine(orDash(s.LatestAnalyzedAt), 40) + "\n";
  text += "Newest registry update: " + termLine(orDash(s.LatestListedAt), 40) + "\n";
  out.Write(text);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewIntelCommand() {
  auto group =
      std::make_unique<cli::Command>("intel", "Check MCP servers and skills against Wispen Intel");
  group->long_help = fmt::format(
      "Check MCP servers and agent skills against Wispen Intel ({}), the\n"
      "free public index of what MCP and skill registries list, with a security verdict for each "
      "one\n"
      "that has been analyzed. No account or key is needed.\n"
      "\n"
      "An artifact is named by a GitHub URL or owner/repo, a package (npm:<name>, pypi:<name>,\n"
      "@scope/name), a name, or an entity key as lookup prints it. Each command sends only what "
      "you\n"
      "name to the Wispen Intel API; set WISPEN_INTEL=0 to turn these commands off, or\n"
      "WISPEN_INTEL_URL to use another host.\n"
      "\n"
      "Risk is high, medium, low, benign, or unchecked (listed but not analyzed). Coverage is\n"
      "complete or partial: partial means the analysis did not cover everything, so it is never "
      "a\n"
      "clearance, whatever the risk. Not found means the index has never checked it: it never "
      "means\n"
      "safe.",
      intelapi::DefaultOrigin());

  auto lookup = std::make_unique<cli::Command>("lookup <name | owner/repo | url | package | key>",
                                               "Find MCP servers and skills and show their risk");
  lookup->args = cli::ExactArgs(1);
  addJSONFlag(*lookup);
  lookup->Flags().String("kind", 0, "", "Only mcp or skill");
  lookup->Flags().Int("limit", 0, 10,
                      fmt::format("Results to show (at most {})", intelapi::kMaxLookupLimit));
  lookup->run = runLookup;

  auto show = std::make_unique<cli::Command>(
      "show <entity-key>", "Show one artifact's verdict, findings, lineage and advisories");
  show->args = cli::ExactArgs(1);
  addJSONFlag(*show);
  show->run = runIntelShow;

  auto check = std::make_unique<cli::Command>("check [<artifact>...]",
                                              "Check many MCP servers and skills in one request");
  check->long_help =
      "Check up to 50 MCP servers and skills in one request. Name them as arguments, or one per\n"
      "line in a file with --file (- reads standard input; blank lines and # comments are "
      "skipped).\n"
      "Nothing you send is stored.\n"
      "\n"
      "Each is matched (with its risk), ambiguous (no artifact has exactly that name: check one "
      "of\n"
      "the candidates by its key), or not_found. --fail-on exits non-zero when any matched "
      "artifact\n"
      "is at or above a risk, for use in CI; --fail-on partial also fails one whose coverage is\n"
      "partial, at any risk. A matched artifact whose risk this wispen does not recognize fails "
      "every\n"
      "--fail-on.";
  check->args = cli::ArbitraryArgs();
  addJSONFlag(*check);
  check->Flags().String("kind", 0, "", "Read every artifact as mcp or skill");
  check->Flags().String("file", 0, "",
                        "Read artifacts from a file, one per line (- for standard input)");
  check->Flags().String("fail-on", 0, "",
                        "Exit non-zero when a matched artifact is at or above this risk (high, "
                        "medium or low), or with partial also has partial coverage");
  check->run = intelcmd::runIntelCheck;

  auto status = std::make_unique<cli::Command>(
      "status", "Show how much Wispen Intel covers and how current it is");
  status->args = cli::NoArgs();
  addJSONFlag(*status);
  status->run = runStatus;

  for (cli::Command* sub : {lookup.get(), show.get(), check.get(), status.get()}) {
    sub->silence_usage = true;
  }
  group->AddCommand(std::move(lookup));
  group->AddCommand(std::move(show));
  group->AddCommand(std::move(check));
  group->AddCommand(std::move(status));
  return group;
}

}  // namespace wispen::cmd
