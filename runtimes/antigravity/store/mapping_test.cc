#include "runtimes/antigravity/store/mapping.h"

#include <gtest/gtest.h>

#include "runtimes/antigravity/store/fixture_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::antigravitysession {
namespace {

namespace mo = morvellanobserve;

class AntigravityMappingTest : public testutil::TempHomeTest {
 protected:
  // Steps from JSON lines, numbered from 1.
  ConversationData Data(const std::vector<std::string>& lines) {
    ConversationData d;
    d.Ref.ID = "C";
    for (size_t i = 0; i < lines.size(); ++i) {
      auto s = detail::decodeStep(lines[i]);
      EXPECT_TRUE(s) << lines[i];
      if (!s) continue;
      s->Line = static_cast<int64_t>(i + 1);
      for (auto& c : s->ToolCalls) c.Arguments = detail::decodeArgs(c.Args, false);
      d.Steps.push_back(std::move(*s));
    }
    d.Lines = static_cast<int64_t>(lines.size());
    return d;
  }
  static std::vector<std::string> Actions(const std::vector<MappedEvent>& ev) {
    std::vector<std::string> out;
    for (const auto& m : ev) out.push_back(m.Event.event.action);
    return out;
  }
};

const std::string kPlanner =
    R"({"step_index":4,"type":"PLANNER_RESPONSE","thinking":"t","content":"c","input_tokens":10,"cache_read_tokens":30,)"
    R"("tool_calls":[{"name":"view_file","args":{"AbsolutePath":"/a.txt"}},{"name":"write_to_file","args":{"TargetFile":"/b.txt"}},)"
    R"({"name":"frobnicate","args":{}}]})";

TEST_F(AntigravityMappingTest, PlannerCallsAndResultsPairInOrder) {
  auto d = Data({R"({"type":"USER_INPUT","content":"go [wispen-handoff from=codex session=s9]"})",
                 kPlanner, R"({"type":"GENERIC","content":"file text"})",
                 R"({"type":"GENERIC","content":"ok"})", R"({"type":"GENERIC","content":"done"})",
                 R"({"type":"GENERIC","content":"extra"})"});
  auto ev = MapSession(0, false, 0, d);
  EXPECT_EQ(Actions(ev),
            (std::vector<std::string>{"session.started", "prompt.submitted", "session.handoff",
                                      "agent.reasoning", "agent.message", "tool.invoked",
                                      "tool.invoked", "tool.invoked", "token.usage", "file.read",
                                      "file.modified", "tool.completed"}));
  EXPECT_EQ(ev[1].Event.event.id, fixture::Uuid5("C:line.1:1:prompt.submitted"));
  EXPECT_EQ(ev[2].Event.event.id, fixture::Uuid5("C:line.1:2:session.handoff"));
  EXPECT_EQ(ev[8].Event.event.id, fixture::Uuid5("C:step.4:6:token.usage"));
  EXPECT_EQ(ev[5].Event.tool->path, "/a.txt");
  EXPECT_EQ(ev[5].Event.file->operation, "read");
  EXPECT_EQ(ev[9].Event.file->operation, "read");
  EXPECT_EQ(ev[10].Event.file->operation, "write");
  EXPECT_EQ(ev[11].Event.event.category, "tool");
  // Input below the cache-read count stays as it is.
  EXPECT_EQ(ev[8].Event.gen_ai->usage->input_tokens, 10);
  EXPECT_EQ(ev[8].Event.gen_ai->usage->cache_read->input_tokens, 30);

  // After line 3 only later steps return; ids and pairing stay the same.
  auto later = MapSession(3, true, 0, d);
  EXPECT_EQ(Actions(later), (std::vector<std::string>{"file.modified", "tool.completed"}));
  EXPECT_EQ(later[0].Event.event.id, ev[10].Event.event.id);
  // A stop line of 3 consumes nothing from line 3 on.
  auto stopped = MapSession(0, true, 3, d);
  EXPECT_EQ(stopped.size(), 8u);

  // A blank prompt clears the pending calls.
  auto cleared = MapSession(0, true, 0,
                            Data({kPlanner, R"({"type":"USER_INPUT","content":"  "})",
                                  R"({"type":"GENERIC","content":"x"})"}));
  EXPECT_EQ(cleared.size(), 6u);
  EXPECT_TRUE(MapSession(0, false, 0, Data({})).empty());
}

TEST_F(AntigravityMappingTest, CommandResults) {
  struct Case {
    const char* text;
    std::string output;
    std::optional<int64_t> code;
  } cases[] = {
      {"Command exited with code 2\nCommand output:\nboom\r\n", "boom", 2},
      {"Command exited with code -1", "Command exited with code -1", -1},
      {"Command exited with code x then Command exited with code 3", "", 3},
      {"Command exited with code 99999999999999999999", "", std::nullopt},
      {"a\r\nb\r\n\r\n", "a\nb", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandResult r = parseCommandResult(c.text);
    if (!c.output.empty()) {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_EQ(r.exit_code, c.code);
  }
}

}  // namespace
}  // namespace wispen::antigravitysession
