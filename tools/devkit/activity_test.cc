// `activity` over a small runtime log: the tools' arguments as JSON, each
// operation's one-line answer and the argument errors.
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunActivity(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

class DevkitActivity : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = (TempDir() / "runtime.jsonl").string();
    testutil::WriteFileOrDie(
        log_,
        R"({"timestamp":"2026-12-16T10:00:00Z","event":{"action":"command.executed","category":"command"},"severity":"info","harness":{"name":"codex"},"session":{"id":"s1"},"command":{"command":"git status"}}
{"timestamp":"2026-12-16T11:00:00Z","event":{"action":"tool.invoked","category":"tool"},"severity":"info","harness":{"name":"claude_code"},"session":{"id":"s2"},"tool":{"name":"Bash","command":"git status"}}
)");
  }
  std::pair<Status, std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status st = RunActivity(args, in, out);
    return {std::move(st), out.str()};
  }
  std::string log_;
};

TEST_F(DevkitActivity, OperationsAnswerOneJSONLine) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"search", "--log", "", "--args", R"({"harness":" codex ","limit":1.9})"},
       R"({"meta":{"total_matched":1,"malformed_lines":0,"limit":1,"returned":1,"truncated":false,"filters":{"harness":"codex"}},"events":[{"id":"line-1",)"},
      {{"search", "--log", "", "--args", R"({"since":"2026-12-16T10:30:00Z"})"},
       R"({"meta":{"total_matched":1,"malformed_lines":0,"limit":100,"returned":1,"truncated":false,"filters":{"since":"2026-12-16T10:30:00Z"}},"events":[{"id":"line-2",)"},
      {{"summarize", "--log", ""}, R"({"meta":{"total_matched":2,)"},
      {{"filters", "--log", ""}, R"({"meta":{"total_matched":2,"malformed_lines":0,"limit":100,"returned":2,"truncated":false},"filters":{"actions":[)"},
      {{"event", "--log", "", "line-2"}, R"({"found":true,"event":{"id":"line-2",)"},
      {{"event", "--log", "", "line-9"}, "{\"found\":false}\n"},
      {{"inspect", "--log", ""}, "{\"sampled_events\":2,\"malformed_lines\":0,\"archives\":[]}\n"},
  };
  for (auto& c : cases) {
    c.args[2] = log_;
    auto [st, out] = Run(c.args);
    ASSERT_TRUE(st) << c.args[0] << ": " << st.error().Message();
    EXPECT_TRUE(out.starts_with(c.prefix)) << c.args[0] << "\n" << out;
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
  auto [st, out] = Run({"filters", "--log", log_});
  EXPECT_NE(out.find(R"("commands":[{"value":"git status","count":2}])"), std::string::npos) << out;
}

TEST_F(DevkitActivity, BadArgumentsAreErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"search", "--log", "L", "--args", R"({"limit":"5"})"}, "limit must be a number"},
      {{"search", "--log", "L", "--args", R"({"since":"yesterday"})"}, "since must be an RFC 3339 time"},
      {{"search", "--log", "L", "--args", R"({"harness":3})"}, "harness must be a string"},
      {{"search", "--log", "L", "--args", R"({"trace":"t"})"}, "unknown argument trace"},
      {{"search", "--log", "L", "--args", "[]"}, "--args must be a JSON object"},
      {{"search", "--log", ""}, "runtime log path is required"},
      {{"event", "--log", "L"},
       "usage: activity (search|summarize|filters) --log PATH [--args JSON] | activity event --log PATH ID | "
       "activity inspect --log PATH"},
  };
  for (const auto& c : cases) {
    auto [st, out] = Run(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace wispen::devkit
