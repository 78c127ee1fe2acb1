#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <tuple>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/rulestore/store_internal.h"
#include "pkg/morvellanobserve/textscan/plan.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

// The built-in baseline rules, active beside every store rule.
size_t BaselineCount() {
  auto rules = Baseline();
  return rules ? rules->size() : 0;
}

std::string RuleText(const std::string& id, const std::string& match = "true",
                     const std::string& verdict = "match", const std::string& extra = "") {
  return "id: " + id + "\n" + extra +
         "version: 1\ntitle: T\nseverity: low\nstatus: experimental\n" +
         "posture: detect\nmatch: '" + match + "'\nemit: {reason: r}\n" +
         "tests: [{name: t, verdict: " + verdict + ", events: [{}]}]\n";
}

// A rule calling predicates: the spec that has them.
std::string CallingRule(const std::string& id, const std::string& match) {
  return RuleText(id, match, "match", "spec: threat-rules/v2.0\n");
}

// A predicates file of library `library` with one definition per entry
// (name, params, body), each with one fixture whose match is `fixture`
// (the definition's own name called with 1 when empty), expected to match.
std::string Defs(const std::string& library,
                 const std::vector<std::tuple<std::string, std::string, std::string>>& defs,
                 const std::string& fixture = "") {
  std::string out = "library: " + library + "\nversion: 1\ndefinitions:\n";
  for (const auto& [name, params, body] : defs)
    out += "  - name: " + name + "\n    params: [" + params + "]\n    description: d\n    body: '" +
           body + "'\n    tests:\n      - name: t\n        match: '" +
           (fixture.empty() ? name + "(1)" : fixture) +
           "'\n        verdict: match\n        events: [{}]\n";
  return out;
}

// Every file below the directory with its bytes, by relative path.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).generic_string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[rel] = ss.str();
  }
  return out;
}

class InstallTest : public testutil::TempHomeTest {
 protected:
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path Store() { return TempDir() / "store"; }
};

TEST_F(InstallTest, AddThenRemoveRoundTripsTheStoreAndPlanFiles) {
  ASSERT_TRUE(EnsureStore(Store()));
  ASSERT_TRUE(fs::exists(Store() / ".excerpt-plan-2.json"));
  ASSERT_TRUE(fs::exists(Store() / ".excerpt-plan.json"));
  auto before = Tree(Store());

  auto pack = TempDir() / "pack";
  // alpha searches the prompt text, so the plan files change while it is in.
  Write(pack / "one.rule.yaml", RuleText("alpha", "true && e.prompt.text.contains(\"zq-marker\")",
                                         "no_match"));
  Write(pack / "sub" / "two.rule.yaml", RuleText("beta"));
  auto got = InstallFilesSkipping(Store(), pack, false);
  ASSERT_TRUE(got) << got.error().Message();
  for (const char* plan : {".excerpt-plan-2.json", ".excerpt-plan.json"}) {
    EXPECT_NE(Read(Store() / plan), before[plan]) << plan;
    EXPECT_NE(Read(Store() / plan).find("zq-marker"), std::string::npos) << plan;
  }
  ASSERT_EQ(got->installed.size(), 2u);
  EXPECT_EQ(got->installed[0].id, "alpha");
  EXPECT_EQ(got->installed[0].path, (Store() / "alpha.rule.yaml").string());
  EXPECT_FALSE(got->installed[0].definitions);
  EXPECT_EQ(Read(Store() / "beta.rule.yaml"), RuleText("beta"));
  auto active = LoadActiveSkipping(Store(), "");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->rules.size(), 2u + BaselineCount());

  auto a = Remove(Store(), "alpha");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, (Store() / "alpha.rule.yaml").string());
  ASSERT_TRUE(Remove(Store(), "beta"));
  EXPECT_EQ(Tree(Store()), before);  // no transient folder or staged file left
}

TEST_F(InstallTest, ForceReplacesAtTheExistingPath) {
  Write(Store() / "nested" / "odd-name.rule.yaml", RuleText("alpha"));
  auto file = TempDir() / "alpha.rule.yaml";
  std::string newer = RuleText("alpha", "e.event.action == \"\"");
  Write(file, newer);
  auto refused = InstallFilesSkipping(Store(), file, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "rule \"alpha\" already installed (use --force to overwrite)");
  EXPECT_EQ(Read(Store() / "nested" / "odd-name.rule.yaml"), RuleText("alpha"));

  auto forced = InstallFilesSkipping(Store(), file, true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(Read(Store() / "nested" / "odd-name.rule.yaml"), newer);
  EXPECT_FALSE(fs::exists(Store() / "alpha.rule.yaml"));

  // Two files of one install with the same id: refused without force; with
  // force both go to one destination in turn and the later one remains.
  auto pack = TempDir() / "dup";
  Write(pack / "a.rule.yaml", RuleText("gamma"));
  Write(pack / "b.rule.yaml", RuleText("gamma", "1 == 1"));
  auto dup = InstallFilesSkipping(Store(), pack, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "rule \"gamma\" already installed (use --force to overwrite)");
  ASSERT_TRUE(InstallFilesSkipping(Store(), pack, true));
  EXPECT_EQ(Read(Store() / "gamma.rule.yaml"), RuleText("gamma", "1 == 1"));
}

TEST_F(InstallTest, RefusalsLeaveTheStoreUntouched) {
  ASSERT_TRUE(EnsureStore(Store()));
  Write(Store() / "kept.rule.yaml", RuleText("kept"));
  auto before = Tree(Store());
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the pack
    std::string want;                          // error, with PACK for the pack path
  };
  std::vector<Case> cases{
      {"failing fixture",
       {{"a.rule.yaml", RuleText("aa")}, {"b.rule.yaml", RuleText("bb", "false")}},
       "PACK/b.rule.yaml: fixture bb/t: expected match, got no_match"},
      {"no pack files",
       {{"notes.txt", "x"}},
       "no rule or definitions files (*.rule.yaml, *.catalog.yaml, "
       "*.predicates.yaml) found at PACK"},
      {"invalid rule",
       {{"a.rule.yaml", "id: x\n"}},
       "PACK/a.rule.yaml: validate: version must be >= 1, got 0"},
      {"definitions that do not load",
       {{"c.predicates.yaml", Defs("egress", {{"p", "x", "p(x)"}})},
        {"a.rule.yaml", RuleText("aa")}},
       "definitions: egress.predicates.yaml: predicate p calls itself: p -> p"},
      {"a predicate fixture that fails",
       {{"c.predicates.yaml", Defs("egress", {{"p", "x", "x == 2"}}, "p(1)")},
        {"a.rule.yaml", RuleText("aa")}},
       "definitions: predicate p/t: expected match, got no_match"},
      {"a rule calling a predicate nobody defines",
       {{"c.predicates.yaml", Defs("egress", {{"p", "x", "x == 1"}})},
        {"a.rule.yaml", RuleText("aa", "q(1)")}},
       "PACK/a.rule.yaml: validate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = TempDir() / ("pack-" + std::to_string(&c - cases.data()));
    fs::create_directories(pack);
    for (const auto& [rel, text] : c.files) Write(pack / rel, text);
    auto got = InstallFilesSkipping(Store(), pack, false);
    ASSERT_FALSE(got);
    std::string want = c.want;
    if (auto at = want.find("PACK"); at != std::string::npos) want.replace(at, 4, pack.string());
    if (want.ends_with(": "))
      EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
    else
      EXPECT_EQ(got.error().Message(), want);
    EXPECT_EQ(Tree(Store()), before);
  }
  auto lone = TempDir() / "readme.md";
  Write(lone, "x");
  auto bad = InstallFilesSkipping(Store(), lone, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), lone.string() +
                                       " is not a rule or definitions file (*.rule.yaml, "
                                       "*.catalog.yaml, *.predicates.yaml)");
}

TEST_F(InstallTest, NewerSpecFilesAreSkippedAndTheRestInstalled) {
  auto pack = TempDir() / "pack";
  Write(pack / "new.rule.yaml", RuleText("future", "true", "match", "spec: threat-rules/v9.0\n"));
  Write(pack / "lib.predicates.yaml", "library: later\nspec: threat-rules/v9.0\npredicates: []\n");
  Write(pack / "ok.rule.yaml", RuleText("present"));
  auto got = InstallFilesSkipping(Store(), pack, false);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->installed.size(), 1u);
  EXPECT_EQ(got->installed[0].id, "present");
  ASSERT_EQ(got->skipped.size(), 2u);
  EXPECT_EQ(got->skipped[0].path, (pack / "lib.predicates.yaml").string());
  EXPECT_EQ(got->skipped[1].path, (pack / "new.rule.yaml").string());
  EXPECT_FALSE(fs::exists(Store() / "future.rule.yaml"));
  EXPECT_FALSE(fs::exists(Store() / "later.predicates.yaml"));
}

TEST_F(InstallTest, ADirectoryInTheWayRestoresTheFilesPlaced) {
  Write(Store() / "aa.rule.yaml", RuleText("aa"));
  fs::create_directories(Store() / "bb.rule.yaml");
  auto pack = TempDir() / "pack";
  Write(pack / "1.rule.yaml", RuleText("aa", "1 == 1"));
  Write(pack / "2.rule.yaml", RuleText("bb"));
  auto got = InstallFilesSkipping(Store(), pack, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            (Store() / "bb.rule.yaml").string() + " exists and is a directory");
  EXPECT_EQ(Read(Store() / "aa.rule.yaml"), RuleText("aa"));
  for (auto& e : fs::directory_iterator(Store()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << e.path();
}

TEST_F(InstallTest, APlanThatCannotBeWrittenUndoesTheChange) {
  ASSERT_TRUE(EnsureStore(Store()));
  Write(Store() / "kept.rule.yaml", RuleText("kept"));
  fs::remove(Store() / ".excerpt-plan-2.json");
  fs::create_directories(Store() / ".excerpt-plan-2.json" / "x");  // the rename over it fails
  auto before = Tree(Store());
  auto file = TempDir() / "n.rule.yaml";
  Write(file, RuleText("newrule"));
  auto got = InstallFilesSkipping(Store(), file, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("write the excerpt plan " +
                                                (Store() / ".excerpt-plan-2.json").string()))
      << got.error().Message();
  EXPECT_TRUE(got.error().Message().ends_with("; nothing was installed")) << got.error().Message();
  EXPECT_EQ(Tree(Store()), before);

  auto removed = Remove(Store(), "kept");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Message().ends_with("; nothing was removed"))
      << removed.error().Message();
  EXPECT_EQ(Tree(Store()), before);
}

TEST_F(InstallTest, DefinitionsAreInstalledGuardedAndRemoved) {
  const std::string defs = Defs("egress", {{"one", "x", "x == 1"}, {"via", "x", "one(x)"}});
  auto pack = TempDir() / "pack";
  Write(pack / "lib" / "egress.predicates.yaml", defs);
  Write(pack / "alpha.rule.yaml", CallingRule("alpha", "one(1)"));
  Write(pack / "beta.rule.yaml", CallingRule("beta", "via(1)"));
  auto got = InstallFilesSkipping(Store(), pack, false);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->installed.size(), 3u);
  EXPECT_EQ(got->installed[0].id, "egress");
  EXPECT_EQ(got->installed[0].path, (Store() / "egress.predicates.yaml").string());
  EXPECT_TRUE(got->installed[0].definitions);
  EXPECT_EQ(Read(Store() / "egress.predicates.yaml"), defs);
  auto active = LoadActiveSkipping(Store(), "");
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(active->rules.size(), 2u + BaselineCount());
  EXPECT_TRUE(active->invalid.empty());

  // The same definitions again write nothing; a rule alone finds the
  // stored definitions.
  auto again = TempDir() / "again";
  Write(again / "egress.predicates.yaml", defs);
  Write(again / "gamma.rule.yaml", CallingRule("gamma", "via(1) && one(1)"));
  got = InstallFilesSkipping(Store(), again, false);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->installed.size(), 1u);
  EXPECT_EQ(got->installed[0].id, "gamma");
  ASSERT_TRUE(Remove(Store(), "gamma"));

  // New definitions that would break a stored rule are refused, with or
  // without force; with the rules' new versions they go in.
  auto before = Tree(Store());
  const std::string renamed = Defs("egress", {{"uno", "x", "x == 1"}, {"via", "x", "uno(x)"}});
  auto change = TempDir() / "change";
  Write(change / "egress.predicates.yaml", renamed);
  got = InstallFilesSkipping(Store(), change, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "definitions \"egress.predicates.yaml\" are already installed and differ (use --force "
            "to overwrite)");
  got = InstallFilesSkipping(Store(), change, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "these definitions would break the installed rule \"alpha\": "))
      << got.error().Message();
  EXPECT_TRUE(got.error().Message().ends_with(
      " (install the rules they belong to with them, or remove the rule)"))
      << got.error().Message();
  EXPECT_EQ(Tree(Store()), before);
  Write(change / "alpha.rule.yaml", CallingRule("alpha", "uno(1)"));
  got = InstallFilesSkipping(Store(), change, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->installed.size(), 2u);
  EXPECT_EQ(Read(Store() / "egress.predicates.yaml"), renamed);

  // Removal is refused while a rule calls what would go: directly, through
  // another predicate, or only by name in a file that does not load.
  Write(Store() / "delta.rule.yaml", CallingRule("delta", "uno("));
  before = Tree(Store());
  auto removed = Remove(Store(), "egress.predicates.yaml");
  ASSERT_FALSE(removed);
  EXPECT_EQ(
      removed.error().Message(),
      "egress.predicates.yaml (library egress) is still in use: the rule \"alpha\" calls uno; "
      "the rule \"beta\" calls uno, via; the rule \"delta\" calls uno; remove those rules "
      "first");
  EXPECT_EQ(Tree(Store()), before);
  for (const char* id : {"alpha", "beta", "delta"}) ASSERT_TRUE(Remove(Store(), id)) << id;
  removed = Remove(Store(), "egress.predicates.yaml");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, (Store() / "egress.predicates.yaml").string());
  EXPECT_FALSE(fs::exists(Store() / "egress.predicates.yaml"));
}

TEST_F(InstallTest, RemoveErrors) {
  Write(Store() / "aa.rule.yaml", RuleText("aa"));
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"Bad_Id", "invalid rule id \"Bad_Id\""},
      {"zz", "rule \"zz\" is not installed in the store"},
      {"egress.predicates.yaml",
       "definitions \"egress.predicates.yaml\" are not installed in the store"},
  };
  for (const auto& c : cases) {
    auto got = Remove(Store(), c.arg);
    ASSERT_FALSE(got) << c.arg;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A definitions file that does not read is kept under its file name and
  // can be removed.
  Write(Store() / "broken.catalog.yaml", "catalog: [\n");
  auto got = Remove(Store(), "broken.catalog.yaml");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(fs::exists(Store() / "broken.catalog.yaml"));
  auto none = ListDefinitions(Store());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(InstallTest, InstallWaitsForTheStoreLock) {
  fs::create_directories(Store());
  int fd = ::open(Store().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto file = TempDir() / "w.rule.yaml";
  Write(file, RuleText("waiter"));
  auto pending =
      std::async(std::launch::async, [&] { return InstallFilesSkipping(Store(), file, false); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(Store() / "waiter.rule.yaml"));
  ::close(fd);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(fs::exists(Store() / "waiter.rule.yaml"));
}

TEST(CallsByName, Boundaries) {
  struct Case {
    std::string text, name;
    bool want;
  } cases[] = {
      {"match: reads_secret(e)", "reads_secret", true},
      {"match: reads_secret  \t(e)", "reads_secret", true},
      {"match: x.reads_secret(e)", "reads_secret", false},
      {"match: my_reads_secret(e)", "reads_secret", false},
      {"match: reads_secret", "reads_secret", false},
      {"a.reads_secret() || reads_secret(e)", "reads_secret", true},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CallsByName(c.text, c.name), c.want) << c.text;
}

TEST(StorePlan, OlderFileHoldsOnlyTheOlderFields) {
  textscan::Plan plan;
  plan.engine_spec = "threat-rules/v2.3";
  plan.fields.emplace();
  textscan::PlanField f;
  f.patterns = std::vector<std::string>{"x"};
  f.rules = std::vector<textscan::PlanRule>{{"r", textscan::Cond{.p = 0}}};
  (*plan.fields)["prompt.text"] = f;
  (*plan.fields)["command.output"] = f;
  plan.Seal();
  auto only = OnlyFields(plan, {"prompt.text", "gen_ai.tool.description"});
  ASSERT_TRUE(only.fields);
  EXPECT_EQ(only.fields->size(), 1u);
  EXPECT_TRUE(only.fields->contains("prompt.text"));
  EXPECT_EQ(only.digest, only.ComputeDigest());
  EXPECT_TRUE(textscan::ParsePlan(only.Encode()));
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
