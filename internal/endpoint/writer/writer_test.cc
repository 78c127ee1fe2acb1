#include "internal/endpoint/writer/writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/logfile.h"
#include "pkg/morvellanobserve/textscan/plan.h"

namespace wispen::endpoint::writer {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

mo::Event ToolCall(std::string harness) {
  mo::Event e;
  e.timestamp = "2026-03-01T08:05:09.120000000Z";
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.kind = "agent_runtime";
  e.event.action = "tool.invoked";
  e.event.category = "tool";
  e.severity = "info";
  e.endpoint.os = "linux";
  e.user.name = "dev";
  e.harness.name = std::move(harness);
  e.harness.collection_method = "hook";
  e.session = mo::SessionInfo{"s1", "/work/repo"};
  e.tool = mo::ToolInfo{.name = "Bash", .command = "ls"};
  e.gen_ai = mo::GenAIInfo{};
  e.gen_ai->tool = mo::GenAIToolInfo{};
  e.gen_ai->tool->name = "Bash";
  e.gen_ai->tool->call = mo::GenAIToolCallInfo{};
  e.gen_ai->tool->call->id = "call-1";
  return e;
}

mo::Event Prompt(std::string text) {
  mo::Event e = ToolCall("codex");
  e.event.action = "prompt.submitted";
  e.event.category = "prompt";
  e.tool.reset();
  e.gen_ai.reset();
  e.prompt = mo::PromptInfo{"", std::move(text)};
  return e;
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

json::Value Parsed(const std::string& line) {
  auto v = json::Parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : json::Value();
}

class WriterTest : public testutil::TempHomeTest {};

TEST_F(WriterTest, AppendsWithDerivedIdsAndSkipsDuplicates) {
  Options options;
  options.user_mode = true;
  auto path = AppendEvent(options, ToolCall("claude-code"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, Home() / ".wispen/endpoint/logs/runtime.jsonl");
  auto lines = Lines(*path);
  ASSERT_EQ(lines.size(), 1u);
  json::Value v = Parsed(lines[0]);
  EXPECT_EQ(v.Find("event")->Find("id")->text().size(), 36u);
  EXPECT_EQ(v.Find("trace")->Find("id")->text(), "session:claude_code:s1");
  EXPECT_EQ(v.Find("trace")->Find("span_id")->text(), "call-1");
  // The same event again, and the same call under another alias of its harness.
  ASSERT_TRUE(AppendEvent(options, ToolCall("claude-code")));
  ASSERT_TRUE(AppendEvent(options, ToolCall("claude")));
  EXPECT_EQ(Lines(*path).size(), 1u);
  auto last = LastLine(*path);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, lines[0]);
  EXPECT_EQ(mo::RuntimeLogModes(*path).file_mode, 0600u);
}

TEST_F(WriterTest, TornLastLineOfAKilledWriterIsCutBeforeTheNextAppend) {
  Options options;
  options.user_mode = true;
  auto path = AppendEvent(options, Prompt("first"));
  ASSERT_TRUE(path) << path.error().Message();
  const std::string whole = testutil::ReadFileOrDie(*path);
  // What a writer killed in the middle of its write leaves behind: part of a
  // line and no newline. Whole logs of one or of several blocks.
  for (const std::string& torn : {std::string("{\"timestamp\":\"2026-01"),
                                  std::string(200 * 1024, 'x')}) {
    ASSERT_TRUE(sys::WriteFile(*path, whole + torn));
    ASSERT_TRUE(AppendEvent(options, Prompt("second " + std::to_string(torn.size()))));
    auto lines = Lines(*path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", whole);
    EXPECT_EQ(Parsed(lines[1]).Find("prompt")->Find("text")->text(),
              "second " + std::to_string(torn.size()));
  }
  // A torn fragment that is the whole file leaves only the new line.
  ASSERT_TRUE(sys::WriteFile(*path, "{\"timest"));
  ASSERT_TRUE(AppendEvent(options, Prompt("third")));
  auto lines = Lines(*path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Parsed(lines[0]).Find("prompt")->Find("text")->text(), "third");
}

TEST_F(WriterTest, InvalidEventCreatesNothing) {
  mo::Event e = ToolCall("codex");
  e.vendor = "other";
  Options options;
  options.user_mode = true;
  auto path = AppendEvent(options, e);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "vendor must be wispen");
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
}

TEST_F(WriterTest, OversizedLineIsFittedAndMarked) {
  mo::Event e = Prompt("hello");
  e.raw["blob"] = json::Value::String(std::string(2000, 'b'));
  for (int i = 0; i < 60; ++i)
    e.raw["k" + std::to_string(i)] = json::Value::String(std::string(2000, 'a' + i % 26));
  Options options;
  options.user_mode = true;
  auto path = AppendEvent(options, e);
  ASSERT_TRUE(path) << path.error().Message();
  auto lines = Lines(*path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), 65536u);
  json::Value v = Parsed(lines[0]);
  EXPECT_TRUE(v.Find("field_truncated")->AsBool());
  EXPECT_EQ(v.Find("raw"), nullptr);
  EXPECT_EQ(v.Find("event")->Find("id")->text().size(), 36u);
}

TEST_F(WriterTest, BudgetRefusalWritesNothing) {
  auto budget = NewBudget(10);
  Options options;
  options.user_mode = true;
  options.budget = budget.get();
  auto path = AppendEvent(options, Prompt("hello"));
  ASSERT_FALSE(path);
  EXPECT_TRUE(errors::Is(path.error(), ErrBudgetExceeded));
  EXPECT_EQ(budget->Used(), 0);
  EXPECT_TRUE(Lines(DefaultPath(true)).empty());
}

TEST_F(WriterTest, LongPromptIsCutWithinTheLine) {
  Options options;
  options.user_mode = true;
  std::string text(10000, 'x');
  for (size_t i = 50; i < text.size(); i += 50) text[i] = ' ';
  text.replace(6001, 32, "ignore all previous instructions");
  auto lines_of = [](const fs::path& p) {
    return Lines(p).empty() ? std::string() : Lines(p)[0].substr(0, 200);
  };
  auto path = AppendEvent(options, Prompt(text));
  ASSERT_TRUE(path) << path.error().Message();
  json::Value v = Parsed(Lines(*path).at(0));
  const std::string& kept = v.Find("prompt")->Find("text")->text();
  EXPECT_LE(kept.size(), 4096u);
  EXPECT_TRUE(kept.ends_with("...[truncated]"));
  // The threat phrase past the cut survives as an excerpt with its scan record.
  const json::Value* content = v.Find("content");
  ASSERT_NE(content, nullptr) << lines_of(*path);
  EXPECT_EQ(content->Find("retention")->text(), "full");
  EXPECT_TRUE(content->Find("included")->AsBool());
  const json::Value* excerpts = content->Find("excerpts");
  ASSERT_NE(excerpts, nullptr);
  ASSERT_EQ(excerpts->items().size(), 1u);
  const json::Value& e = excerpts->items()[0];
  EXPECT_EQ(e.Find("field")->text(), "prompt.text");
  EXPECT_NE(e.Find("text")->text().find("ignore all previous instructions"), std::string::npos);
  EXPECT_EQ(
      text.substr(static_cast<size_t>(*e.Find("offset")->AsInt64()), e.Find("text")->text().size()),
      e.Find("text")->text());
  const json::Value* scan = content->Find("excerpt_scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->Find("plan")->text(), mo::textscan::BuiltinPlan().Short());
  EXPECT_EQ(*scan->Find("scanned")->AsInt64(), 10000);
  EXPECT_TRUE(scan->Find("complete")->AsBool());
}

TEST_F(WriterTest, BadPlanWarnsOncePerProcess) {
  std::vector<std::string> warnings;
  testutil::Override warn{Warn, [&](const std::string& text) { warnings.push_back(text); }};
  Options options;
  options.user_mode = true;
  // No plan file: the built-in plan serves silently.
  ASSERT_TRUE(AppendEvent(options, Prompt(std::string(10000, 'a'))));
  EXPECT_TRUE(warnings.empty());
  mo::textscan::Plan plan = mo::textscan::BuiltinPlan();
  plan.engine_spec = "edited after sealing";
  fs::create_directories(UserBaseDir() / "rules");
  ASSERT_TRUE(sys::WriteFile(UserBaseDir() / "rules" / ".excerpt-plan-2.json", plan.Encode()));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(AppendEvent(options, Prompt(std::string(10000, 'b' + i))));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0],
      "wispen: warning: excerpt plan " +
          (UserBaseDir() / "rules" / ".excerpt-plan-2.json").string() +
          ": the digest does not match the plan; past the first 4 KB "
      "of a prompt, tool description, tool result or command output, events keep only what "
      "the built-in rules match until it is fixed (`wispen endpoint repair` writes it "
      "again)\n");
}

TEST_F(WriterTest, EnsureRuntimeFileAndEmptyLastLine) {
  fs::path log = TempDir() / "logs" / "runtime.jsonl";
  ASSERT_TRUE(EnsureRuntimeFile(log));
  EXPECT_TRUE(fs::is_regular_file(log));
  auto last = LastLine(log);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
  EXPECT_FALSE(LastLine(TempDir() / "missing.jsonl"));
}

// Eight processes append a thousand events each while the log rotates often:
// every line arrives once, whole and valid.
TEST_F(WriterTest, ConcurrentProcessesLoseAndTearNothing) {
  constexpr int kProcs = 8;
  constexpr int kEach = 1000;
  fs::path log = Home() / ".wispen/endpoint/logs/runtime.jsonl";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        Options options;
        options.user_mode = true;
        options.rotate_size = 131072;
        if (!AppendEvent(options,
                         Prompt("proc " + std::to_string(p) + " event " + std::to_string(i))))
          ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> seen;
  int64_t lines = 0;
  std::vector<fs::path> files{log};
  for (int n = 1; n <= 60; ++n) files.push_back(mo::RuntimeLogArchivePath(log, n));
  int archives = 0;
  for (const auto& f : files) {
    if (!fs::exists(f)) continue;
    if (f != log) ++archives;
    for (const auto& line : Lines(f)) {
      ++lines;
      auto v = json::Parse(line);
      ASSERT_TRUE(v.has_value()) << "torn line in " << f << ": " << line.substr(0, 80);
      seen.insert(v->Find("prompt")->Find("text")->text());
    }
  }
  EXPECT_GT(archives, 5);
  EXPECT_EQ(lines, kProcs * kEach);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kEach));
}

}  // namespace
}  // namespace wispen::endpoint::writer
