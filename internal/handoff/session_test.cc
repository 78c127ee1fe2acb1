#include "internal/handoff/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/handoff/session_json.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

// A store answering with fixed sessions (and an optional failure).
class FakeSource : public Source {
 public:
  FakeSource(std::string harness, std::vector<Session> sessions,
             std::optional<Error> err = std::nullopt)
      : harness_(std::move(harness)), sessions_(std::move(sessions)), err_(std::move(err)) {}
  std::string Harness() const override { return harness_; }
  Listing List() const override { return {sessions_, err_}; }

 private:
  std::string harness_;
  std::vector<Session> sessions_;
  std::optional<Error> err_;
};

Time At(int64_t seconds) {
  Time t;
  t.unix_seconds = seconds;
  return t;
}

Session S(std::string harness, std::string id, int64_t at = 100) {
  Session s;
  s.Harness = std::move(harness);
  s.ID = std::move(id);
  s.UpdatedAt = At(at);
  return s;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(RuntimeTable, NamesAndLaunchers) {
  EXPECT_EQ(Joined(RuntimeNames()),
            "claude,codex,opencode,kilo_code,cline,pi,prime,droid,copilot,hermes,dsh,zed,fx,grok,"
            "openclaw,cursor,omp,gemini,qwen,kiro,agy,devin,muse,openhands,goose");
  EXPECT_EQ(StartableNames().size(), 23u);
  EXPECT_EQ(BriefTargetNames().size(), 21u);
  EXPECT_EQ(RuntimeIDs().size(), 25u);
  EXPECT_EQ(RuntimeLabel("goose"), "goose");
  EXPECT_EQ(RuntimeLabel("nobody"), "nobody");
  EXPECT_TRUE(ReadsStore("claude_code"));
  EXPECT_FALSE(ReadsStore("qwen_code"));

  using Args = std::vector<std::string>;
  const Launcher* claude = LookupRuntime("claude_code")->Launcher;
  Session recorded = S("claude_code", "abc");
  recorded.Store = "recorded";
  recorded.SourcePath = "/t/abc.jsonl";
  EXPECT_EQ(claude->ResumeArgs(recorded), (Args{"--resume", "/t/abc.jsonl"}));
  EXPECT_EQ(claude->ResumeArgs(S("claude_code", "abc")), (Args{"--resume", "abc"}));
  Session side = S("claude_code", "abc");
  side.Subagent = true;
  EXPECT_FALSE(claude->ResumeArgs(side).has_value());

  const Launcher* cline = LookupRuntime("cline")->Launcher;
  Session history = S("cline", "t1");
  history.Store = "history";
  EXPECT_FALSE(cline->ResumeArgs(history).has_value());
  EXPECT_FALSE(LookupRuntime("openclaw_gateway")->Launcher->ResumeArgs(S("x", "y")).has_value());
  EXPECT_EQ(LookupRuntime("copilot_cli")->Launcher->ResumeArgs(S("c", "id9")),
            (Args{"--resume=id9"}));
  EXPECT_EQ(LookupRuntime("goose")->Launcher->NewArgs("P"),
            (Args{"run", "--interactive", "--text", "P"}));
  EXPECT_EQ(LookupRuntime("goose")->Launcher->Env.at("GOOSE_MODE"), "approve");
  // The variables a launch sets or clears, whole: auto-approval modes are
  // removed (an empty value), other runtimes start with the shell's own.
  using EnvMap = std::map<std::string, std::string>;
  struct LaunchCase {
    std::string harness;
    EnvMap want;
  } launch_cases[] = {
      {"copilot_cli", {{"COPILOT_ALLOW_ALL", ""}, {"COPILOT_PLAN_THEN_AUTOPILOT", ""}}},
      {"hermes", {{"HERMES_YOLO_MODE", ""}}},
      {"goose", {{"GOOSE_MODE", "approve"}}},
      {"claude_code", {}},
      {"pi_cli", {}},
  };
  for (const LaunchCase& c : launch_cases) {
    ASSERT_NE(LookupRuntime(c.harness), nullptr) << c.harness;
    ASSERT_NE(LookupRuntime(c.harness)->Launcher, nullptr) << c.harness;
    EXPECT_EQ(LookupRuntime(c.harness)->Launcher->Env, c.want) << c.harness;
  }
  EXPECT_EQ(LookupRuntime("deepseek_harness")->Launcher, nullptr);

  std::string key = newHandoffSessionKey("do it");
  EXPECT_EQ(key.size(), 31u);
  EXPECT_TRUE(key.starts_with("wispen-handoff-"));
  EXPECT_EQ(key, newHandoffSessionKey("do it"));
}

TEST(ParseHarness, AcceptsNamesAndRefusesOthers) {
  struct Case {
    std::string in, want;
  } cases[] = {{" Claude ", "claude_code"},
               {"zed agent", "zed_agent"},
               {"ZED-Agent", "zed_agent"},
               {"devin", "devin-cli"},
               {"claude code", "claude_code"},
               {"", ""},
               {"   ", ""},
               {"dsh", "deepseek_harness"}};
  for (const auto& c : cases) {
    auto got = ParseHarness(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto bad = ParseHarness("Cowork");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unsupported runtime \"cowork\" (supported: claude, codex, opencode, kilo_code, cline, "
            "pi, prime, droid, copilot, hermes, dsh, zed, fx, grok, openclaw, cursor, omp, gemini, "
            "qwen, kiro, agy, devin, muse, openhands, goose)");
}

TEST(ParseHarness, EveryNameOfTheFormerTableAnswersAsBefore) {
  // The names the hand-over table accepted before it read the catalogue.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"claude", "claude_code"}, {"claude-code", "claude_code"}, {"codex", "codex_cli"},
      {"codex-cli", "codex_cli"}, {"codex_desktop", "codex_cli"}, {"opencode", "opencode"},
      {"kilo_code", "kilo_code"}, {"cline", "cline"}, {"pi", "pi_cli"}, {"pi-cli", "pi_cli"},
      {"prime", "prime_agent"}, {"prime-agent", "prime_agent"}, {"factory", "factory"},
      {"droid", "factory"}, {"factory-droid", "factory"}, {"copilot", "copilot_cli"},
      {"copilot-cli", "copilot_cli"}, {"hermes", "hermes"}, {"hermes-agent", "hermes"},
      {"deepseek_harness", "deepseek_harness"}, {"dsh", "deepseek_harness"},
      {"zed", "zed_agent"}, {"zed-agent", "zed_agent"}, {"zed agent", "zed_agent"},
      {"vercel_fx", "vercel_fx"}, {"fx", "vercel_fx"}, {"grok", "grok"}, {"grok-build", "grok"},
      {"openclaw", "openclaw_gateway"}, {"openclaw-gateway", "openclaw_gateway"},
      {"cursor", "cursor"}, {"omp", "omp"}, {"oh-my-pi", "omp"}, {"gemini", "gemini_cli"},
      {"gemini-cli", "gemini_cli"}, {"qwen", "qwen_code"}, {"qwen-code", "qwen_code"},
      {"kiro", "kiro"}, {"kiro-cli", "kiro"}, {"antigravity", "antigravity_cli"},
      {"agy", "antigravity_cli"}, {"devin-cli", "devin-cli"}, {"devin", "devin-cli"},
      {"muse", "muse_code"}, {"muse-code", "muse_code"}, {"openhands", "openhands"},
      {"goose", "goose"}};
  for (const auto& [name, want] : names) {
    auto got = ParseHarness(name);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << name;
    EXPECT_EQ(canonicalHarness(name), want) << name;
  }
  EXPECT_EQ(canonicalHarness("omo_senpi"), "omo_senpi");
  EXPECT_EQ(LookupRuntime("codex_cli")->Launcher->Command, "codex");
  EXPECT_EQ(RuntimeLabel("opencode"), "OpenCode");
  EXPECT_EQ(RuntimeLabel("vercel_fx"), "fx");
}

TEST(Find, PrefixesExactMatchesAndAmbiguity) {
  SourceList sources{
      std::make_shared<FakeSource>("claude_code", std::vector<Session>{S("claude_code", "abcdef-1"),
                                                                       S("claude_code", "abcdef-2"),
                                                                       S("claude_code", "abcdef")}),
      std::make_shared<FakeSource>(
          "codex_cli", std::vector<Session>{S("codex_cli", "zyxwvu-9"), S("codex_cli", "same-id")}),
      std::make_shared<FakeSource>("cline", std::vector<Session>{S("cline", "same-id")})};
  // Five characters never match by prefix; six do when unique.
  auto five = Find(sources, "", "zyxwv");
  ASSERT_FALSE(five);
  EXPECT_EQ(ToError(five.error()).Message(), "session not found: zyxwv");
  EXPECT_TRUE(errors::Is(ToError(five.error()), ErrSessionNotFound));
  auto six = Find(sources, "", "zyxwvu");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->ID, "zyxwvu-9");
  // An exact id wins over longer ids sharing it as a prefix.
  auto exact = Find(sources, "", " abcdef ");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->ID, "abcdef");
  // Two prefix matches, and one exact id in two runtimes, are ambiguous.
  auto prefix = Find(sources, "", "abcdef-");
  ASSERT_FALSE(prefix);
  EXPECT_EQ(ToError(prefix.error()).Message(),
            "session \"abcdef-\" matches 2 sessions (claude_code abcdef-1, claude_code "
            "abcdef-2); pass the full id or --harness");
  auto twice = Find(sources, "", "same-id");
  ASSERT_FALSE(twice);
  ASSERT_TRUE(std::holds_alternative<AmbiguousError>(twice.error()));
  auto narrowed = Find(sources, "cline", "same-id");
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->Harness, "cline");
  auto blank = Find(sources, "", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(ToError(blank.error()).Message(), "session id is required");
}

TEST(Find, NotFoundNamesTheUnreadableStores) {
  SourceList sources{
      std::make_shared<FakeSource>("hermes", std::vector<Session>{}, Error("bad database")),
      std::make_shared<FakeSource>("cline", std::vector<Session>{S("cline", "t1")})};
  auto r = Find(sources, "", "missing");
  ASSERT_FALSE(r);
  const auto& nf = std::get<NotFoundError>(r.error());
  EXPECT_EQ(nf.Message(),
            "session not found: missing (some session stores could not be read: hermes: bad "
            "database)");
  ASSERT_NE(nf.UnreadableStore("hermes"), nullptr);
  EXPECT_EQ(nf.UnreadableStore("herme"), nullptr);
  ListResult listed = List(sources, {});
  ASSERT_EQ(listed.sessions.size(), 1u);
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->Message(), "hermes: bad database");
}

TEST(FilterSessions, OrderFiltersAndLimits) {
  std::vector<Session> in{S("codex_cli", "b", 50), S("claude_code", "z", 50),
                          S("claude_code", "a", 50), S("cline", "new", 90), S("cline", "", 99)};
  in[3].Title = "Fix The Parser";
  auto ids = [](const std::vector<Session>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.Harness + "/" + s.ID);
    return Joined(out);
  };
  EXPECT_EQ(ids(filterSessions(in, {})), "cline/new,claude_code/a,claude_code/z,codex_cli/b");
  for (int64_t limit : {0, -3}) {
    ListOptions o;
    o.Limit = limit;
    EXPECT_EQ(filterSessions(in, o).size(), 4u) << limit;
  }
  ListOptions two;
  two.Limit = 2;
  EXPECT_EQ(ids(filterSessions(in, two)), "cline/new,claude_code/a");
  ListOptions since;
  since.Since = At(90);
  EXPECT_EQ(ids(filterSessions(in, since)), "cline/new");
  ListOptions query;
  query.Query = "PARSER";
  EXPECT_EQ(ids(filterSessions(in, query)), "cline/new");
  Session sub = S("claude_code", "child", 200);
  sub.Subagent = true;
  EXPECT_TRUE(filterSessions({sub}, {}).empty());
  ListOptions with;
  with.Subagents = true;
  EXPECT_EQ(filterSessions({sub}, with).size(), 1u);
}

class DirectoryTest : public testutil::TempHomeTest {};

TEST_F(DirectoryTest, LexicalAndThroughLinks) {
  EXPECT_FALSE(DirectoryWithin("/a/bc", "/a/b"));
  EXPECT_TRUE(DirectoryWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(DirectoryWithin("/a/b", "/a/b/"));
  EXPECT_TRUE(DirectoryWithin("/a/b/..c", "/a/b"));
  EXPECT_FALSE(DirectoryWithin("", "/a"));
  EXPECT_FALSE(DirectoryWithin("/a", ""));
  EXPECT_TRUE(SameDirectory("/a/b/", "/a/b"));
  // A folder that does not exist yet, under a parent reached through a link.
  fs::path real = TempDir() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, TempDir() / "link");
  EXPECT_TRUE(DirectoryWithin((TempDir() / "link" / "not-yet" / "x").string(), real.string()));
  EXPECT_TRUE(DirectoryWithin((real / "sub").string(), (TempDir() / "link").string()));
  EXPECT_FALSE(DirectoryWithin((TempDir() / "other").string(), real.string()));
}

TEST(SessionJSON, ZeroAndFractionTimes) {
  Session s = S("claude_code", "x");
  s.UpdatedAt = Time{};
  EXPECT_EQ(json::Marshal(ToJSON(s)),
            R"({"harness":"claude_code","id":"x","updated_at":"0001-01-01T00:00:00Z"})");
  s.UpdatedAt = At(1735787045);
  s.UpdatedAt.nanos = 120000000;
  s.Subagent = true;
  s.FromLog = true;
  EXPECT_EQ(json::Marshal(ToJSON(s)),
            R"({"harness":"claude_code","id":"x","updated_at":"2025-01-02T03:04:05.12Z",)"
            R"("subagent":true})");
}

}  // namespace
}  // namespace wispen::handoff
