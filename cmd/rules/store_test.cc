#include "cmd/rules/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cmd/commands.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// The rows `rules list` prints for the built-in baseline, always active.
std::string BaselineRows() {
  std::string out;
  for (auto [id, sev] : std::vector<std::pair<const char*, const char*>>{
           {"credentials-in-curl-data", "high"},
           {"curl-pipe-to-shell", "high"},
           {"exfiltrate-system-prompt", "medium"},
           {"ignore-previous-instructions", "medium"},
           {"poisoned-injected-context", "high"},
           {"recursive-root-delete", "critical"},
           {"secret-read-then-egress", "high"}}) {
    out += fmt::format("{:<32} {:<8} {:<12} {}\n", id, sev, "stable", "baseline");
  }
  return out;
}

// The whole listing of a store holding no rules of its own.
std::string BaselineOnly(const fs::path& store) {
  return BaselineRows() + "\n7 rule(s): 0 from the store, 7 from the built-in baseline. Store: " +
         store.string() + "\n";
}

std::string PackRuleText(const std::string& id, const std::string& match = "true",
                     const std::string& extra = "") {
  return "id: " + id + "\n" + extra +
         "version: 1\ntitle: T\nseverity: high\nstatus: experimental\nposture: detect\nmatch: '" +
         match + "'\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
}

// A rule calling predicates: the spec that has them.
std::string CallingRule(const std::string& id, const std::string& match) {
  return PackRuleText(id, match, "spec: threat-rules/v2.0\n");
}

// A predicates file with one predicate `is_read(a)` and its fixture.
const std::string kReadDefs =
    "library: reads\nversion: 1\ndefinitions:\n"
    "  - name: is_read\n    params: [a]\n    description: d\n"
    "    body: 'a == \"file.read\"'\n    tests:\n"
    "      - name: t\n        match: 'is_read(e.event.action)'\n        verdict: match\n"
    "        events: [{event: {action: file.read}}]\n";

// A catalog of one store, with its path predicate.
const std::string kKeysCatalog =
    "catalog: keys\nversion: 1\nspec: threat-rules/v2.0\ndescription: d\n"
    "predicates: {path: key_path}\n"
    "kinds: [{id: ssh, title: SSH keys}]\n"
    "stores:\n"
    "  - id: ssh-private-key\n    title: SSH private key\n    kind: ssh\n    tier: likely\n"
    "    match: ['id_{rsa,ed25519}']\n    examples: [/home/u/.ssh/id_rsa]\n"
    "    counterexamples: [/home/u/.ssh/id_rsa.pub]\n";

class RulesStoreCommandTest : public testutil::TempHomeTest {
 protected:
  struct Run {
    std::string out, err;
    Status status;
  };
  Run Rules(const std::vector<std::string>& args) {
    cli::Command root("wispen");
    root.silence_errors = true;
    root.silence_usage = true;
    auto& group = root.AddCommand(std::make_unique<cli::Command>("rules"));
    AddRulesStoreCommands(group);
    cli::StringWriter out, err;
    root.SetOut(&out);
    root.SetErr(&err);
    std::vector<std::string> full{"rules"};
    full.insert(full.end(), args.begin(), args.end());
    Status st = root.Execute(full);
    return {out.str(), err.str(), st};
  }
  void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path Store() { return UserBaseDir() / "rules"; }
};

TEST_F(RulesStoreCommandTest, AddListRemove) {
  auto empty = Rules({"list"});
  ASSERT_TRUE(empty.status) << empty.status.error().Message();
  EXPECT_EQ(empty.out, BaselineOnly(Store()));

  auto pack = TempDir() / "pack";
  Put(pack / "a.rule.yaml", PackRuleText("alpha"));
  Put(pack / "later.rule.yaml", PackRuleText("later", "true", "spec: threat-rules/v3.0\n"));
  auto added = Rules({"add", pack.string()});
  ASSERT_TRUE(added.status) << added.status.error().Message();
  EXPECT_EQ(added.out, "installed alpha -> " + (Store() / "alpha.rule.yaml").string() +
                           "\n1 rule(s) installed.\n");
  EXPECT_NE(added.err.find("warning: skipped " + (pack / "later.rule.yaml").string()),
            std::string::npos)
      << added.err;

  auto again = Rules({"add", pack.string()});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().Message(),
            "rule \"alpha\" already installed (use --force to overwrite)");
  EXPECT_TRUE(Rules({"add", "--force", pack.string()}).status);

  auto listed = Rules({"list"});
  ASSERT_TRUE(listed.status);
  EXPECT_EQ(listed.out,
            fmt::format("{:<32} {:<8} {:<12} {}\n", "alpha", "high", "experimental", "store") +
                BaselineRows() +
                "\n8 rule(s): 1 from the store, 7 from the built-in baseline. Store: " +
                Store().string() + "\n");
  // The system store is another directory: --system, and --user=false.
  for (auto flag : {"--system", "--user=false"}) {
    auto sys_list = Rules({"list", flag});
    ASSERT_TRUE(sys_list.status) << flag;
    EXPECT_TRUE(sys_list.out.starts_with(BaselineRows() + "\n7 rule(s): 0 from the store"))
        << flag << sys_list.out;
    EXPECT_EQ(sys_list.out.find(Store().string()), std::string::npos) << flag;
  }

  // A rule file that does not load: listed after the whole listing, then the error.
  Put(Store() / "broken.rule.yaml", "id: broken\n");
  auto bad = Rules({"list"});
  ASSERT_FALSE(bad.status);
  EXPECT_NE(bad.out.find("8 rule(s): 1 from the store"), std::string::npos) << bad.out;
  EXPECT_NE(bad.err.find("warning: left out a rule that does not load"), std::string::npos);
  EXPECT_TRUE(bad.status.error().Message().starts_with("1 rule file(s) in the store do not load"));
  fs::remove(Store() / "broken.rule.yaml");

  auto removed = Rules({"remove", "alpha"});
  ASSERT_TRUE(removed.status) << removed.status.error().Message();
  EXPECT_EQ(removed.out, "removed alpha (" + (Store() / "alpha.rule.yaml").string() + ")\n");
  auto gone = Rules({"remove", "alpha"});
  ASSERT_FALSE(gone.status);
  EXPECT_EQ(gone.status.error().Message(), "rule \"alpha\" is not installed in the store");
  EXPECT_FALSE(Rules({"remove"}).status);
}

TEST_F(RulesStoreCommandTest, AddRefusesAFailingFixture) {
  auto file = TempDir() / "x.rule.yaml";
  Put(file, PackRuleText("nope", "false"));
  auto got = Rules({"add", file.string()});
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().Message(),
            file.string() + ": fixture nope/t: expected match, got no_match");
  EXPECT_FALSE(fs::exists(Store() / "nope.rule.yaml"));
}

TEST_F(RulesStoreCommandTest, Lint) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string arg;  // relative to the case directory; "" lints the default ./rules
    std::string out;
    std::string err;  // "" when the command succeeds
  };
  std::vector<Case> cases{
      {"passing pack",
       {{"rules/a.rule.yaml", PackRuleText("aa")}, {"rules/b.rule.yaml", PackRuleText("bb")}},
       "",
       "ok   aa (1 fixtures)\nok   bb (1 fixtures)\n\n2 rule(s), 2 fixture(s), 0 failure(s)\n",
       ""},
      {"failing fixture",
       {{"p/a.rule.yaml", PackRuleText("aa", "false")}},
       "p",
       "FAIL aa/t: expected match, got no_match\n\n1 rule(s), 1 fixture(s), 1 failure(s)\n",
       "1 failure(s)"},
      {"stable without a no_match fixture",
       {{"one.rule.yaml",
         "id: st\nversion: 1\ntitle: T\nseverity: low\nstatus: stable\nposture: detect\n"
         "match: 'true'\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n"}},
       "one.rule.yaml",
       "FAIL st: stable rule \"st\" must have at least one \"match\" and one \"no_match\" "
       "fixture\n\n"
       "1 rule(s), 0 fixture(s), 1 failure(s)\n",
       "1 failure(s)"},
      {"has() on a list the fixture holds empty",
       {{"p/fr.rule.yaml",
         "id: fr\nversion: 1\ntitle: T\nseverity: high\nstatus: stable\nposture: detect\n"
         "match: 'has(e.gen_ai.response.finish_reasons)'\nemit: {reason: r}\ntests:\n"
         "  - {name: empty, verdict: match, events: [{gen_ai: {response: {finish_reasons: []}}}]}\n"
         "  - {name: absent, verdict: no_match, events: [{gen_ai: {response: {id: r}}}]}\n"}},
       "p",
       "ok   fr (2 fixtures)\n\n1 rule(s), 2 fixture(s), 0 failure(s)\n",
       ""},
      {"only skipped files",
       {{"p/n.rule.yaml", PackRuleText("nn", "true", "spec: threat-rules/v3.0\n")}},
       "p",
       "",  // checked by prefix below
       "1 rule(s) need a newer Wispen (supports up to threat-rules/v2.3)"},
      {"empty directory", {{"p/readme.txt", "x"}}, "p/", "", "no *.rule.yaml files found under P"},
      {"only definitions",
       {{"p/reads.predicates.yaml", kReadDefs}, {"p/sub/keys.catalog.yaml", kKeysCatalog}},
       "p",
       "ok   catalog keys (sub/keys.catalog.yaml): key_path\n"
       "ok   predicate is_read(a) (1 fixtures)\n"
       "\n0 rule(s), 2 predicate(s), 1 fixture(s), 0 failure(s)\n",
       ""},
      {"rules against the pack's definitions",
       {{"p/reads.predicates.yaml", kReadDefs},
        {"p/a.rule.yaml", CallingRule("aa", "is_read(e.event.action)")},
        {"p/b.rule.yaml", CallingRule("bb", "e.event.action == \"file.read\" || true")}},
       "p",
       "ok   predicate is_read(a) (1 fixtures)\n"
       "FAIL aa/t: expected match, got no_match\n"
       "FAIL bb: it writes out the body of the predicate is_read; call is_read instead, so that "
       "the rule changes when the predicate does\n"
       "\n2 rule(s), 1 predicate(s), 3 fixture(s), 2 failure(s)\n",
       "2 failure(s)"},
      {"excerpt-plan warnings are not failures",
       {{"p/w.rule.yaml", PackRuleText("ww", "true || e.prompt.text.matches(\"secret\")")},
        {"p/x.rule.yaml", PackRuleText("xx", "e.prompt.text.matches(\"^ab\")")}},
       "p",
       "WARN ww: its condition on e.prompt.text can hold without any of its patterns matching, "
       "so it reads the field as written: no excerpt is kept for it past a writer's cut\n"
       "ok   ww (1 fixtures)\n"
       "FAIL xx/t: expected match, got no_match\n"
       "WARN xx: its condition on e.prompt.text uses the pattern \"^ab\", which asserts where a "
       "line or the text begins or ends, so it reads the field as written: no excerpt is kept "
       "for it past a writer's cut\n"
       "\n2 rule(s), 2 fixture(s), 1 failure(s)\n",
       "1 failure(s)"},
      {"a lone rule file has no definitions",
       {{"p/reads.predicates.yaml", kReadDefs},
        {"p/a.rule.yaml", CallingRule("aa", "is_read(e.event.action)")}},
       "p/a.rule.yaml",
       "",
       "load rules: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::path dir = TempDir() / ("case" + std::to_string(i));
    for (const auto& [rel, text] : c.files) Put(dir / rel, text);
    fs::current_path(dir);
    auto got = Rules(c.arg.empty() ? std::vector<std::string>{"lint"}
                                   : std::vector<std::string>{"lint", c.arg});
    if (c.name == "only skipped files") {
      EXPECT_TRUE(got.out.starts_with("SKIP p/n.rule.yaml: ")) << got.out;
      EXPECT_TRUE(got.out.ends_with(
          "\n0 rule(s), 0 fixture(s), 0 failure(s), 1 skipped (need a newer Wispen)\n"))
          << got.out;
    } else {
      EXPECT_EQ(got.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().Message();
    } else {
      ASSERT_FALSE(got.status);
      if (c.err.ends_with(": ")) {
        EXPECT_TRUE(got.status.error().Message().starts_with(c.err))
            << got.status.error().Message();
        continue;
      }
      std::string want = c.err;
      if (auto at = want.find(" P"); at != std::string::npos) want.replace(at + 1, 1, "p");
      EXPECT_EQ(got.status.error().Message(), want);
    }
  }
  auto missing = Rules({"lint", "nowhere"});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().Message().starts_with("load rules: "))
      << missing.status.error().Message();
}

// The pack built into the program, linted from its source directory: every
// fixture of its rules, predicates and catalog passes.
TEST_F(RulesStoreCommandTest, LintOfTheEmbeddedBaselinePasses) {
  auto got = Rules({"lint", WISPEN_SOURCE_DIR "/pkg/morvellanobserve/rulestore/baseline/pack"});
  ASSERT_TRUE(got.status) << got.status.error().Message() << "\n" << got.out;
  EXPECT_EQ(got.out.find("FAIL"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\n7 rule(s), 38 predicate(s), "), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with(" fixture(s), 0 failure(s)\n")) << got.out;
  for (const char* id : {"curl-pipe-to-shell", "secret-read-then-egress", "recursive-root-delete"})
    EXPECT_NE(got.out.find(fmt::format("ok   {} (", id)), std::string::npos) << id;
}

TEST(EscapeControl, ControlCharactersAreEscaped) {
  EXPECT_EQ(EscapeControl("rm -rf /\x1b[2J\r\n"), "rm -rf /\\x1b[2J\\x0d\\x0a");
  EXPECT_EQ(EscapeControl("a\x7f"
                          "b\xc2\x9b"
                          "c"),
            "a\\x7fb\\u009bc");
  EXPECT_EQ(EscapeControl("caf\xc3\xa9 \xc2\xa0ok"), "caf\xc3\xa9 \xc2\xa0ok");
}

TEST_F(RulesStoreCommandTest, DefinitionsAreAddedListedAndRemoved) {
  auto pack = TempDir() / "pack";
  Put(pack / "reads.predicates.yaml", kReadDefs);
  Put(pack / "r.rule.yaml",
      "id: reader\nspec: threat-rules/v2.0\nversion: 1\ntitle: T\nseverity: high\n"
      "status: experimental\nposture: detect\nmatch: 'is_read(e.event.action)'\n"
      "emit: {reason: r}\ntests: [{name: t, verdict: match, events: [{event: {action: "
      "file.read}}]}]\n");
  auto added = Rules({"add", pack.string()});
  ASSERT_TRUE(added.status) << added.status.error().Message();
  EXPECT_EQ(added.out, "installed definitions reads -> " +
                           (Store() / "reads.predicates.yaml").string() + "\ninstalled reader -> " +
                           (Store() / "reader.rule.yaml").string() +
                           "\n1 rule(s) installed, with 1 definitions file(s).\n");

  auto listed = Rules({"list"});
  ASSERT_TRUE(listed.status) << listed.status.error().Message();
  EXPECT_NE(listed.out.find(fmt::format("\nDefinitions in the store:\n{:<40} {:<32} ",
                                        "reads.predicates.yaml", "library reads")),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("; 1 definitions file(s) in the store. Store: "), std::string::npos);

  auto busy = Rules({"remove", "reads.predicates.yaml"});
  ASSERT_FALSE(busy.status);
  EXPECT_EQ(busy.status.error().Message(),
            "reads.predicates.yaml (library reads) is still in use: the rule \"reader\" calls "
            "is_read; remove those rules first");
  ASSERT_TRUE(Rules({"remove", "reader"}).status);
  auto removed = Rules({"remove", "reads.predicates.yaml"});
  ASSERT_TRUE(removed.status) << removed.status.error().Message();
  EXPECT_EQ(removed.out, "removed reads.predicates.yaml (" +
                             (Store() / "reads.predicates.yaml").string() + ")\n");
  EXPECT_EQ(Rules({"list"}).out, BaselineOnly(Store()));
}

}  // namespace
}  // namespace wispen::cmd
