// `wispen rules snapshot` and `wispen rules diff`: verdict snapshots of a
// rule pack over its fixture events (and optionally a runtime log), and the
// list of verdicts a change to the pack, or to the program, changes. Both
// only read files.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/rules/store.h"
#include "internal/endpoint/detect/detect.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/concepts/concepts.h"
#include "pkg/morvellanobserve/rulestore/candidates.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/rulestore/snapshot.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library.h"

namespace wispen::cmd {

namespace {

namespace detect = endpoint::detect;
namespace rs = morvellanobserve::rulestore;
namespace tr = morvellanobserve::threatrules;
namespace fs = std::filesystem;
using Rules = std::vector<std::shared_ptr<tr::Rule>>;

Result<Rules> LoadPackForDiff(cli::Command& c, const std::string& path) {
  auto pack = rs::LoadPackAt(path);
  if (!pack) return pack.error();
  detect::WarnSkipped(c.ErrOrStderr(), pack->skipped, {});
  if (pack->rules.empty()) return errors::Errorf("no rule files (*.rule.yaml) found in {}", path);
  return std::move(pack->rules);
}

struct Side {
  std::string path;
  Rules rules;
  std::optional<rs::Snapshot> snapshot;
};

Result<Side> LoadDiffSide(cli::Command& c, const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return sys::ErrnoError(ec.value(), "stat", path);
  if (!fs::is_directory(st) && path.ends_with(".json")) {
    auto data = sys::ReadFile(path);
    if (!data) return data.error();
    auto snap = rs::ParseSnapshot(*data);
    if (!snap)
      return errors::Wrap(snap.error(), "{}: not a snapshot written by `wispen rules snapshot`",
                          path);
    return Side{path, {}, std::move(*snap)};
  }
  auto rules = LoadPackForDiff(c, path);
  if (!rules) return rules.error();
  return Side{path, std::move(*rules), std::nullopt};
}

std::string scanLogPath(const cli::Command& c) {
  return std::string(sys::TrimSpace(c.LookupFlag("log-path")->String()));
}

Result<std::vector<rs::EventSequence>> DiffSequences(const cli::Command& c, const Rules& rules) {
  auto seqs = rs::FixtureSequences(rules);
  std::string log = scanLogPath(c);
  if (!log.empty()) {
    auto events = detect::ReadScanEvents(log, "", [](const std::string&) {});
    if (!events) return events.error();
    tr::SortEvents(*events);
    seqs.push_back({log, std::move(*events)});
  }
  return seqs;
}

void WarnFailures(cli::Writer& err, const std::string& path, const rs::Snapshot& s) {
  if (s.errors == 0) return;
  err.Print("warning: {}: {} evaluation(s) failed; the first: {}\n", ShownText(err, path), s.errors,
            ShownText(err, s.first_error));
}

Status RunSnapshot(cli::Command& c, const std::string& path) {
  auto rules = LoadPackForDiff(c, path);
  if (!rules) return rules.error();
  auto seqs = DiffSequences(c, *rules);
  if (!seqs) return seqs.error();
  auto snap = rs::TakeSnapshot(*rules, *seqs);
  if (!snap) return snap.error();
  WarnFailures(c.ErrOrStderr(), path, *snap);
  // JSON escapes every control character itself.
  c.OutOrStdout().Write(rs::IndentJSON(rs::SnapshotJSON(*snap), 1) + "\n");
  return {};
}

void PrintRefs(cli::Writer& out, std::string_view mark, const std::vector<rs::EventRef>& refs) {
  for (size_t i = 0; i < refs.size();) {
    size_t j = i;
    while (j < refs.size() && refs[j].label == refs[i].label) ++j;
    if (j - i == 1)
      out.Print("  {} {}\n", mark, ShownText(out, refs[i].label));
    else
      out.Print("  {} {} ({} events)\n", mark, ShownText(out, refs[i].label), j - i);
    i = j;
  }
}

void PrintSnapshotDiff(cli::Writer& out, const rs::SnapshotDiff& d, bool summary) {
  for (const auto& ch : d.changes) {
    std::string line = fmt::format("{}{}: +{} -{}", ShownText(out, ch.matcher),
                                   ch.added ? " (new)" : (ch.removed ? " (removed)" : ""),
                                   ch.gained.size(), ch.lost.size());
    if (!ch.failing.empty() || !ch.recovered.empty())
      line += fmt::format(" !{} ?{}", ch.failing.size(), ch.recovered.size());
    out.Write(line + "\n");
    if (summary) continue;
    PrintRefs(out, "+", ch.gained);
    PrintRefs(out, "-", ch.lost);
    PrintRefs(out, "!", ch.failing);
    PrintRefs(out, "?", ch.recovered);
  }
  if (!d.changes.empty()) out.Write("\n");
  std::string closing =
      fmt::format("{} rule(s) or step(s) changed over {} event(s)", d.changes.size(), d.compared);
  if (d.sequences > 0) closing += fmt::format(" and {} fixture(s) or log(s)", d.sequences);
  if (d.only_before > 0 || d.only_after > 0)
    closing += fmt::format("; {} event(s) only before and {} only after were not compared",
                           d.only_before, d.only_after);
  if (d.sequences_only_before > 0 || d.sequences_only_after > 0)
    closing += fmt::format(
        "; {} fixture(s) or log(s) only before and {} only after were not compared (a log that "
        "changed since the "
        "snapshot is one)",
        d.sequences_only_before, d.sequences_only_after);
  out.Write(closing + "\n");
}

Status DiffRulesPaths(cli::Command& c, const std::string& before_path,
                      const std::string& after_path) {
  auto before = LoadDiffSide(c, before_path);
  if (!before) return before.error();
  auto after = LoadDiffSide(c, after_path);
  if (!after) return after.error();
  Rules all = before->rules;
  all.insert(all.end(), after->rules.begin(), after->rules.end());
  auto seqs = DiffSequences(c, all);
  if (!seqs) return seqs.error();
  for (Side* side : {&*before, &*after}) {
    if (!side->snapshot) {
      auto snap = rs::TakeSnapshot(side->rules, *seqs);
      if (!snap) return errors::Wrap(snap.error(), "{}", side->path);
      side->snapshot = std::move(*snap);
    }
    WarnFailures(c.ErrOrStderr(), side->path, *side->snapshot);
  }
  rs::SnapshotDiff d = rs::Diff(*before->snapshot, *after->snapshot);
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool())
    out.Write(rs::IndentJSON(rs::DiffJSON(d), 1) + "\n");
  else
    PrintSnapshotDiff(out, d, c.LookupFlag("summary")->Bool());
  if (c.LookupFlag("exit-code")->Bool() && d.Changed())
    return errors::Errorf("{} rule(s) or step(s) changed", d.changes.size());
  return {};
}

// A catalog of the active rules: its name and its store lookup.
struct CatalogRef {
  std::string name;
  rs::StoreLookup owns;
};

// The catalogs of the rules' predicate libraries, rule by rule, each
// library's in its order, each catalog once.
std::vector<CatalogRef> CatalogsOf(const std::vector<rs::LoadedRule>& rules) {
  std::vector<CatalogRef> out;
  std::set<const tr::PredicateLibrary*> seen_libs;
  std::set<std::string> seen;
  for (const auto& lr : rules) {
    const tr::PredicateLibrary* defs = tr::DefinitionsOf(lr.rule->lib.get());
    if (!defs || !seen_libs.insert(defs).second) continue;
    const auto& sources = defs->CatalogSources();
    auto catalogs = defs->Catalogs();
    for (size_t i = 0; i < catalogs.size(); ++i) {
      // A catalog is the same one when it comes from the same file of the
      // same name; libraries built from one store share their files.
      std::string key = catalogs[i].name + "\n" + (i < sources.size() ? sources[i] : "");
      if (!seen.insert(key).second) continue;
      auto cat =
          std::make_shared<const morvellanobserve::concepts::Catalog>(std::move(catalogs[i]));
      out.push_back({cat->name, [cat](std::string_view p) { return cat->Lookup(p) != nullptr; }});
    }
  }
  return out;
}

Status RunCandidates(cli::Command& c) {
  bool user = c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool();
  std::string rules_dir(sys::TrimSpace(c.LookupFlag("rules")->String()));
  auto active = detect::LoadActiveSkipping(user, rules_dir);
  if (!active) return errors::Wrap(active.error(), "load rules");
  detect::WarnSkipped(c.ErrOrStderr(), active->skipped, active->invalid);
  std::vector<CatalogRef> catalogs = CatalogsOf(active->rules);
  if (catalogs.empty()) return errors::New("the active rules ship no catalog");
  std::vector<std::string> names;
  std::vector<rs::StoreLookup> lookups;
  for (const auto& cat : catalogs) {
    if (std::find(names.begin(), names.end(), cat.name) == names.end()) names.push_back(cat.name);
    lookups.push_back(cat.owns);
  }
  // The same runtime log `wispen scan` reads for this mode and --log-path.
  fs::path log = syncLogPath(c.LookupFlag("log-path")->String(), user);
  std::vector<std::string> paths;
  std::set<std::string> met;
  auto st = detect::StreamScanEvents(
      log, "", [](const std::string&) {},
      [&](morvellanobserve::Event&& e, std::string_view) {
        for (auto& p : rs::PathsReadBy(e))
          if (!p.empty() && met.insert(p).second) paths.push_back(std::move(p));
      });
  if (!st) return errors::Wrap(st.error(), "read telemetry {}", log.string());
  auto found = rs::Candidates(paths, lookups);
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    std::vector<json::Value> cats, list;
    for (const auto& n : names) cats.push_back(json::Value::String(n));
    for (const auto& f : found)
      list.push_back(json::Value::Object({{"Name", json::Value::String(f.name)},
                                          {"Reads", json::Value::Int(f.reads)},
                                          {"Example", json::Value::String(f.example)}}));
    json::Value report = json::Value::Object(
        {{"catalogs", json::Value::Array(std::move(cats))},
         {"files_read", json::Value::Int(static_cast<int64_t>(paths.size()))},
         {"candidates", list.empty() ? json::Value() : json::Value::Array(std::move(list))}});
    out.Write(rs::IndentJSON(report, 1) + "\n");
  } else {
    for (const auto& f : found)
      out.Print("{:>4}  {:<32} {}\n", f.reads, ShownText(out, f.name), ShownText(out, f.example));
    if (!found.empty()) out.Write("\n");
    out.Print("{} candidate(s) for {} among {} file(s) read in {}\n", found.size(),
              fmt::join(names, ", "), paths.size(), ShownText(out, log.string()));
  }
  if (auto err = detect::InvalidRulesError(active->invalid)) return *err;
  return {};
}

}  // namespace

void AddRulesSnapshotCommands(cli::Command& rules_group) {
  auto snapshot = std::make_unique<cli::Command>(
      "snapshot [path]", "Record what a rule pack says about its fixture events, for `rules diff`");
  snapshot->long_help =
      "Evaluates every rule of the pack, and every step of its correlation rules, on each event\n"
      "of the pack's fixtures and of its predicates' fixtures, matches the correlation rules over\n"
      "each fixture as a scan does, and prints the result as JSON. With --log-path the events of\n"
      "that telemetry log are asked about as well, and the correlation rules matched over the\n"
      "whole log.\n"
      "\n"
      "A snapshot is the \"before\" of a change two directories cannot show: a change to the\n"
      "program itself. Take one with the old build and compare it with the new one using\n"
      "'wispen rules diff'. A snapshot taken with --log-path holds the commands and paths of that\n"
      "log as labels.\n"
      "\n"
      "With no path, snapshots ./rules.";
  snapshot->args = cli::MaximumNArgs(1);
  snapshot->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return RunSnapshot(c, args.empty() ? std::string("rules") : args[0]);
  };
  snapshot->Flags().String("log-path", 0, "",
                           "Also ask about the events of this telemetry JSONL log");
  rules_group.AddCommand(std::move(snapshot));

  auto diff = std::make_unique<cli::Command>(
      "diff <before> <after>",
      "Show which rule verdicts a change to a rule pack, or to Wispen, changes");
  diff->long_help =
      "Compares what two sides say about the same events and lists every rule, or correlation\n"
      "step, whose verdict changed: + matches now and did not, - matched and does not, ! can no\n"
      "longer be evaluated (most often an expression stopped at the cost limit, so that its\n"
      "verdict there is unknown), ? can be evaluated again.\n"
      "\n"
      "Each side is a pack directory, a rule file, or a snapshot written by 'wispen rules\n"
      "snapshot'. The events asked about are the fixture events of both packs and of their\n"
      "predicates and, with --log-path, the events of that log; two sides are compared on the\n"
      "events and fixtures both were asked about.\n"
      "\n"
      "Exits 0 whether or not anything changed, unless --exit-code is given.";
  diff->args = cli::ExactArgs(2);
  diff->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return DiffRulesPaths(c, args[0], args[1]);
  };
  diff->Flags().String("log-path", 0, "", "Also ask about the events of this telemetry JSONL log");
  diff->Flags().Bool("json", 0, false, "Output the changes as JSON");
  diff->Flags().Bool("summary", 0, false, "Print the counts per rule or step, without the events");
  diff->Flags().Bool("exit-code", 0, false, "Exit non-zero when a verdict changed");
  rules_group.AddCommand(std::move(diff));

  auto candidates = std::make_unique<cli::Command>(
      "candidates", "List files agents read that look like credentials and are in no catalog");
  candidates->long_help =
      "Reads the runtime log for every file an agent read, with a file tool or through a shell\n"
      "command, and lists the ones whose name looks like a credential's and that no catalog of\n"
      "the active rules knows, so that a person can review them and extend a catalog.\n"
      "\n"
      "The names are a guess for a person to review: a listed file may hold no credential, and a\n"
      "credential file may not be listed. To make the rules see one, add a store for it to a\n"
      "catalog of the rule pack.\n"
      "\n"
      "Nothing leaves the machine. The output holds file paths from your log.";
  candidates->args = cli::NoArgs();
  candidates->run = [](cli::Command& c, const std::vector<std::string>&) {
    return RunCandidates(c);
  };
  candidates->Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  candidates->Flags().Bool("system", 0, false, "Use system endpoint paths");
  candidates->Flags().String("log-path", 0, "",
                             "Runtime JSONL log path (default: resolved from config)");
  candidates->Flags().String(
      "rules", 0, "",
      "Rule directory whose catalog to check against, instead of the store and baseline");
  candidates->Flags().Bool("json", 0, false, "Output as JSON");
  rules_group.AddCommand(std::move(candidates));
}

}  // namespace wispen::cmd
