// Behaviour of the engine that a one-line case table cannot show: limits,
// costs, caller macros, parse-only programs and the tree the parser builds.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/cel/cel.h"
#include "lib/cel/cel_detail.h"
#include "lib/cel/test_support.h"

namespace wispen::cel {
namespace {

Value RunExpr(const Env& env, std::string_view text, uint64_t limit = 0, uint64_t* cost = nullptr) {
  auto checked = env.Compile(text);
  if (!checked) return Value::Error("compile: " + checked.error().Message());
  ProgramOptions opts;
  opts.cost_limit = limit;
  auto prog = env.NewProgram(*checked, opts);
  if (!prog) return Value::Error("program: " + prog.error().Message());
  return prog->EvalValue(testing::TestActivation(), cost);
}

TEST(Engine, MacroExpansionShape) {
  auto ast = Parse("[1].exists(x, x > 0) && has(m.f)");
  ASSERT_TRUE(ast) << ast.error().Message();
  EXPECT_EQ(DebugString(*ast->root),
            "_&&_(__comprehension__(x, [1], @result, false, "
            "@not_strictly_false(!_(@result)), _||_(@result, _>_(x, 0)), @result), "
            "m.f~test-only~)");
  // Every node has its own id.
  std::set<int64_t> ids;
  size_t nodes = 0;
  VisitExpr(*ast->root, [&](const Expr& e) {
    ids.insert(e.id);
    ++nodes;
  });
  EXPECT_EQ(ids.size(), nodes);
}

TEST(Engine, TreeShapes) {
  struct Case {
    const char* text;
    const char* tree;
  };
  const Case cases[] = {
      {"1 + 2 * 3", "_+_(1, _*_(2, 3))"},
      {"a - b - c", "_-_(_-_(a, b), c)"},
      {"!a && b", "_&&_(!_(a), b)"},
      {"a || b || c || d", "_||_(_||_(a, b), _||_(c, d))"},
      {"a ? b : c ? d : e", "_?_:_(a, b, _?_:_(c, d, e))"},
      {"a || b ? c : d", "_?_:_(_||_(a, b), c, d)"},
      {"a.b[c].d(e)", "_[_](a.b, c).d(e)"},
      {"x in [1, 2] == true", "_==_(@in(x, [1, 2]), true)"},
      {"-1 - -2", "_-_(-1, -2)"},
      {"-x", "-_(x)"},
      {"{1: 'a', 'b': 2u}", "{1: \"a\", \"b\": 2u}"},
      {"pkg.Msg{f: 1, g: [true]}", "pkg.Msg{f: 1, g: [true]}"},
      {".x.y", ".x.y"},
      {"f(a, b)", "f(a, b)"},
      {"a < b <= c", "_<=_(_<_(a, b), c)"},
      {"1.5e2 + .25", "_+_(150, 0.25)"},
      {"b'\\x00' + b\"\"", "_+_(b\"\\x00\", b\"\")"},
      {"[1, 2].map(x, x)",
       "__comprehension__(x, [1, 2], @result, [], true, _+_(@result, [x]), @result)"},
      {"l.filter(x, p(x))",
       "__comprehension__(x, l, @result, [], true, _?_:_(p(x), _+_(@result, [x]), @result), "
       "@result)"},
      {"l.exists_one(x, q)",
       "__comprehension__(x, l, @result, 0, true, _?_:_(q, _+_(@result, 1), @result), "
       "_==_(@result, 1))"},
  };
  for (const auto& c : cases) {
    auto ast = Parse(c.text);
    ASSERT_TRUE(ast) << c.text << ": " << ast.error().Message();
    EXPECT_EQ(DebugString(*ast->root), c.tree) << c.text;
  }
}

TEST(Engine, ErrorPositionOnLaterLine) {
  Env env = testing::TestEnv();
  auto r = env.Compile("n > 1 &&\n  nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ERROR: <input>:2:3: undeclared reference to 'nope' (in container '')\n"
            " |   nope\n"
            " | ..^");
}

TEST(Engine, CheckerReportsEveryProblem) {
  Env env = testing::TestEnv();
  auto r = env.Compile("a + b");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("undeclared reference to 'a'"), std::string::npos);
  EXPECT_NE(r.error().Message().find("undeclared reference to 'b'"), std::string::npos);
}

TEST(Engine, InvalidUtf8SourceIsRefused) {
  auto r = Parse("'\xff' == ''");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid UTF-8"), std::string::npos);
}

TEST(Engine, PathologicalInputsAreRefused) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::string(5000, '(') + "1" + std::string(5000, ')'), "recursion limit exceeded"},
      {std::string(5000, '!') + "true", "recursion limit exceeded"},
      {std::string(5000, '-') + "1", "recursion limit exceeded"},
      {std::string(5000, '[') + std::string(5000, ']'), "recursion limit exceeded"},
  };
  std::string sum = "1";
  for (int i = 0; i < 3000; ++i) sum += "+1";
  cases.push_back({sum, "recursion limit exceeded"});
  std::string chain = "msg";
  for (int i = 0; i < 3000; ++i) chain += ".child";
  cases.push_back({chain, "recursion limit exceeded"});
  std::string huge = "[";
  for (int i = 0; i < 60000; ++i) huge += "1,";
  huge += "1]";
  cases.push_back({huge, "expression code point size exceeds limit"});
  Env env = testing::TestEnv();
  for (const auto& c : cases) {
    auto r = env.Compile(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // Long chains of || stay shallow and are accepted.
  std::string ors = "false";
  for (int i = 0; i < 5000; ++i) ors += " || false";
  ors += " || true";
  EXPECT_TRUE(RunExpr(env, ors).bool_value());
}

TEST(Engine, CostLimit) {
  Env env = testing::TestEnv();
  const char* expr = "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10].all(x, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"
                     ".all(y, x * y > 0))";
  uint64_t cost = 0;
  Value v = RunExpr(env, expr, 0, &cost);
  ASSERT_FALSE(v.IsError()) << v.str();
  EXPECT_TRUE(v.bool_value());
  EXPECT_GT(cost, 500u);
  // Just enough, then one unit short.
  EXPECT_FALSE(RunExpr(env, expr, cost).IsError());
  Value stopped = RunExpr(env, expr, cost - 1);
  ASSERT_TRUE(stopped.IsError());
  EXPECT_EQ(stopped.str(), kCostLimitExceeded);
  // A cancelled evaluation is not absorbed by || or &&.
  std::string absorbed = std::string("true || ") + expr;
  EXPECT_FALSE(RunExpr(env, absorbed, 10).IsError());
  std::string after = std::string("(") + expr + ") || true";
  EXPECT_EQ(RunExpr(env, after, cost - 1).str(), kCostLimitExceeded);
  // Text work costs in proportion to its length.
  uint64_t short_cost = 0, long_cost = 0;
  RunExpr(env, "msg.name.contains('x')", 0, &short_cost);
  auto checked = env.Compile("(msg.name + s).contains('x')");
  EXPECT_FALSE(checked);  // `s` is not declared: checked programs see only declared names
  std::string big(100000, 'a');
  RunExpr(env, "'" + big.substr(0, 90000) + "'.contains('x')", 0, &long_cost);
  EXPECT_GT(long_cost, short_cost + 8000);
}

TEST(Engine, LargeMapMacroIsLinear) {
  Env env = testing::TestEnv();
  MapActivation act;
  std::vector<Value> items;
  for (int i = 0; i < 200000; ++i) items.push_back(Value::Int(i));
  act.Bind("xs", Value::List(std::move(items)));
  env.AddVariable("xs", Type::List(Type::Int()));
  auto checked = env.Compile("xs.map(x, x + 1).filter(x, x % 2 == 0).size()");
  ASSERT_TRUE(checked) << checked.error().Message();
  auto prog = env.NewProgram(*checked);
  ASSERT_TRUE(prog);
  auto v = prog->Eval(act);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->int_value(), 100000);
}

// The checker's work grows linearly with a chain of indexings (each link
// used to copy every binding made so far) and of overloaded calls: twice
// the links cost at most a little over twice the steps.
TEST(Engine, CheckerIsLinearInChainLength) {
  Env env;
  env.AddVariable("e", Type::Map(Type::String(), Type::Dyn()));
  env.AddVariable("s", Type::String());
  struct Chain {
    const char* name;
    std::string (*build)(int links);
  };
  const Chain chains[] = {
      {"index", [](int n) {
         std::string t = "e";
         for (int i = 0; i < n; ++i) t += "[\"a\"]";
         return t + " == 1";
       }},
      {"mixed", [](int n) {
         std::string t = "e";
         for (int i = 0; i < n; ++i) t += i % 2 ? "[\"a\"]" : "[s + \"b\"]";
         return t + " == 1";
       }},
      {"sums", [](int n) {
         std::string t = "s";
         for (int i = 0; i < n; ++i) t += " + \"a\"";
         return t + " == s";
       }},
  };
  for (const auto& c : chains) {
    uint64_t steps[3] = {};
    const int links[3] = {100, 200, 400};
    for (int i = 0; i < 3; ++i) {
      auto ast = env.Parse(c.build(links[i]));
      ASSERT_TRUE(ast) << c.name << ": " << ast.error().Message();
      auto checked = detail::CheckAst(env, std::move(*ast), &steps[i]);
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().Message();
      EXPECT_GT(steps[i], static_cast<uint64_t>(links[i])) << c.name;
    }
    EXPECT_LE(steps[1], steps[0] * 22 / 10) << c.name;
    EXPECT_LE(steps[2], steps[1] * 22 / 10) << c.name;
  }
}

// A global macro of any arity: any_of(a, b, c, ...) expands to a || chain
// whose operands are copies with fresh ids.
TEST(Engine, CallerMacroOfAnyArity) {
  Macro any_of{"any_of", -1, false,
               [](MacroExprFactory& f, ExprPtr&, std::vector<ExprPtr>& args) -> Result<ExprPtr> {
                 if (args.empty()) return Error("any_of needs arguments");
                 ExprPtr out = f.Copy(*args[0]);
                 for (size_t i = 1; i < args.size(); ++i) {
                   std::vector<ExprPtr> pair;
                   pair.push_back(std::move(out));
                   pair.push_back(f.Copy(*args[i]));
                   out = f.NewCall("_||_", std::move(pair));
                 }
                 return out;
               }};
  Macro keep{"keep", 1, false,
             [](MacroExprFactory&, ExprPtr&, std::vector<ExprPtr>&) -> Result<ExprPtr> {
               return ExprPtr();  // not expanded: stays an ordinary call
             }};
  Env env = testing::TestEnv();
  env.AddMacros({any_of, keep});
  EXPECT_TRUE(RunExpr(env, "any_of(n == 1, n == 7, n == 9)").bool_value());
  EXPECT_FALSE(RunExpr(env, "any_of(n == 1)").bool_value());
  auto r = env.Compile("any_of()");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ERROR: <input>:1:1: any_of needs arguments"),
            std::string::npos);
  auto kept = env.Compile("keep(1)");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Message().find("undeclared reference to 'keep'"), std::string::npos);
  // A body parsed from another text, instantiated with the call's offsets.
  auto body = Parse("x > 100");
  ASSERT_TRUE(body);
  std::shared_ptr<const Expr> shared_body = std::move(body->root);
  Macro big{"big", 0, false,
            [shared_body](MacroExprFactory& f, ExprPtr&, std::vector<ExprPtr>&) -> Result<ExprPtr> {
              return f.Copy(*shared_body, true);
            }};
  Env with_body = testing::TestEnv();
  with_body.AddMacros({big});
  auto r2 = with_body.Compile("n == 7 && big()");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("ERROR: <input>:1:11: undeclared reference to 'x'"),
            std::string::npos)
      << r2.error().Message();
  // The standard environment does not know the caller's macro.
  EXPECT_FALSE(testing::TestEnv().Compile("any_of(true)"));
}

// Constants are read during an evaluation without taking a share of the
// program's text; what the evaluation hands back owns its text, so it
// outlives the program (RunExpr's program is gone when it returns).
TEST(Engine, ResultsOfConstantsOutliveTheProgram) {
  Env env = testing::TestEnv();
  struct Case {
    const char* expr;
    const char* shown;
  };
  const Case cases[] = {
      {"'a constant string longer than the small buffer'", "\"a constant string longer than the small buffer\""},
      {"b'bytes of a constant'", "b\"bytes of a constant\""},
      {"['first constant text', 'second']", "[\"first constant text\", \"second\"]"},
      {"{'key of a constant map': ['value']}", "{\"key of a constant map\": [\"value\"]}"},
      {"true ? 'chosen constant text' : 'other'", "\"chosen constant text\""},
  };
  for (const Case& c : cases) {
    Value v = RunExpr(env, c.expr);
    ASSERT_FALSE(v.IsError()) << c.expr << ": " << v.str();
    EXPECT_FALSE(v.BorrowsText()) << c.expr;
    EXPECT_EQ(v.DebugString(), c.shown) << c.expr;
  }
  const Value owner = Value::String("text owned elsewhere");
  const Value borrowed = owner.Borrowed();
  EXPECT_TRUE(borrowed.BorrowsText());
  EXPECT_EQ(borrowed.str().data(), owner.str().data());
  const Value owned = Value::List({borrowed, Value::Int(1)}).Owned();
  EXPECT_FALSE(owned.BorrowsText());
  EXPECT_NE(owned.list()[0].str().data(), owner.str().data());
  EXPECT_EQ(owned.list()[0].str(), "text owned elsewhere");
}

TEST(Engine, ParseOnlyProgram) {
  Env env = testing::TestEnv();
  auto ast = env.Parse("dyn(n) == 7u && [1, 'a'].size() == 2");
  ASSERT_TRUE(ast);
  auto prog = env.NewProgram(*ast);
  ASSERT_TRUE(prog);
  auto v = prog->Eval(testing::TestActivation());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->bool_value());
  // Unknown functions are found when the program is built.
  auto bad = env.Parse("frob(1)");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(env.NewProgram(*bad));
}

TEST(Engine, ConstantPatternCompiledWhenBuilt) {
  Env env = testing::TestEnv();
  auto checked = env.Compile("msg.name.matches('(')");
  ASSERT_TRUE(checked);
  auto prog = env.NewProgram(*checked);
  ASSERT_FALSE(prog);
  EXPECT_NE(prog.error().Message().find("invalid matches pattern \"(\""), std::string::npos);
  // A replacement for constant patterns, e.g. a prefiltered matcher.
  int compiled = 0;
  ProgramOptions opts;
  opts.constant_patterns = [&](std::string_view) -> Result<RegexMatcher> {
    ++compiled;
    return RegexMatcher([](std::string_view text) { return text == "alice"; });
  };
  auto c1 = env.Compile("msg.name.matches('^nobody$')");
  ASSERT_TRUE(c1);
  auto p1 = env.NewProgram(*c1, opts);
  ASSERT_TRUE(p1);
  EXPECT_EQ(compiled, 1);
  auto v1 = p1->Eval(testing::TestActivation());
  ASSERT_TRUE(v1);
  EXPECT_TRUE(v1->bool_value());
  Env no_regex;
  auto c2 = no_regex.Compile("'a'.matches('a')");
  ASSERT_TRUE(c2);
  EXPECT_FALSE(no_regex.NewProgram(*c2));
}

TEST(Engine, CheckedTypes) {
  Env env = testing::TestEnv();
  struct Case {
    const char* expr;
    const char* type;
  };
  const Case cases[] = {
      {"{'a': 1}", "map(string, int)"},
      {"[1, 'a']", "list(dyn)"},
      {"[]", "list(dyn)"},
      {"msg.tags", "map(string, string)"},
      {"msg.empty_list.map(x, size(x))", "list(int)"},
      {"dyn(1) + 1", "int"},
      {"type(1)", "type(int)"},
      {"msg.child.child", "test.Msg"},
      {"[msg][0].name", "string"},
  };
  for (const auto& c : cases) {
    auto r = env.Compile(c.expr);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().Message();
    EXPECT_EQ(r->type.ToString(), c.type) << c.expr;
    EXPECT_EQ(r->types.at(r->ast.root->id).ToString(), c.type) << c.expr;
  }
}

TEST(Engine, ReferenceMap) {
  Env env = testing::TestEnv();
  auto r = env.Compile("[1].exists(x, x == n) && type(msg) == test.Msg");
  ASSERT_TRUE(r) << r.error().Message();
  std::multiset<std::string> names;
  for (const auto& [id, name] : r->references) names.insert(name);
  EXPECT_EQ(names, (std::multiset<std::string>{"@result", "@result", "@result", "x", "n", "msg",
                                               "test.Msg"}));
}

TEST(Engine, DottedVariableNames) {
  Env env;
  env.AddVariable("a.b", Type::Map(Type::String(), Type::Int()));
  auto r = env.Compile("a.b.c + 1");
  ASSERT_TRUE(r) << r.error().Message();
  auto prog = env.NewProgram(*r);
  ASSERT_TRUE(prog);
  MapActivation act;
  auto m = std::make_shared<MapValue>();
  m->Insert(Value::String("c"), Value::Int(41));
  act.Bind("a.b", Value::Map(m));
  auto v = prog->Eval(act);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->int_value(), 42);
}

}  // namespace
}  // namespace wispen::cel
