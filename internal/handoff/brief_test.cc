#include "internal/handoff/brief.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;
namespace morv = morvellanobserve;
using morv::Event;

Event Prompt(std::string text, std::string ts = "2025-01-02T03:04:05Z") {
  Event e;
  e.timestamp = std::move(ts);
  e.event.action = "prompt.submitted";
  e.prompt = morv::PromptInfo{.id = "", .text = std::move(text)};
  return e;
}

Event Command(std::string cmd, std::optional<int64_t> exit = std::nullopt,
              std::string output = "") {
  Event e;
  e.timestamp = "2025-01-02T03:05:00.5+01:00";
  e.event.action = "command.executed";
  morv::CommandInfo c;
  c.command = std::move(cmd);
  c.exit_code = exit;
  c.output = std::move(output);
  e.command = c;
  return e;
}

Event FileChanged(std::string action, std::string path) {
  Event e;
  e.event.action = std::move(action);
  morv::FileInfo f;
  f.path = std::move(path);
  e.file = f;
  return e;
}

Session TheSession() {
  Session s;
  s.Harness = "qwen_code";
  s.ID = "s-1";
  return s;
}

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)) +
         std::chrono::milliseconds(7);
}

std::string RenderOf(const std::vector<Event>& events) {
  return Render(BuildBrief(TheSession(), events, "session_store", Now()));
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Brief, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::vector<Event> files41, commands13, tail31;
  for (int i = 0; i < 41; ++i)
    files41.push_back(FileChanged("file.created", fmt::format("f{}.go", i)));
  for (int i = 0; i < 13; ++i) commands13.push_back(Command(fmt::format("cmd-{}", i)));
  for (int i = 0; i < 31; ++i) tail31.push_back(Prompt(fmt::format("p{}", i)));
  Event failure;
  failure.event.action = "tool.failed";
  Event mcp;
  mcp.event.action = "mcp.tool_invoked";
  mcp.mcp = morv::MCPInfo{};
  mcp.mcp->server = "github";
  std::vector<Case> cases = {
      {"no events",
       {},
       {"- Activity: 0 prompts, 0 agent messages, 0 commands, 0 files changed, 0 tool failures\n",
        "**First request**\n\n_None recorded._\n\n",
        "**Last agent message**\n\n_None recorded._\n\n", "_No activity was recorded._\n\n",
        "- Branch: unknown\n", "- Directory: unknown\n"},
       {"Latest request", "## Files changed", "## Recent commands", "Last activity"}},
      {"blank prompts",
       {Prompt("  \n\t ")},
       {"0 prompts", "_No activity was recorded._"},
       {"### user"}},
      {"equal first and latest",
       {Prompt("same"), Prompt(" same ")},
       {"2 prompts", "**First request**\n\n```\nsame\n```\n\n"},
       {"Latest request"}},
      {"distinct latest",
       {Prompt("one"), Prompt("two")},
       {"**Latest request**\n\n```\ntwo\n```\n\n"},
       {}},
      {"created then modified",
       {FileChanged("file.created", "a.go"), FileChanged("file.modified", "a.go"),
        FileChanged("file.modified", "a.go"), FileChanged("file.modified", "a.go")},
       {"- `a.go` (created, modified, 4 times)\n", "1 files changed"},
       {}},
      {"41 files", files41, {"- `f39.go` (created)\n", "- \u2026and 1 more\n"}, {"`f40.go` ("}},
      {"13 commands", commands13, {"- `cmd-1`\n", "- `cmd-12`\n", "13 commands"}, {"- `cmd-0`\n"}},
      {"31 tail entries", tail31, {"_1 earlier steps are not shown._\n\n", "```\np1\n```"}, {}},
      {"backticks in a command",
       {Command("echo `date` ``x``", 0), Command("`edge`", 2)},
       {"- ``` echo `date` ``x`` ``` (exit 0)\n", "- `` `edge` `` (exit 2)\n"},
       {}},
      {"three backticks in a body",
       {Command("cat x", 1, "a\n```\nb")},
       {"### command: cat x (exit 1) \u00b7 2025-01-02T02:05:00Z\n\n````\na\n```\nb\n````\n\n"},
       {}},
      {"tool failure and mcp without names",
       {failure, mcp},
       {"### tool failure: tool\n\n", "### mcp: github\n\n", "1 tool failures"},
       {}},
      {"unparsable timestamp", {Prompt("x", "yesterday")}, {"### user \u00b7 yesterday\n"}, {}},
  };
  for (const auto& c : cases) {
    std::string text = RenderOf(c.events);
    for (const auto& p : c.present)
      EXPECT_TRUE(Has(text, p)) << c.name << " lacks " << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(text, a)) << c.name << " has " << a;
    EXPECT_TRUE(text.starts_with("# Handoff brief\n\n")) << c.name;
    EXPECT_TRUE(text.ends_with("before changing anything.\n")) << c.name;
  }
}

TEST(Brief, SecretsAreRedactedAndLastAgentMessageKept) {
  Event msg;
  msg.event.action = "agent.message";
  msg.gen_ai = morv::GenAIInfo{};
  msg.gen_ai->output = morv::GenAIOutputInfo{};
  auto parsed = json::Parse(R"([{"role":"assistant","parts":[{"type":"text","content":"done"}]}])");
  ASSERT_TRUE(parsed);
  msg.gen_ai->output->messages = *parsed;
  std::string text =
      RenderOf({Prompt("use token ghp_abcdefghijklmnopqrstuvwxyz0123456789 now"), msg});
  EXPECT_FALSE(Has(text, "abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_TRUE(Has(text, "[REDACTED]"));
  EXPECT_TRUE(Has(text, "**Last agent message**\n\n```\ndone\n```\n\n"));
  EXPECT_TRUE(Has(text, "1 prompts, 1 agent messages"));
}

TEST(Brief, OversizedFixedPartIsCutOnACharacterBoundary) {
  Session s = TheSession();
  // Each file line is long and ends in a three-byte character, so the fixed
  // part alone runs past the limit.
  std::vector<Event> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(FileChanged("file.modified",
                                 std::string(1500, 'a' + i % 26) + "\u20ac" + std::to_string(i)));
  }
  events.push_back(Prompt("tail"));
  Brief b = BuildBrief(s, events, "runtime_log", Now());
  std::string text = Render(b);
  EXPECT_LE(text.size(), kMaxBriefBytes);
  EXPECT_GT(text.size(), kMaxBriefBytes - 4);
  EXPECT_NE(static_cast<unsigned char>(text.back()) & 0xC0, 0x80u);
  EXPECT_FALSE(Has(text, "### user"));
  // A tail that does not fit loses its oldest entries first.
  std::vector<Event> big;
  std::string wide;
  for (int i = 0; i < 1190; ++i) wide += "\u20ac";
  for (int i = 0; i < 30; ++i) big.push_back(Command(fmt::format("c{}", i), 0, wide));
  std::string shown = Render(BuildBrief(s, big, "session_store", Now()));
  EXPECT_LE(shown.size(), kMaxBriefBytes);
  EXPECT_TRUE(Has(shown, "earlier steps are not shown._"));
  EXPECT_TRUE(Has(shown, "### command: c29"));
}

TEST(BriefFileName, SafeNames) {
  Time at;
  at.unix_seconds = 1735787045;
  at.nanos = 7000000;
  struct Case {
    std::string harness, id, want;
  } cases[] = {
      {"qwen_code", "../a b", "qwen_code-_a_b-20250102T030405.007Z.md"},
      {"qwen_code", "....", "qwen_code-session-20250102T030405.007Z.md"},
      {"qwen_code", std::string(100, 'x'),
       "qwen_code-" + std::string(64, 'x') + "-20250102T030405.007Z.md"},
      {"qwen_code", "\u00e9t\u00e9", "qwen_code-_t_-20250102T030405.007Z.md"},
      {"../../x", "s", "_.._x-s-20250102T030405.007Z.md"},
      {"", "s", "unknown-s-20250102T030405.007Z.md"},
  };
  for (const auto& c : cases) {
    Session s;
    s.Harness = c.harness;
    s.ID = c.id;
    EXPECT_EQ(BriefFileName(s, at), c.want) << c.harness << " " << c.id;
  }
}

class WriteBriefTest : public testutil::TempHomeTest {};

TEST_F(WriteBriefTest, PrivateFilesAndNoOverwrite) {
  Brief b = BuildBrief(TheSession(), {Prompt("hello")}, "session_store", Now());
  fs::path dir = TempDir() / "briefs" / "nested";
  WriteResult w = WriteBrief(dir.string(), b);
  ASSERT_TRUE(w.status) << w.status.error().Message();
  EXPECT_EQ(w.path, (dir / "qwen_code-s-1-20250102T030405.007Z.md").string());
  struct stat st {};
  ASSERT_EQ(::stat(w.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testutil::ReadFileOrDie(w.path), Render(b));

  testutil::WriteFileOrDie(w.path, "keep me");
  WriteResult again = WriteBrief(dir.string(), b);
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(again.status.error().Message().starts_with("create handoff brief: "))
      << again.status.error().Message();
  EXPECT_EQ(again.path, w.path);
  EXPECT_EQ(testutil::ReadFileOrDie(w.path), "keep me");

  // A harness the log recorded as a path stays inside the folder.
  Session odd = TheSession();
  odd.Harness = "../../x";
  Brief ob = BuildBrief(odd, {}, "runtime_log", Now());
  WriteResult inside = WriteBrief(dir.string(), ob);
  ASSERT_TRUE(inside.status) << inside.status.error().Message();
  EXPECT_EQ(fs::path(inside.path).parent_path(), dir);
}

}  // namespace
}  // namespace wispen::handoff
