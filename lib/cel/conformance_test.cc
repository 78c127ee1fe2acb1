// Runs the case table in testdata/conformance.txt.
#include <re2/re2.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "lib/cel/cel.h"
#include "lib/cel/format.h"
#include "lib/cel/test_support.h"

namespace wispen::cel {
namespace {

struct Case {
  int line = 0;
  std::map<std::string, std::string> fields;
};

std::vector<Case> ReadCases(const std::string& path) {
  std::ifstream in(path);
  std::vector<Case> out;
  Case cur;
  std::string line;
  int n = 0;
  auto flush = [&] {
    if (!cur.fields.empty()) out.push_back(cur);
    cur = Case{};
  };
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << path << ":" << n << ": line without a key";
      continue;
    }
    if (cur.fields.empty()) cur.line = n;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    cur.fields[line.substr(0, colon)] = value;
  }
  flush();
  return out;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Same kind and equal, element by element, so that 1 and 1u differ.
bool StrictEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Kind::kList) {
    if (a.list().size() != b.list().size()) return false;
    for (size_t i = 0; i < a.list().size(); ++i)
      if (!StrictEqual(a.list()[i], b.list()[i])) return false;
    return true;
  }
  return Equal(a, b);
}

void RunCase(const Env& env, const MapActivation& act, const Case& c) {
  auto get = [&](const char* k) -> const std::string* {
    auto it = c.fields.find(k);
    return it == c.fields.end() ? nullptr : &it->second;
  };
  const std::string* name = get("name");
  const std::string* expr = get("expr");
  ASSERT_TRUE(name && expr) << "case at line " << c.line;
  SCOPED_TRACE(fmt::format("{} (line {}): {}", *name, c.line, *expr));
  auto parsed = env.Parse(*expr);
  if (const std::string* want = get("parse_error")) {
    ASSERT_FALSE(parsed) << "parsed although an error was expected";
    EXPECT_NE(parsed.error().Message().find(*want), std::string::npos)
        << parsed.error().Message();
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().Message();
  Ast ast = std::move(*parsed);
  bool parse_only = get("mode") && *get("mode") == "parse_only";
  if (!parse_only) {
    auto checked = env.Check(std::move(ast));
    if (const std::string* want = get("check_error")) {
      ASSERT_FALSE(checked) << "checked although an error was expected";
      EXPECT_NE(checked.error().Message().find(*want), std::string::npos)
          << checked.error().Message();
      return;
    }
    ASSERT_TRUE(checked) << checked.error().Message();
    if (const std::string* want = get("type")) {
      EXPECT_EQ(checked->type.ToString(), *want);
    }
    ast = std::move(checked->ast);
  }
  auto program = env.NewProgram(ast);
  ASSERT_TRUE(program) << program.error().Message();
  Value got = program->EvalValue(act);
  if (const std::string* want = get("error")) {
    ASSERT_TRUE(got.IsError()) << "got " << got.DebugString();
    EXPECT_EQ(got.str(), *want);
    return;
  }
  ASSERT_FALSE(got.IsError()) << got.str();
  if (const std::string* want = get("string_hex")) {
    std::string hex = *want;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    ASSERT_TRUE(got.kind() == Kind::kString || got.kind() == Kind::kBytes) << got.DebugString();
    EXPECT_EQ(Hex(got.str()), hex);
  }
  if (const std::string* want = get("value")) {
    auto wp = env.Parse(*want);
    ASSERT_TRUE(wp) << wp.error().Message();
    auto wprog = env.NewProgram(*wp);
    ASSERT_TRUE(wprog) << wprog.error().Message();
    Value expected = wprog->EvalValue(act);
    EXPECT_TRUE(StrictEqual(got, expected))
        << "got " << got.DebugString() << ", want " << expected.DebugString();
  }
}

TEST(Conformance, Table) {
  Env env = testing::TestEnv();
  MapActivation act = testing::TestActivation();
  auto cases = ReadCases(WISPEN_TESTDATA_DIR "/conformance.txt");
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) RunCase(env, act, c);
}

}  // namespace
}  // namespace wispen::cel
