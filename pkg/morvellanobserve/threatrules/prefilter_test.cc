#include "pkg/morvellanobserve/threatrules/engine/prefilter.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/morvellanobserve/textscan/automaton.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"
#include "pkg/morvellanobserve/threatrules/eval.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

TEST(PrefilterTest, AutomatonFindsLiteralsInEitherCase) {
  LiteralAutomaton a({"TOKEN", "KEN", "CL\xc3\x89", "ZZ"});
  EXPECT_EQ(a.AtomCount(), 4u);
  uint64_t bits[1] = {0};
  EXPECT_TRUE(a.Read("my Token here", true, bits));
  EXPECT_EQ(bits[0], 0b0011u);
  bits[0] = 0;
  EXPECT_FALSE(a.Read("token cl\xc3\xa9", true, bits));  // gives up at the first high byte
  EXPECT_EQ(bits[0], 0b0011u);
  bits[0] = 0;
  EXPECT_TRUE(a.Read(textscan::Canon("token cl\xc3\xa9"), false, bits));
  EXPECT_EQ(bits[0], 0b0111u);
}

Event PromptEvent(std::string text, std::string command) {
  Event e;
  e.event.action = "prompt.submitted";
  e.prompt.emplace();
  e.prompt->text = std::move(text);
  e.command = CommandInfo{};
  e.command->command = std::move(command);
  return e;
}

TEST(PrefilterTest, PrefilteredAndPlainEvaluationAgree) {
  const auto& shared = Env();
  ASSERT_TRUE(shared) << shared.error().Message();
  std::vector<std::string> patterns = {
      "token",        "(?i)secret",     "api[_-]?key",   "curl.*\\|\\s*(ba)?sh", "^rm -rf",
      "\\d{3,}",      "cl\xc3\xa9",     "(?i)CL\xc3\xa9", "K",                   "(?i)k\\b",
      "x|yz",         "[Tt]oken\\s+\\w+", "ſecret",       "(?i)ſ",               "aws_(access|secret)",
      "\\bpass(word)?\\b", "$^",        "",              "sh$",                 "(?m)^ls$",
  };
  std::vector<std::string> words = {"token", "TOKEN", "Secret", "api_key", "apikey", "curl", "|",
                                    "sh",    "bash",  "rm -rf", "123",     "4567",   "cl\xc3\xa9",
                                    "CL\xc3\x89", "\xe2\x84\xaa", "k", "x",  "yz",    "pass",
                                    "password", "aws_access", "ſ", "\n", "ls", "\xff"};
  std::mt19937 rng(42);
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + (rng() % 3 ? " " : "");
    return s;
  };
  struct Pair {
    std::string expr;
    std::shared_ptr<const Matcher> filtered;
    cel::Program plain;
  };
  std::vector<Pair> pairs;
  for (const auto& p : patterns) {
    for (std::string member : {"e.prompt.text", "e.command.command"}) {
      std::string expr = member + ".matches(r'" + p + "')";
      auto m = CompileMatcher(nullptr, expr);
      ASSERT_TRUE(m) << expr << ": " << m.error().Message();
      auto checked = shared->env.Compile(expr);
      ASSERT_TRUE(checked);
      auto plain = shared->env.NewProgram(*checked, {.cost_limit = kCostLimit, .constant_patterns = {}});
      ASSERT_TRUE(plain);
      pairs.push_back({expr, *m, *plain});
    }
  }
  int matched = 0;
  for (int i = 0; i < 400; ++i) {
    Event ev = PromptEvent(text(), text());
    EventInput input(shared->adapter, EventRecord(std::make_shared<const Event>(ev)));
    cel::MapActivation loose;
    loose.Bind("e", shared->adapter->Wrap(EventRecord(std::make_shared<const Event>(ev))));
    for (const auto& pr : pairs) {
      auto want = EvalMatchOn(pr.plain, input.Activation(false, false));
      auto got = EvalMatchOn(pr.filtered->prog, input.Activation(*pr.filtered));
      auto outside = EvalMatchOn(pr.filtered->prog, loose);
      ASSERT_TRUE(want && got && outside) << pr.expr;
      EXPECT_EQ(*got, *want) << pr.expr << " on " << ev.prompt->text << " / " << ev.command->command;
      EXPECT_EQ(*outside, *want) << pr.expr;
      matched += *want;
    }
  }
  EXPECT_GT(matched, 100);
}

TEST(PrefilterTest, OnePatternRunsOncePerText) {
  auto a = CompileMatcher(nullptr, "e.prompt.text.matches('tok.n')");
  auto b = CompileMatcher(nullptr, "e.prompt.text.matches('tok.n') || e.prompt.text == 'x'");
  ASSERT_TRUE(a && b);
  Event ev = PromptEvent("the token", "");
  EventInput input(Env()->adapter, EventRecord(std::make_shared<const Event>(ev)));
  EXPECT_TRUE(*EvalMatchOn((*a)->prog, input.Activation(**a)));
  EXPECT_TRUE(*EvalMatchOn((*b)->prog, input.Activation(**b)));
  const TextAtoms* atoms = input.Activation(false, false).AtomsOf("the token");
  ASSERT_NE(atoms, nullptr);
  EXPECT_EQ(atoms->ran.size(), 1u);
  // A text without the literal never runs the expression.
  auto c = CompileMatcher(nullptr, "e.prompt.text.matches('needle[0-9]')");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*EvalMatchOn((*c)->prog, input.Activation(**c)));
  EXPECT_EQ(atoms->ran.size(), 1u);
  EXPECT_GT(AtomTableSize(), 0u);
  EXPECT_GT(CachedPatternCount(), 0u);
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
