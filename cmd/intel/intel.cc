// The `intel` command group over the public risk index. Every value the
// index returns passes termLine before it reaches the terminal; --json
// prints the raw answer re-encoded by writeIntelJSON.
#include "cmd/intel/intel.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/cmd_detail.h"
#include "cmd/intel/text.h"
#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

constexpr size_t kCheckFileLimit = 1048576;
constexpr size_t kCheckLineLimit = 64 * 1024;

bool jsonFlag(const cli::Command& c) {
  const cli::Flag* f = c.LookupFlag("json");
  return f && f->Bool();
}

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
  if (jsonFlag(c)) return writeIntelJSON(out, answer->Raw);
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
  if (jsonFlag(c)) return writeIntelJSON(c.OutOrStdout(), answer->Raw);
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
  if (jsonFlag(c)) return writeIntelJSON(out, answer->Raw);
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

// ---- check ----

std::string checkMatch(const intelapi::CheckOutcome& o) {
  if (o.Status == "matched" && !o.Matches.empty()) return o.Matches.front().EntityKey;
  if (o.Status == "ambiguous") {
    std::vector<std::string> keys;
    keys.reserve(o.Matches.size());
    for (const intelapi::Summary& m : o.Matches) keys.push_back(m.EntityKey);
    return "candidates: " + joined(keys, ", ");
  }
  return "-";
}

Status runIntelCheck(cli::Command& c, const std::vector<std::string>& args) {
  auto gate = parseIntelFailOn(flagString(c, "fail-on"));
  if (!gate) return gate.error();
  const std::string kind = flagString(c, "kind");
  if (auto st = intelapi::ValidateKind(kind); !st) return st;
  std::vector<std::string> artifacts = args;
  const std::string file = flagString(c, "file");
  if (!file.empty()) {
    auto lines = readIntelCheckFile(c.InFd() >= 0 ? c.InFd() : STDIN_FILENO, file);
    if (!lines) return lines.error();
    artifacts.insert(artifacts.end(), lines->begin(), lines->end());
  }
  if (artifacts.empty()) return errors::New("name artifacts to check as arguments or with --file");
  if (artifacts.size() > intelapi::kMaxCheckItems) {
    return errors::Errorf("at most {} artifacts per check, got {}; split them into several checks",
                          intelapi::kMaxCheckItems, artifacts.size());
  }
  std::vector<intelapi::CheckItem> items;
  items.reserve(artifacts.size());
  for (const std::string& a : artifacts) items.push_back({a, kind});
  auto client = newIntelClient();
  if (!client) return client.error();
  auto answer = client->Check(context::Context::Background(), items);
  if (!answer) return answer.error();
  cli::Writer& out = c.OutOrStdout();
  const intelapi::CheckResult& r = answer->Record;
  if (jsonFlag(c)) {
    if (auto st = writeIntelJSON(out, answer->Raw); !st) return st;
  } else {
    std::vector<std::vector<std::string>> rows = {{"STATUS", "RISK", "ARTIFACT", "MATCH"}};
    for (const intelapi::CheckOutcome& o : r.Results) {
      rows.push_back({termLine(o.Status, 16), intelRisk(o.Risk, o.Coverage), termLine(o.Q, 80),
                      termLine(checkMatch(o), 300)});
    }
    std::string text = alignedColumns(rows);
    text += "\n" + intelCountsLine(r.Counts) + "\n";
    text +=
        "not_found means never checked, not safe; partial coverage is never a clearance. "
        "Details: wispen intel show <key>\n";
    out.Write(text);
  }
  if (!*gate) return {};
  const bool legacy = intelLegacyAnswer(r);
  std::vector<std::string> reasons;
  for (const intelapi::CheckOutcome& o : r.Results) {
    std::string reason = fails(**gate, legacy, o);
    if (!reason.empty()) reasons.push_back(std::move(reason));
  }
  if (reasons.empty()) return {};
  const std::string threshold = (*gate)->partial ? std::string("at or above low or with partial coverage")
                                                 : "at or above " + (*gate)->name;
  return errors::Error::FromErrno(0,
                                  fmt::format("{}: {} {}: {}", ErrIntelCheckFailed.text,
                                              reasons.size(), threshold, joined(reasons, ", ")),
                                  &ErrIntelCheckFailed);
}

}  // namespace

Result<std::optional<intelGate>> parseIntelFailOn(std::string_view value) {
  if (value.empty()) return std::optional<intelGate>();
  if (value == "high" || value == "medium" || value == "low") {
    return std::optional<intelGate>(intelGate{std::string(value), *riskRank(value), false});
  }
  if (value == "partial") return std::optional<intelGate>(intelGate{"partial", *riskRank("low"), true});
  auto retired = [&](std::string_view advice) {
    return errors::Errorf(
        "--fail-on {} is no longer a risk: Wispen Intel now rates risk as high, medium, low or "
        "benign, with coverage apart; {}",
        value, advice);
  };
  if (value == "malicious" || value == "suspicious") return retired("use high, medium or low");
  if (value == "inconclusive") {
    return retired(
        "use partial, which fails on low or above and on partial coverage at any risk, as "
        "inconclusive did");
  }
  return errors::Errorf("--fail-on must be high, medium, low or partial, not {}",
                        textquote::Quote(termLine(value, 40)));
}

bool intelLegacyAnswer(const intelapi::CheckResult& result) {
  for (const auto& [name, count] : result.Counts) {
    if (count > 0 && legacyRiskRank(name)) return true;
  }
  bool legacy = false;
  for (const intelapi::CheckOutcome& o : result.Results) {
    if (o.Status != "matched") continue;
    if (legacyRiskRank(o.Risk)) return true;
    if (!o.Coverage.empty()) return false;
    legacy = true;
  }
  return legacy;
}

std::string fails(const intelGate& gate, bool legacy, const intelapi::CheckOutcome& o) {
  if (o.Status != "matched") return "";
  const std::string risk = termLine(orDash(o.Risk), 16);
  const std::string name = termLine(o.Q, 80);
  std::optional<int> rank = riskRank(o.Risk);
  bool legacyRisk = false;
  if (!rank) {
    rank = legacyRiskRank(o.Risk);
    legacyRisk = rank.has_value();
  }
  if (!rank) return fmt::format("{} (risk {} not recognized)", name, risk);
  if (*rank >= gate.rank) {
    if (o.Coverage == "partial") return fmt::format("{} ({}, partial)", name, risk);
    return fmt::format("{} ({})", name, risk);
  }
  if (!gate.partial || o.Risk == "unchecked" || legacyRisk || o.Coverage == "complete" ||
      (legacy && o.Coverage.empty())) {
    return "";
  }
  if (o.Coverage == "partial") return fmt::format("{} ({}, partial)", name, risk);
  return fmt::format("{} ({}, coverage {} not recognized)", name, risk,
                     termLine(orDash(o.Coverage), 16));
}

Result<std::vector<std::string>> readIntelCheckFile(int in_fd, const std::string& path) {
  Result<std::string> bytes = std::string();
  if (path == "-") {
    bytes = sys::ReadFd(in_fd, "standard input", kCheckFileLimit);
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sys::ErrnoError(errno, "open", path);
    bytes = sys::ReadFd(fd, path, kCheckFileLimit);
    ::close(fd);
  }
  if (!bytes && errors::Is(bytes.error(), sys::ErrTooLarge)) {
    return errors::Errorf(
        "--file is larger than {} bytes; a check names at most {} artifacts, so split the list",
        kCheckFileLimit, intelapi::kMaxCheckItems);
  }
  if (!bytes) return bytes.error();
  std::vector<std::string> out;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kCheckLineLimit) {
      return errors::Errorf("read {}: line too long", path == "-" ? "standard input" : path);
    }
    line = sys::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

std::string intelCountsLine(const std::map<std::string, int64_t>& counts) {
  static constexpr std::string_view kFirst[] = {"high",      "medium",    "low",      "benign",
                                                "unchecked", "ambiguous", "not_found"};
  std::vector<std::string> items;
  auto count = [&counts](std::string_view name) -> int64_t {
    auto it = counts.find(std::string(name));
    return it == counts.end() ? 0 : it->second;
  };
  for (std::string_view name : kFirst) {
    if (count(name) > 0) items.push_back(fmt::format("{} {}", count(name), name));
  }
  for (const auto& [name, n] : counts) {
    if (n < 1 || name == "partial" ||
        std::find(std::begin(kFirst), std::end(kFirst), name) != std::end(kFirst)) {
      continue;
    }
    items.push_back(fmt::format("{} {}", n, termLine(name, 32)));
  }
  if (items.empty()) return "Nothing checked.";
  std::string line = joined(items, ", ") + ".";
  if (count("partial") >= 1) line += fmt::format(" {} matched with partial coverage.", count("partial"));
  return line;
}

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
  check->run = runIntelCheck;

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
