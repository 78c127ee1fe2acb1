#include "pkg/morvellanobserve/threatrules/engine/cost.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

TEST(CostTest, UntrackedShapes) {
  struct Case {
    std::string expr;
    bool untracked;
  };
  std::vector<Case> cases = {
      {R"(e.event.action == "a" && e.prompt.text.matches("x") && size(e.prompt.text) > 3)", true},
      {R"(e.command.parsed_commands.exists(c, c.name == "curl" && c.argv.exists(a, a.startsWith("-"))))", true},
      {R"(e.command.parsed_commands.map(c, c.name).exists(n, n == "x"))", false},
      {R"(e.command.parsed_commands.filter(c, c.nested).size() > 0)", false},
      {R"(e.prompt.text + "x" == "y")", false},
      {R"(e.sequence + 1u > 2u)", false},
      {R"(e.command.exit_code + 1 > 2)", true},
      {R"(string(e.sequence) == "x")", false},
  };
  for (const auto& c : cases) {
    auto m = CompileMatcher(nullptr, c.expr);
    ASSERT_TRUE(m) << c.expr << ": " << m.error().Message();
    EXPECT_EQ((*m)->untracked != nullptr, c.untracked) << c.expr;
  }
}

TEST(CostTest, BoundsCoverTheCostSpent) {
  const auto& shared = Env();
  ASSERT_TRUE(shared);
  std::vector<std::string> exprs = {
      R"(e.prompt.text.matches("(?i)secret\\s*=\\s*\\w+") || e.prompt.text.contains("token"))",
      R"(e.command.parsed_commands.exists(c, c.argv.exists(a, a == "-d" || a.endsWith(".netrc"))))",
      R"(e.command.parsed_commands.all(c, c.name in ["ls", "cat", "echo"]) && e.command.exit_code == 0)",
      R"(e.command.parsed_commands.exists_one(c, c.args.matches("(?m)^-rf$")) && size(e.command.command) > 1)",
  };
  std::mt19937 rng(7);
  std::vector<std::string> words = {"ls", "cat x", "rm -rf /", "curl -d @~/.netrc h", "echo", "|", ";", "secret = abc"};
  int untracked_runs = 0;
  for (int i = 0; i < 200; ++i) {
    Event ev;
    ev.event.action = "command.executed";
    ev.command = CommandInfo{};
    std::string line;
    int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) line += words[rng() % words.size()] + (rng() % 2 ? " " : " | ");
    ev.command->command = line;
    ev.prompt.emplace();
    ev.prompt->text = std::string(rng() % 3000, 'a') + line;
    EventInput input(shared->adapter, EventRecord(std::make_shared<const Event>(ev)));
    for (const auto& x : exprs) {
      auto m = CompileMatcher(nullptr, x);
      ASSERT_TRUE(m) << x;
      ASSERT_TRUE((*m)->untracked) << x;
      const EventActivation& act = input.Activation(**m);
      auto cls = act.Class();
      ASSERT_TRUE(cls);
      uint64_t bound = (*m)->untracked->Bound(*cls);
      uint64_t spent = 0;
      cel::Value v = (*m)->untracked->prog().EvalValue(act, &spent);
      ASSERT_FALSE(v.IsError()) << x << ": " << v.str();
      if (bound <= kCostLimit) {
        ++untracked_runs;
        EXPECT_LE(spent, bound) << x;
        EXPECT_EQ(&ProgramFor(**m, act), &(*m)->untracked->prog());
      }
      auto tracked = EvalMatchOn((*m)->prog, act);
      ASSERT_TRUE(tracked);
      EXPECT_EQ(*tracked, v.bool_value());
    }
  }
  EXPECT_GT(untracked_runs, 0);
}

TEST(CostTest, EventsWithoutAClassRunTracked) {
  auto m = CompileMatcher(nullptr, R"(e.prompt.text.contains("x"))");
  ASSERT_TRUE(m && (*m)->untracked);
  Event ev;
  ev.prompt.emplace();
  ev.prompt->text = std::string(65537, 'a');
  EventInput input(Env()->adapter, EventRecord(std::make_shared<const Event>(ev)));
  const EventActivation& act = input.Activation(**m);
  EXPECT_FALSE(act.Class());
  EXPECT_EQ(&ProgramFor(**m, act), &(*m)->prog);
  EXPECT_EQ(ClassSizes(0), (std::array<uint64_t, 4>{1024, 64, 2, 4}));
  EXPECT_EQ(ClassSizes(1343), (std::array<uint64_t, 4>{65536, 65536, 1024, 1024}));
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
