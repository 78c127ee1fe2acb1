#include "pkg/morvellanobserve/threatrules/library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library_detail.h"
#include "pkg/morvellanobserve/threatrules/pack.h"

// The suite is RuleTest: its tests evaluate real event records, which this
// program's stand-in environment leaves in place for that suite.

namespace wispen::morvellanobserve::threatrules {
namespace {

const std::string kPackDir =
    std::string(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/threatrules/testdata") + "/predicate_pack";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A predicates file with one definition per entry (name, params, body), each
// with one trivial fixture.
std::string Defs(std::string_view library, std::string_view spec,
                 const std::vector<std::tuple<std::string, std::string, std::string>>& defs) {
  std::string out = fmt::format("library: {}\nversion: 1\n", library);
  if (!spec.empty()) out += fmt::format("spec: {}\n", spec);
  out += "definitions:\n";
  for (const auto& [name, params, body] : defs) {
    out += fmt::format(
        "  - name: {}\n    params: [{}]\n    description: d\n    body: '{}'\n    tests:\n      - name: t\n"
        "        match: 'true'\n        verdict: match\n        events: [{{}}]\n",
        name, params, body);
  }
  return out;
}

TEST(RuleTest, LibraryPackLoadsChecksAndScans) {
  auto pack = LoadPackDir(kPackDir);
  ASSERT_TRUE(pack) << pack.error().Message();
  ASSERT_EQ(pack->rules.size(), 2u);
  EXPECT_TRUE(pack->skipped.empty());
  const PredicateLibrary* defs = DefinitionsOf(pack->library.get());
  ASSERT_NE(defs, nullptr);

  std::vector<std::string> sigs;
  for (const auto& p : defs->Predicates()) sigs.push_back(p.signature + " @" + p.source + " " + p.catalog);
  EXPECT_EQ(sigs, (std::vector<std::string>{
                      "credential_command(subject[, tier[, kind...]]) @stores.catalog.yaml stores",
                      "credential_file(p) @credentials.predicates.yaml ",
                      "credential_file_read(e) @credentials.predicates.yaml ",
                      "credential_mention(subject[, tier[, kind...]]) @stores.catalog.yaml stores",
                      "credential_path(subject[, tier[, kind...]]) @stores.catalog.yaml stores",
                      "git_subcommand(c, rest) @commands.predicates.yaml ",
                      "other_than_safe(a) @credentials.predicates.yaml ",
                      "text_holds(e, t, cond) @credentials.predicates.yaml ",
                  }));
  EXPECT_EQ(defs->Predicates()[0].description,
            "True for a parsed command that reads a store of commands (stores): of either tier, or of the tier and the "
            "kinds given after it.");

  // The check: the catalog first, then the fixtures grouped by predicate.
  auto results = defs->Check();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].String(), "catalog stores (stores.catalog.yaml)");
  std::vector<std::string> lines;
  for (const auto& r : results) {
    EXPECT_TRUE(r.OK()) << r.String();
    lines.push_back(r.String());
  }
  EXPECT_EQ(lines[1], "predicate credential_file/aws: expected match, got match");
  EXPECT_EQ(lines[3], "predicate credential_file_read/second-event-matches: expected match, got match");

  // Calls reach through bodies, sorted.
  const Rule* read = nullptr;
  for (const auto& r : pack->rules)
    if (r->id == "read-secret") read = r.get();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(Calls(*read), (std::vector<std::string>{"credential_file", "credential_file_read", "credential_mention",
                                                     "credential_path", "text_holds"}));

  std::vector<CompiledRule> compiled;
  for (const auto& r : pack->rules) {
    auto c = Compile(r);
    ASSERT_TRUE(c) << c.error().Message();
    for (const auto& f : r->tests) {
      auto v = c->Evaluate(f.events);
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, f.verdict) << r->id << "/" << f.name;
    }
    compiled.push_back(std::move(*c));
  }
  std::vector<Event> events;
  std::istringstream log(
      ReadFile(std::string(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/threatrules/testdata") +
               "/predicate_pack_log.jsonl"));
  std::string line;
  while (std::getline(log, line)) {
    auto ev = UnmarshalEvent(line);
    ASSERT_TRUE(ev) << line;
    events.push_back(std::move(*ev));
  }
  auto out = Scan(compiled, events);
  EXPECT_TRUE(out.failures.empty());
  std::vector<std::string> found;
  for (const auto& f : out.findings) found.push_back(f.rule_id + ":" + f.events.at(0).event.id);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"git-push:e3", "read-secret:e1", "read-secret:e4"}));
}

TEST(RuleTest, LibraryExpansionIsHygienicAndFoldsLiterals) {
  auto pack = LoadPackDir(kPackDir);
  ASSERT_TRUE(pack) << pack.error().Message();
  const cel::Env& env = pack->library->scope->env;
  auto git = env.Parse(R"x(git_subcommand(e.command.command, "push(\\s|$)"))x");
  ASSERT_TRUE(git) << git.error().Message();
  std::string dump = cel::DebugString(*git->root);
  EXPECT_NE(dump.find(R"(^git\\s+push(\\s|$))"), std::string::npos) << dump;
  // The body's own comprehension variable carries a fresh name.
  auto safe = env.Parse("[e.file.path].exists(f, other_than_safe(f))");
  ASSERT_TRUE(safe);
  EXPECT_NE(cel::DebugString(*safe->root).find("@other_than_safe_1"), std::string::npos);
}

TEST(RuleTest, LibraryExpansionErrors) {
  auto pack = LoadPackDir(kPackDir);
  ASSERT_TRUE(pack);
  const cel::Env& env = pack->library->scope->env;
  struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"credential_path()", "credential_path: takes what it is asked about, then optionally a tier and kinds"},
      {R"(["likely"].exists(x, credential_path(e.file.path, x)))",
       "credential_path: a tier and a kind are written as string literals, so that the rule says which stores it means"},
      {R"(credential_path(e.file.path, "sure"))", R"(credential_path: tier "sure": want definite or likely)"},
      {R"(credential_path(e.file.path, "likely", "gpg"))", R"(credential_path: kind "gpg" is not one of the catalog's kinds)"},
      {"git_subcommand(e.command.command)", "git_subcommand: takes 2 argument(s) (c, rest), got 1"},
      {"text_holds(e, e, true)", R"(text_holds: binds its "t": pass a name for it (not e), and use that name in the arguments after it)"},
      {"text_holds(e, e.file.path, true)", R"(text_holds: binds its "t": pass a name for it (not e), and use that name)"},
  };
  for (const auto& tc : cases) {
    auto ast = env.Parse(tc.expr);
    ASSERT_FALSE(ast) << tc.expr;
    EXPECT_NE(ast.error().Message().find(tc.want), std::string::npos) << ast.error().Message();
  }
  // A predicate called as a method is not expanded.
  auto method = env.Compile("e.file.path.credential_file()");
  ASSERT_FALSE(method);
  EXPECT_NE(method.error().Message().find("undeclared reference to 'credential_file'"), std::string::npos);
}

TEST(RuleTest, LibraryBuildErrors) {
  using D = std::vector<std::tuple<std::string, std::string, std::string>>;
  struct {
    std::vector<DefinitionFile> files;
    std::string want;
  } cases[] = {
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x", "q(x)"}, {"q", "x", "p(x)"}}), {}}},
       "a.predicates.yaml: predicate p calls itself: p -> q -> p"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x", "p(x)"}}), {}}}, "a.predicates.yaml: predicate p calls itself: p -> p"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x", "e.file.path == x"}}), {}}},
       R"(a.predicates.yaml: predicate p: body reads "e", which is not one of its params (x): a predicate reads only what it is given)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x, y", "x"}}), {}}}, R"(a.predicates.yaml: predicate p: param "y" is not used)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "e, t, cond", "[e].exists(t, cond) || t == 1"}}), {}}},
       R"(a.predicates.yaml: predicate p: param "t" is bound by the body and also read outside that binding)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"size", "x", "x"}}), {}}}, R"(a.predicates.yaml: predicate "size": the name is CEL's own)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"exists", "x", "x"}}), {}}}, R"(a.predicates.yaml: predicate "exists": the name is CEL's own)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"true", "x", "x"}}), {}}}, R"(a.predicates.yaml: predicate "true": the name is CEL's own)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"e", "x", "x"}}), {}}}, R"(a.predicates.yaml: predicate "e": the name is CEL's own)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"Bad", "x", "x"}}), {}}}, R"(a.predicates.yaml: predicate "Bad": want a name like credential_read)"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x", "x"}}), {}}, {"b.predicates.yaml", Defs("b", "", D{{"p", "x", "x"}}), {}}},
       "b.predicates.yaml: predicate p is already defined in a.predicates.yaml"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x", "x"}}), {}}, {"b.predicates.yaml", Defs("a", "", D{{"q", "x", "x"}}), {}}},
       "b.predicates.yaml: library a is already declared by a.predicates.yaml"},
      {{{"a.predicates.yaml", Defs("a", "", D{{"p", "x", "x"}}), {}}, {"b.predicates.yaml", Defs("b", "threat-rules/v2.2", D{{"q", "x", "x"}}), {}},
        {"c.predicates.yaml", Defs("c", "", D{{"r", "x", "q(x)"}}), {}}},
       "c.predicates.yaml: predicate r calls q (b.predicates.yaml), which requires spec: threat-rules/v2.2: declare it in c.predicates.yaml too"},
      {{{"x.rule.yaml", "id: x\n", {}}}, "x.rule.yaml: not a definitions file (want .catalog.yaml or .predicates.yaml)"},
      {{{"a.predicates.yaml", Defs("a", "threat-rules/2", D{{"p", "x", "x"}}), {}}},
       R"(a.predicates.yaml: spec "threat-rules/2" must look like "threat-rules/v2.3")"},
      {{{"a.predicates.yaml", "library: a\nversion: 1\ndefinitions: []\n", {}}}, "a.predicates.yaml: no definitions"},
      {{{"a.predicates.yaml", "library: A\nversion: 1\n", {}}}, R"(a.predicates.yaml: library "A": want a name like credentials)"},
      {{{"a.predicates.yaml",
         "library: a\nversion: 1\ndefinitions:\n  - {name: p, params: [c], description: d, body: c, tests: [{name: t, verdict: match, events: [{}]}]}\n", {}}},
       "a.predicates.yaml: predicate p: test t: no match: say how the predicate is called (only a predicate of the event alone, params: [e], has a default)"},
      {{{"a.predicates.yaml",
         "library: a\nversion: 1\ndefinitions:\n  - {name: p, params: [c, c], description: d, body: c, tests: [{name: t, verdict: match, events: [{}]}]}\n", {}}},
       R"(a.predicates.yaml: predicate p: param "c": want distinct names like e or path)"},
      {{{"a.predicates.yaml", "library: a\nversion: 1\ndefinitions:\n  - {name: p, params: [c], description: ' ', body: c}\n", {}}},
       "a.predicates.yaml: predicate p: no description"},
      {{{"a.predicates.yaml", "library: a\nversion: 1\nextra: 1\n", {}}}, "field extra not found"},
  };
  for (const auto& tc : cases) {
    std::vector<SkippedRule> skipped;
    auto lib = NewLibrary(tc.files, &skipped);
    ASSERT_FALSE(lib) << tc.want;
    EXPECT_NE(lib.error().Message().find(tc.want), std::string::npos) << lib.error().Message();
  }
}

TEST(RuleTest, LibraryNothingDeclaredGivesNoLibrary) {
  std::vector<SkippedRule> skipped;
  auto lib = NewLibrary({}, &skipped);
  ASSERT_TRUE(lib);
  EXPECT_EQ(*lib, nullptr);
}

TEST(RuleTest, LibraryNestedExpansionHasANodeCap) {
  using D = std::vector<std::tuple<std::string, std::string, std::string>>;
  D defs{{"d0", "x", "[x, x, x, x]"}};
  for (int i = 1; i <= 12; ++i)
    defs.push_back({fmt::format("d{}", i), "x", fmt::format("d{0}(d{0}(x))", i - 1)});
  std::vector<SkippedRule> skipped;
  auto lib = NewLibrary({{"a.predicates.yaml", Defs("a", "", defs), {}}}, &skipped);
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().Message().find("expands to more than 200000 expression nodes"), std::string::npos)
      << lib.error().Message();
  // A rule that nests a small predicate deeply is refused the same way.
  auto small = NewLibrary({{"a.predicates.yaml", Defs("a", "", D{{"q", "x", "[x, x, x]"}}), {}}}, &skipped);
  ASSERT_TRUE(small && *small);
  std::string expr = "e";
  for (int i = 0; i < 14; ++i) expr = "q(" + expr + ")";
  auto ast = (*small)->scope->env.Parse(expr);
  ASSERT_FALSE(ast);
  EXPECT_NE(ast.error().Message().find("q: expands to more than"), std::string::npos);
}

TEST(RuleTest, LibraryNewerSpecSetsAsideWithChains) {
  using D = std::vector<std::tuple<std::string, std::string, std::string>>;
  std::vector<DefinitionFile> files{
      {"later.predicates.yaml", Defs("later", "threat-rules/v2.4", D{{"name", "x", "x"}, {"both", "x", "x"}}), {}},
      {"now.predicates.yaml",
       Defs("now", "", D{{"caller", "x", "name(x)"}, {"second", "x", "caller(x)"}, {"both", "x", "x"}, {"fine", "x", "both(x)"}}), {}},
  };
  std::vector<SkippedRule> skipped;
  auto lib = NewLibrary(files, &skipped);
  ASSERT_TRUE(lib) << lib.error().Message();
  ASSERT_TRUE(*lib);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].String(),
            "later.predicates.yaml: the definitions (library later) require threat-rules/v2.4, but this Wispen supports "
            "up to threat-rules/v2.3; upgrade Wispen to load them and the rules that call their predicates");
  const PredicateLibrary* defs = (*lib)->defs.get();
  std::vector<std::string> names;
  for (const auto& p : defs->Predicates()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"both", "fine"}));

  std::string rule = R"(id: r
spec: threat-rules/v2.0
version: 1
title: t
severity: low
status: experimental
posture: detect
match: second(e.file.path) == "x"
emit: {reason: r}
tests: [{name: t, verdict: match, events: [{}]}]
)";
  std::optional<UnsupportedSpecError> unsupported;
  auto r = DecodeValid(*lib, "r.rule.yaml", rule, &unsupported);
  ASSERT_FALSE(r);
  ASSERT_TRUE(unsupported);
  EXPECT_TRUE(errors::Is(r.error(), ErrUnsupportedSpec));
  EXPECT_EQ(unsupported->Message(),
            R"(rule "r" calls the predicate second -> caller -> name (later.predicates.yaml), which requires )"
            "threat-rules/v2.4, but this Wispen supports up to threat-rules/v2.3; upgrade Wispen to load it");
}

TEST(RuleTest, LibraryPackSkipsRulesOfSetAsidePredicates) {
  using D = std::vector<std::tuple<std::string, std::string, std::string>>;
  std::string rule = R"(id: uses-later
spec: threat-rules/v2.0
version: 1
title: t
severity: low
status: experimental
posture: detect
match: newer(e.file.path)
emit: {reason: r}
tests: [{name: t, verdict: match, events: [{}]}]
)";
  auto pack = LoadPackFiles({
      {"later.predicates.yaml", FileKind::kPredicates, Defs("later", "threat-rules/v3.0", D{{"newer", "x", "x"}})},
      {"uses-later.rule.yaml", FileKind::kRule, rule},
  });
  ASSERT_TRUE(pack) << pack.error().Message();
  EXPECT_TRUE(pack->rules.empty());
  ASSERT_EQ(pack->skipped.size(), 2u);
  EXPECT_EQ(pack->skipped[0].path, "later.predicates.yaml");
  EXPECT_EQ(pack->skipped[1].String(),
            R"(uses-later.rule.yaml: rule "uses-later" calls the predicate newer (later.predicates.yaml), which )"
            "requires threat-rules/v3.0, but this Wispen supports up to threat-rules/v2.3; upgrade Wispen to load it");
  // A definitions error fails the whole load with the pack's prefix.
  auto bad = LoadPackFiles({{"a.predicates.yaml", FileKind::kPredicates, "library: a\nversion: 0\n"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "definitions: a.predicates.yaml: version 0: want 1 or more");
}

std::string RuleWith(std::string_view match, std::string_view spec = "threat-rules/v2.0") {
  std::string out = "id: r\n";
  if (!spec.empty()) out += fmt::format("spec: {}\n", spec);
  out += fmt::format(
      "version: 1\ntitle: t\nseverity: low\nstatus: experimental\nposture: detect\nmatch: '{}'\nemit: {{reason: r}}\n"
      "tests: [{{name: t, verdict: match, events: [{{}}]}}]\n",
      match);
  return out;
}

TEST(RuleTest, LibraryRuleValidationWithTheLibrary) {
  auto pack = LoadPackDir(kPackDir);
  ASSERT_TRUE(pack);
  struct {
    std::shared_ptr<const Library> lib;
    std::string rule;
    std::string want;  // empty: valid
  } cases[] = {
      {nullptr, RuleWith("credential_file(e.file.path)"),
       "credential_file is not a predicate of the definitions this rule was loaded with: a pack's definitions are "
       "its .catalog.yaml and .predicates.yaml files, found when the pack's directory is loaded"},
      {pack->library, RuleWith("no_such_thing(e.file.path)"), "no_such_thing is not a predicate of the definitions"},
      {nullptr, RuleWith("size(e.file.path, 1) == 1"), "found no matching overload"},
      {pack->library, RuleWith("credential_file(e.file.path)", ""),
       "the predicate credential_file (credentials.predicates.yaml) requires spec: threat-rules/v2.0 or later (an "
       "engine before it does not load the predicate)"},
      {pack->library, RuleWith("credential_file(e.file.path)"), ""},
  };
  for (const auto& tc : cases) {
    auto r = DecodeValid(tc.lib, "r.rule.yaml", tc.rule);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << tc.rule;
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << r.error().Message();
    if (tc.want.starts_with("found no matching")) {
      EXPECT_EQ(r.error().Message().find("is not a predicate"), std::string::npos);
    }
  }
}

TEST(RuleTest, LibraryFixtureThatDoesNotCompile) {
  std::string file = R"(library: a
version: 1
definitions:
  - name: p
    params: [e]
    description: d
    body: e.file.path == "x"
    tests:
      - {name: broken, match: 'p(e) &&', verdict: match, events: [{}]}
      - {name: default, verdict: match, events: [{file: {path: "y"}}, {file: {path: "x"}}]}
)";
  std::vector<SkippedRule> skipped;
  auto lib = NewLibrary({{"a.predicates.yaml", file, {}}}, &skipped);
  ASSERT_TRUE(lib && *lib) << (lib ? "" : lib.error().Message());
  auto results = (*lib)->defs->Check();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].OK());
  EXPECT_TRUE(results[0].String().starts_with("predicate p/broken: error: ")) << results[0].String();
  EXPECT_TRUE(results[1].OK()) << results[1].String();
}

TEST(RuleTest, LibraryWrittenOutCopies) {
  auto pack = LoadPackDir(kPackDir);
  ASSERT_TRUE(pack);
  struct {
    std::string match;
    std::vector<std::string> predicates;
    std::string catalogs;
  } cases[] = {
      {R"(e.event.action == "file.read" && credential_file(e.file.path))", {"credential_file_read"}, ""},
      {R"(credential_file(e.file.path) && e.event.action == "file.read" && e.file.path != "")", {"credential_file_read"}, ""},
      {"credential_file_read(e)", {}, ""},
      {R"(["/safe"].exists(g, g != e.file.path && credential_file(e.file.path)))", {"other_than_safe"}, ""},
      {R"(["/safe"].exists(g, g != e.file.path && credential_file(e.prompt.text)))", {}, ""},
      {R"(e.file.path.matches("(?i)(^|[/\\\\])\\.aws[/\\\\]credentials$"))", {},
       R"(its regular expressions spell out aws-shared-credentials of catalog stores (the first is "(?i)(^|[/\\\\])\\.aws[/\\\\]credentials$"); call the catalog's predicates instead, so that the rule and the catalog cannot drift apart)"},
      {R"(e.prompt.text.matches("\\.aws/credentials|id_rsa|gh auth token"))", {}, ""},
      {R"(e.file.path.matches("\\.aws/credentials") || e.command.command.matches("gh\\s+auth\\s+token"))", {},
       R"(its regular expressions spell out aws-shared-credentials, github-cli-token of catalog stores (the first is "\\.aws/credentials"); call the catalog's predicates instead, so that the rule and the catalog cannot drift apart)"},
  };
  for (const auto& tc : cases) {
    Rule r;
    r.id = "r";
    r.match = tc.match;
    r.lib = pack->library;
    EXPECT_EQ(PredicateCopies(r), tc.predicates) << tc.match;
    auto copies = CatalogCopies(r);
    std::string got = copies.empty() ? "" : copies[0].String();
    EXPECT_EQ(got, tc.catalogs) << tc.match;
  }
  Rule alone;
  alone.match = R"(e.file.path.matches("\\.aws/credentials"))";
  EXPECT_TRUE(CatalogCopies(alone).empty());
  EXPECT_TRUE(PredicateCopies(alone).empty());
  CatalogCopy longer{"c", {"s"}, {std::string(100, 'a')}};
  EXPECT_NE(longer.String().find("\"" + std::string(96, 'a') + "...\""), std::string::npos);
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
