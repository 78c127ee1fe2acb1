#include <gtest/gtest.h>

#include "internal/endpoint/dashboard/inventory_views.h"
#include "lib/json/json.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard {
namespace {

TEST(HookViewTest, DefaultSourcesGiveEveryTargetNotInstalled) {
  auto list = hookStatuses("/tmp/none.jsonl", true);
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list[0].target, "claude");
  EXPECT_EQ(list[1].target, "codex");
  EXPECT_EQ(list[2].target, "antigravity");
  EXPECT_EQ(list.back().target, "amp");
  for (const auto& h : list) {
    EXPECT_EQ(h.status, "not_installed") << h.target;
    EXPECT_FALSE(h.installed);
  }
}

TEST(HookViewTest, Overrides) {
  struct Case {
    std::string target;
    HookSourceStatus source;
    std::string want_json;
  };
  const std::vector<Case> cases = {
      {"antigravity", {true, true, false, "", "/h/ag.json", "/bin/wh", "run the hook install again"},
       R"({"target":"antigravity","status":"needs_reinstall","installed":true,"path":"/h/ag.json","binary_path":"/bin/wh","message":"run the hook install again"})"},
      {"goose", {true, false, true, "/h/other.yaml", "/h/g", "", "hooks shadowed"},
       R"({"target":"goose","status":"disabled","installed":true,"path":"/h/g","message":"hooks shadowed"})"},
      {"goose", {true, false, false, "/h/other.yaml", "/h/g", "", "goose hooks are shadowed by x"},
       R"({"target":"goose","status":"shadowed","installed":true,"path":"/h/g","message":"goose hooks are shadowed by x"})"},
      {"goose", {true, false, false, "/h/other.yaml", "/h/g", "", "goose hooks are installed"},
       R"({"target":"goose","status":"configured","installed":true,"path":"/h/g","message":"goose hooks are installed"})"},
      {"goose", {false, false, true, "/h/other.yaml", "", "", "shadowed"},
       R"({"target":"goose","status":"not_installed","installed":false,"message":"shadowed"})"},
      {"claude", {true, false, false, "", "/h/.claude/settings.json", "/bin/wh", "Claude Code endpoint hooks are installed"},
       R"({"target":"claude","status":"configured","installed":true,"path":"/h/.claude/settings.json","binary_path":"/bin/wh","message":"Claude Code endpoint hooks are installed"})"},
      {"cursor", {false, false, false, "", "", "", "locate Cursor settings: no home"},
       R"({"target":"cursor","status":"not_installed","installed":false,"message":"locate Cursor settings: no home"})"},
      {"muse", {true, false, false, "", "/h/.muse/hooks.json", "/bin/wh", "Muse Code endpoint hooks are installed"},
       R"({"target":"muse","status":"configured","installed":true,"path":"/h/.muse/hooks.json","binary_path":"/bin/wh","message":"Muse Code endpoint hooks are installed"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    testutil::Override guard{hookStatusSource,
                             [&](std::string_view target, std::string_view level, const std::string& log, bool user) {
                               EXPECT_EQ(level, "user");
                               EXPECT_EQ(log, "/l/runtime.jsonl");
                               EXPECT_FALSE(user);
                               asked.emplace_back(target);
                               return target == c.target ? c.source : HookSourceStatus{};
                             }};
    auto list = hookStatuses("/l/runtime.jsonl", false);
    ASSERT_EQ(asked.size(), 25u);
    bool seen = false;
    for (const auto& h : list) {
      if (h.target != c.target) continue;
      seen = true;
      EXPECT_EQ(EncodeHookStatuses({h}), "[" + c.want_json + "]");
    }
    EXPECT_TRUE(seen) << c.target;
  }
}

// A store that records the filters it was given.
class FakeStore : public LearningStore {
 public:
  explicit FakeStore(std::vector<std::string>* log) : log_(log) {}
  Result<LearningStatusV1> Status() override { return LearningStatusV1{"wispen.learning.v1", "p", 1, 2, 3, 4}; }
  Result<std::vector<json::Value>> ListEvaluations(const MemoryListFilter& f) override {
    log_->push_back("evaluations:" + f.state);
    if (!f.state.empty() && f.state != "completed" && f.state != "failed")
      return FilterError("status", {"completed", "failed"}, f.state);
    return std::vector<json::Value>{};
  }
  Result<std::vector<morvellanobserve::LearningCandidateV1>> ListCandidates(const MemoryListFilter& f) override {
    log_->push_back("candidates:" + f.state);
    return std::vector<morvellanobserve::LearningCandidateV1>{};
  }
  Result<std::vector<morvellanobserve::LearningMemoryV1>> ListMemories(const MemoryListFilter& f) override {
    log_->push_back("memories:" + f.state + ":" + f.kind);
    if (!f.kind.empty() && f.kind != "gotcha") {
      return FilterError("kind", {"workflow", "correction", "debugging_pattern", "gotcha", "convention"}, f.kind);
    }
    return std::vector<morvellanobserve::LearningMemoryV1>{};
  }

 private:
  std::vector<std::string>* log_;
};

TEST(MemoryViewTest, QueryStoreAndFilters) {
  struct QCase {
    std::string qs;
    int64_t limit, page;
  };
  for (const auto& c : std::vector<QCase>{{"", 50, 1}, {"limit=0&page=0", 50, 1}, {"limit=-3", 50, 1},
                                          {"limit=x&page=2", 50, 2}, {"limit=7&page=3", 7, 3}}) {
    auto f = parseMemoryQuery(c.qs);
    EXPECT_EQ(f.limit, c.limit) << c.qs;
    EXPECT_EQ(f.page, c.page) << c.qs;
  }
  EXPECT_EQ(parseMemoryQuery("project=%20a%20&q=x").project_path, " a ");

  EXPECT_EQ(LearningStorePathForRuntimeLog("/b/logs/runtime.jsonl"), fs::path("/b/memory.db"));
  EXPECT_EQ(LearningStorePathForRuntimeLog("/b/other/runtime.jsonl"), fs::path("/b/other/memory.db"));
  EXPECT_EQ(LearningStorePathForRuntimeLog(""), fs::path("memory.db"));

  auto unavailable = ReadMemory("/b/logs/runtime.jsonl", {});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Message(), "the learning store is not available in this build");

  std::vector<std::string> calls;
  fs::path opened;
  testutil::Override guard{OpenLearningStore, [&](const fs::path& p) -> Result<std::unique_ptr<LearningStore>> {
                             opened = p;
                             return std::unique_ptr<LearningStore>(new FakeStore(&calls));
                           }};
  auto ok = ReadMemory("/b/logs/runtime.jsonl", parseMemoryQuery("state=approved"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(opened, fs::path("/b/memory.db"));
  EXPECT_EQ(calls, (std::vector<std::string>{"evaluations:", "candidates:approved", "memories::"}));
  EXPECT_EQ(EncodeMemoryResponse(*ok),
            R"({"status":{"schema_version":"wispen.learning.v1","path":"p","evaluations":1,"candidates":2,"approved_memories":3,"size_bytes":4},"evaluations":[],"candidates":[],"memories":[]})");

  auto bogus = ReadMemory("/b/logs/runtime.jsonl", parseMemoryQuery("kind=bogus"));
  ASSERT_FALSE(bogus);
  EXPECT_TRUE(errors::Is(bogus.error(), ErrLearningFilter));
  EXPECT_EQ(bogus.error().Message(),
            "kind must be one of workflow, correction, debugging_pattern, gotcha, convention, not \"bogus\"");
  auto state = ReadMemory("/b/logs/runtime.jsonl", parseMemoryQuery("state=nope"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "status must be one of completed, failed, not \"nope\"");
}

TEST(TokenViewTest, OptionsAndCoverage) {
  struct Case {
    std::string qs;
    int64_t bucket_ns, top;
  };
  const int64_t hour = 3600LL * 1000000000LL;
  for (const auto& c : std::vector<Case>{{"bucket=1h&top=3", hour, 3},
                                         {"bucket=0s&top=0", 0, 0},
                                         {"bucket=-1h&top=-2", 0, 0},
                                         {"bucket=x&top=x", 0, 0}}) {
    auto o = tokenOptions(c.qs);
    EXPECT_EQ(o.Bucket.count(), c.bucket_ns) << c.qs;
    EXPECT_EQ(o.Top, c.top) << c.qs;
  }
  EXPECT_EQ(tokenOptions("session=%20s1%20").SessionID, " s1 ");

  testutil::Override guard{ScanInventoryConfigs, [] {
                             return std::vector<InventoryConfig>{{"claude_code", "/a", "settings", true, true},
                                                                 {"codex", "/b", "config", true, true},
                                                                 {"cursor", "/c", "hooks", true, false}};
                           }};
  morvellanobserve::Event claude, codex;
  claude.harness.name = "claude_code";
  codex.harness.name = "codex";
  auto all = buildTokenCoverage({claude, codex}, "");
  std::vector<std::string> names;
  for (const auto& r : all.runtimes) names.push_back(r.harness);
  EXPECT_NE(std::find(names.begin(), names.end(), "codex_cli"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "claude_code"), names.end());
  auto one = buildTokenCoverage({claude, codex}, " CLAUDE CODE ");
  ASSERT_EQ(one.runtimes.size(), 1u);
  EXPECT_EQ(one.runtimes[0].harness, "claude_code");
  EXPECT_EQ(one.total_events, 1);
  EXPECT_TRUE(buildTokenCoverage({claude, codex}, "nothing-like-it").runtimes.empty());
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
