// The store commands of `wispen rules`: list, add, remove and lint. The
// handlers choose the mode, call the rule store in the store directory of
// that mode, and print.
#include "cmd/rules/store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/endpoint/detect/detect.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/fixture.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::cmd {

namespace {

namespace detect = endpoint::detect;
namespace rs = morvellanobserve::rulestore;
namespace tr = morvellanobserve::threatrules;
namespace fs = std::filesystem;

void AddModeFlags(cli::Command& c) {
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths");
}

Status RunList(cli::Command& c) {
  bool user = syncUserMode(c);
  fs::path store = detect::StoreDir(user);
  auto active = detect::LoadActiveSkipping(user, "");
  if (!active) return active.error();
  auto defs = rs::ListDefinitions(store);
  if (!defs) return defs.error();
  cli::Writer& out = c.OutOrStdout();
  detect::WarnSkipped(c.ErrOrStderr(), active->skipped, active->invalid);
  if (active->rules.empty()) {
    out.Write("No rules.\n");
    if (defs->empty()) return {};
  }
  size_t from_store = 0;
  for (const auto& r : active->rules) {
    if (r.source == rs::kSourceStore) ++from_store;
    out.Print("{:<32} {:<8} {:<12} {}\n", ShownText(out, r.rule->id),
              ShownText(out, r.rule->severity), ShownText(out, r.rule->status), r.source);
  }
  if (!defs->empty()) {
    out.Write("\nDefinitions in the store:\n");
    for (const auto& d : *defs) {
      std::string provides;
      if (auto u = d.head.Unsupported()) {
        provides = "needs a newer Wispen (" + u->required + ")";
      } else if (d.predicates.empty()) {
        provides = "no predicates";
      } else {
        provides = fmt::format("{}", fmt::join(d.predicates, ", "));
      }
      out.Print("{:<40} {:<32} {}\n", ShownText(out, d.file), ShownText(out, d.head.String()),
                ShownText(out, provides));
    }
  }
  out.Print("\n{} rule(s): {} from the store, {} from the built-in baseline", active->rules.size(),
            from_store, active->rules.size() - from_store);
  if (!defs->empty()) out.Print("; {} definitions file(s) in the store", defs->size());
  out.Print(". Store: {}\n", ShownText(out, store.string()));
  if (auto err = detect::InvalidRulesError(active->invalid)) return *err;
  return {};
}

Status RunAdd(cli::Command& c, const std::string& path) {
  bool force = c.LookupFlag("force")->Bool();
  auto got = rs::InstallFilesSkipping(detect::StoreDir(syncUserMode(c)), path, force);
  if (!got) return got.error();
  detect::WarnSkipped(c.ErrOrStderr(), got->skipped, {});
  PrintInstalled(c.OutOrStdout(), got->installed);
  return {};
}

Status RunRemove(cli::Command& c, const std::string& name) {
  auto path = rs::Remove(detect::StoreDir(syncUserMode(c)), name);
  if (!path) return path.error();
  cli::Writer& out = c.OutOrStdout();
  out.Print("removed {} ({})\n", ShownText(out, name), ShownText(out, *path));
  if (rs::IsBaselineID(name))
    out.Print("{} is also a built-in baseline rule; the baseline copy is active again.\n",
              ShownText(out, name));
  return {};
}

// "%d rule(s)", "%d definitions file(s)" or both, for the skipped files.
std::string SkippedFiles(const std::vector<tr::SkippedRule>& skipped) {
  size_t defs = 0;
  for (const auto& s : skipped)
    if (!s.err.definitions.empty()) ++defs;
  if (defs == skipped.size()) return fmt::format("{} definitions file(s)", defs);
  if (defs > 0)
    return fmt::format("{} rule(s) and {} definitions file(s)", skipped.size() - defs, defs);
  return fmt::format("{} rule(s)", skipped.size());
}

// The path as given, with "." and ".." folded and no trailing separator.
std::string CleanPath(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().generic_string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

Status LintRulesPath(cli::Command& c, const std::string& path) {
  auto pack = rs::LoadPackAt(path);
  if (!pack) return errors::Wrap(pack.error(), "load rules");
  // A pack has definitions only when its definitions files declare something.
  const tr::PredicateLibrary* defs = tr::DefinitionsOf(pack->library.get());
  if (pack->rules.empty() && pack->skipped.empty() && !defs)
    return errors::Errorf("no *.rule.yaml files found under {}", CleanPath(path));
  cli::Writer& out = c.OutOrStdout();
  for (const auto& s : pack->skipped) out.Print("SKIP {}\n", ShownText(out, s.String()));
  size_t fixtures = 0, failures = 0;
  if (defs) {
    std::vector<tr::DefinitionResult> checks = defs->Check();
    for (const auto& r : checks) {
      if (!r.catalog) continue;
      if (!r.OK()) {
        out.Print("FAIL {}\n", ShownText(out, r.String()));
        ++failures;
        continue;
      }
      std::vector<std::string> generated;
      for (const auto& p : defs->Predicates())
        if (p.catalog == r.name) generated.push_back(p.name);
      std::string provides =
          generated.empty() ? "no predicates" : fmt::format("{}", fmt::join(generated, ", "));
      out.Print("ok   {}: {}\n", ShownText(out, r.String()), ShownText(out, provides));
    }
    for (const auto& p : defs->Predicates()) {
      if (!p.catalog.empty()) continue;
      size_t count = 0;
      bool failed = false;
      for (const auto& r : checks) {
        if (r.catalog || r.name != p.name) continue;
        ++count;
        if (r.OK()) continue;
        out.Print("FAIL {}\n", ShownText(out, r.String()));
        ++failures;
        failed = true;
      }
      fixtures += count;
      if (!failed)
        out.Print("ok   predicate {} ({} fixtures)\n", ShownText(out, p.signature), count);
    }
  }
  for (const auto& rule : pack->rules) {
    std::string id = ShownText(out, rule->id);
    auto results = tr::CheckRule(rule);
    if (!results) {
      out.Print("FAIL {}: {}\n", id, ShownText(out, results.error().Message()));
      ++failures;
      continue;
    }
    bool failed = false;
    auto fail = [&](std::string_view line) {
      out.Print("FAIL {}\n", ShownText(out, line));
      ++failures;
      failed = true;
    };
    for (const auto& r : *results) {
      ++fixtures;
      if (!r.Passed()) fail(r.String());
    }
    for (const auto& copy : tr::CatalogCopies(*rule))
      fail(fmt::format("{}: {}", rule->id, copy.String()));
    for (const auto& name : tr::PredicateCopies(*rule))
      fail(
          fmt::format("{}: it writes out the body of the predicate {}; call {} instead, so that "
                      "the rule changes when the predicate does",
                      rule->id, name, name));
    // Excerpt-plan warnings only inform: the rule then reads the field as
    // logged. A plan that cannot be made at all is a failure.
    if (auto warnings = rs::ExcerptPlanWarnings(rule); !warnings) {
      fail(fmt::format("{}: {}", rule->id, warnings.error().Message()));
    } else {
      for (const auto& w : *warnings) out.Print("WARN {}: {}\n", id, ShownText(out, w));
    }
    if (!failed) out.Print("ok   {} ({} fixtures)\n", id, results->size());
  }
  std::string count = fmt::format("{} rule(s)", pack->rules.size());
  if (defs && !defs->Predicates().empty())
    count += fmt::format(", {} predicate(s)", defs->Predicates().size());
  if (!pack->skipped.empty())
    out.Print("\n{}, {} fixture(s), {} failure(s), {} skipped (need a newer Wispen)\n", count,
              fixtures, failures, pack->skipped.size());
  else
    out.Print("\n{}, {} fixture(s), {} failure(s)\n", count, fixtures, failures);
  if (failures > 0) return errors::Errorf("{} failure(s)", failures);
  if (!pack->skipped.empty())
    return errors::Errorf("{} need a newer Wispen (supports up to {})", SkippedFiles(pack->skipped),
                          tr::kMaxSpec);
  return {};
}

}  // namespace

void PrintInstalled(cli::Writer& out, const std::vector<rs::Installed>& files) {
  size_t rules = 0, definitions = 0;
  for (const auto& f : files) {
    if (f.definitions) {
      ++definitions;
      out.Print("installed definitions {} -> {}\n", ShownText(out, f.id), ShownText(out, f.path));
    } else {
      ++rules;
      out.Print("installed {} -> {}\n", ShownText(out, f.id), ShownText(out, f.path));
    }
  }
  if (definitions == 0)
    out.Print("{} rule(s) installed.\n", rules);
  else
    out.Print("{} rule(s) installed, with {} definitions file(s).\n", rules, definitions);
}

void AddRulesStoreCommands(cli::Command& rules_group) {
  auto list = std::make_unique<cli::Command>(
      "list", "List the active threat-detection rules and the store's definitions");
  list->long_help =
      "Lists the active rules: the store's, and the built-in baseline's that no store rule\n"
      "replaces. Then lists the definitions files the store holds (*.catalog.yaml and\n"
      "*.predicates.yaml, installed with the rules that call them), each by the name\n"
      "'wispen rules remove' takes, with what it declares and the predicates it provides.";
  list->args = cli::ArbitraryArgs();
  list->run = [](cli::Command& c, const std::vector<std::string>&) { return RunList(c); };
  AddModeFlags(*list);
  rules_group.AddCommand(std::move(list));

  auto add = std::make_unique<cli::Command>(
      "add <path>", "Install rule file(s) from a local path into the store");
  add->long_help =
      "Installs the rule file, or every rule file under the directory, into the store, with\n"
      "the definitions found beside them (*.catalog.yaml and *.predicates.yaml: what the "
      "predicates\n"
      "the rules call mean). A rule that calls a predicate needs its pack's definitions, so add "
      "the\n"
      "pack's directory rather than one of its rule files, unless the store already has them.";
  add->args = cli::ExactArgs(1);
  add->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return RunAdd(c, args[0]);
  };
  AddModeFlags(*add);
  add->Flags().Bool("force", 0, false, "Overwrite an existing rule with the same id");
  rules_group.AddCommand(std::move(add));

  auto remove = std::make_unique<cli::Command>(
      "remove <id | definitions file>", "Remove a rule, or a definitions file, from the store");
  remove->long_help =
      "Removes the rule with the given id from the store, or the definitions file the store\n"
      "keeps under the given name (as 'wispen rules list' shows it: "
      "credential-stores.catalog.yaml).\n"
      "Definitions are not removed while a rule in the store calls one of their predicates,\n"
      "directly or through another predicate, or while the definitions left would fail their\n"
      "checks; the error names each rule and predicate. Remove those rules first.";
  remove->args = cli::ExactArgs(1);
  remove->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return RunRemove(c, args[0]);
  };
  AddModeFlags(*remove);
  rules_group.AddCommand(std::move(remove));

  auto lint = std::make_unique<cli::Command>(
      "lint [path]", "Validate rule files and run their embedded conformance fixtures");
  lint->long_help =
      "Loads a rule file or a directory of *.rule.yaml files, validates each (structure\n"
      "plus CEL compilation against the event schema), enforces the maturity gate, and runs every\n"
      "embedded test fixture. Exits non-zero if anything fails. With no path, lints ./rules.\n"
      "\n"
      "A directory is linted as a pack: its definitions (*.catalog.yaml and *.predicates.yaml, "
      "found\n"
      "anywhere under it) are loaded first, a catalog's examples and a predicate's fixtures are "
      "run,\n"
      "and the rules are compiled against them. A rule file linted on its own has no definitions, "
      "so\n"
      "one that calls a predicate is linted through its pack's directory.";
  lint->args = cli::MaximumNArgs(1);
  lint->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return LintRulesPath(c, args.empty() ? std::string("rules") : args[0]);
  };
  rules_group.AddCommand(std::move(lint));

  AddRulesSnapshotCommands(rules_group);
}

}  // namespace wispen::cmd
