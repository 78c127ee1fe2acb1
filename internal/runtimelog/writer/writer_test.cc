#include "internal/runtimelog/writer/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/logfile/logfile.h"
#include "pkg/morvellanobserve/textscan/plan.h"

namespace wispen::runtimelog::writer {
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

// ToolCall of `command` by `harness`, with `call_id`.
mo::Event ToolCall(std::string harness, std::string command, std::string call_id) {
  mo::Event e = ToolCall(std::move(harness));
  e.tool->command = std::move(command);
  e.gen_ai->tool->call->id = std::move(call_id);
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

// An append told the action its line holds judges the line as one that
// reads the action out of the line: a repeated line whose action may repeat
// is dropped, one whose action never repeats is written again.
TEST_F(WriterTest, AppendGivenTheLinesActionJudgesItAsWithout) {
  mo::Event once = ToolCall("harness-a");
  once.event.action = "session.started";
  const struct {
    const char* name;
    mo::Event event;
  } cases[] = {{"repeating", ToolCall("harness-a")}, {"not repeating", once}};
  ASSERT_TRUE(mo::ActionMayRepeat(cases[0].event.event.action));
  ASSERT_FALSE(mo::ActionMayRepeat(cases[1].event.event.action));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = mo::MarshalEvent(c.event) + "\n";
    const fs::path told = Home() / (std::string(c.name) + "-told.jsonl");
    const fs::path skimmed = Home() / (std::string(c.name) + "-skimmed.jsonl");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(appendJSONL(told, line, 0, 0, nullptr, nullptr, c.event.event.action));
      ASSERT_TRUE(appendJSONL(skimmed, line, 0, 0, nullptr, nullptr));
    }
    EXPECT_EQ(Lines(told), Lines(skimmed));
    EXPECT_EQ(Lines(told).size(), mo::ActionMayRepeat(c.event.event.action) ? 1u : 2u);
  }
}

// The lock file the writers of `log` hold, which keeps its tail's digest.
fs::path LockOf(const fs::path& log) {
  fs::path lock = log;
  lock += ".lock";
  return lock;
}

// One-shot writers (each a fresh process: nothing remembered) keep the
// digest of the log's tail in its lock file: a repeat from another harness
// is still found, among the lines the digest describes and among those a
// writer that keeps none appended after it, with the digest torn or not.
TEST_F(WriterTest, OneShotAppendsJudgeRepeatsThroughTheLockFilesDigest) {
  Options options;
  options.user_mode = true;
  const fs::path log = DefaultPath(true);
  const fs::path lock = LockOf(log);
  // The call `what` (its own target) by `harness`, with `call_id`.
  auto call = [](std::string harness, const std::string& what, std::string call_id) {
    mo::Event e = ToolCall(std::move(harness), "make " + what, std::move(call_id));
    e.tool->path = "/work/repo/" + what;
    return e;
  };
  // A tail longer than the searched one, written by a writer that keeps no
  // digest: other calls of the session by both harnesses, some of them
  // the calls below but long before.
  std::string filler;
  for (int i = 0; filler.size() < 300 * 1024; ++i) {
    mo::Event e = call(i % 2 ? "harness-b" : "harness-a",
                       i % 7 == 0 ? "first" : fmt::format("step-{} {}", i, std::string(300, 'x')),
                       fmt::format("call-f{}", i));
    e.timestamp = "2026-03-01T07:05:09.120000000Z";
    filler += mo::MarshalEvent(e) + "\n";
  }
  ASSERT_TRUE(EnsureRuntimeFile(log));
  testutil::WriteFileOrDie(log, filler);
  auto one_shot = [&](const mo::Event& e) {
    mo::ResetDedupeTailCache();
    auto written = AppendEvent(options, e);
    EXPECT_TRUE(written) << written.error().Message();
    mo::ResetDedupeTailCache();
    return Lines(log).size();
  };
  size_t lines = Lines(log).size();
  // The call by one harness, then by another without its call id: a repeat.
  const mo::Event first = call("harness-a", "first", "call-1");
  const mo::Event again = call("harness-b", "first", "");
  EXPECT_EQ(one_shot(first), ++lines);
  ASSERT_GT(fs::file_size(lock), 0u) << "no digest was written";
  EXPECT_EQ(one_shot(again), lines);
  // Lines another writer appended after the digest.
  const mo::Event gap = call("harness-a", "gap", "call-gap");
  std::ofstream(log, std::ios::app) << mo::MarshalEvent(gap) << "\n"
                                    << mo::MarshalEvent(call("harness-b", "other", "")) << "\n";
  lines += 2;
  const mo::Event gap_again = call("harness-b", "gap", "");
  EXPECT_EQ(one_shot(gap_again), lines);
  EXPECT_EQ(one_shot(again), lines);
  // A new call is written, and the digest then covers the gap too.
  EXPECT_EQ(one_shot(call("harness-a", "next", "call-next")), ++lines);
  EXPECT_EQ(one_shot(gap_again), lines);
  // A torn digest is no digest: the whole tail is read, and a digest is
  // written again with the next line.
  const std::string digest = testutil::ReadFileOrDie(lock);
  testutil::WriteFileOrDie(lock, digest.substr(0, digest.size() / 2));
  EXPECT_EQ(one_shot(again), lines);
  EXPECT_EQ(one_shot(call("harness-a", "last", "call-last")), ++lines);
  EXPECT_GT(fs::file_size(lock), digest.size() / 2);
  EXPECT_EQ(one_shot(call("harness-b", "last", "")), lines);
  // The same call id, long after: a repeat by call id, whatever the time.
  mo::Event late = call("harness-a", "first", "call-1");
  late.timestamp = "2026-03-01T09:05:09.120000000Z";
  EXPECT_EQ(one_shot(late), lines);
  // Another harness, long after: no repeat.
  mo::Event late_other = call("harness-b", "first", "");
  late_other.timestamp = late.timestamp;
  EXPECT_EQ(one_shot(late_other), ++lines);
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

// A run with repeats inside and outside the window: the same call id again,
// another harness at the same moment, the same target later, and lines that
// can never repeat.
std::vector<mo::Event> MixedRun() {
  std::vector<mo::Event> run;
  for (int i = 0; i < 40; ++i) {
    mo::Event e = ToolCall(i % 7 == 3 ? "claude-code" : "codex");
    e.gen_ai->tool->call->id = "call-" + std::to_string(i % 5 == 4 ? i - 1 : i);
    e.tool->command = "make step" + std::to_string(i % 3);
    if (i % 6 == 5) e.timestamp = "2026-03-01T08:05:1" + std::to_string(i % 10) + ".000000000Z";
    run.push_back(e);
    if (i % 4 == 0) run.push_back(Prompt("prompt " + std::to_string(i)));
    if (i % 9 == 0) run.push_back(e);  // a plain repeat
  }
  return run;
}

// The log and its archives, by name, as bytes.
std::map<std::string, std::string> Family(const fs::path& log) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(log.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(log.filename().string()) && !name.ends_with(".lock")) {
      out[name] = testutil::ReadFileOrDie(entry.path());
    }
  }
  return out;
}

TEST_F(WriterTest, BatchWritesWhatOneByOneAppendsWrite) {
  // Flushing after every line, every few lines, and only at the end; a small
  // rotation size so that lines held in the batch meet rotations.
  for (size_t every : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(every);
    mo::ResetDedupeTailCache();
    const fs::path dir = TempDir() / std::to_string(every);
    Options one;
    one.path = (dir / "one" / "runtime.jsonl").string();
    one.rotate_size = 9000;
    Options batched = one;
    batched.path = (dir / "batch" / "runtime.jsonl").string();
    auto budget_one = NewBudget(1 << 20);
    auto budget_batch = NewBudget(1 << 20);
    RetentionGuard guard_one, guard_batch;
    one.budget = budget_one.get();
    one.guard = &guard_one;
    batched.budget = budget_batch.get();
    batched.guard = &guard_batch;
    // Both logs start with the same torn tail of a killed writer.
    for (const auto& o : {one, batched}) testutil::WriteFileOrDie(o.path, "{\"timestamp\":\"20");

    Batch batch(batched);
    size_t n = 0;
    for (const mo::Event& e : MixedRun()) {
      ASSERT_TRUE(AppendEvent(one, e));
      ASSERT_TRUE(batch.Add(e));
      if (++n % every == 0) {
        ASSERT_TRUE(batch.Flush());
      }
    }
    ASSERT_TRUE(batch.Flush());
    EXPECT_EQ(batch.held_bytes(), 0);
    auto a = Family(one.path);
    auto b = Family(batched.path);
    EXPECT_GT(a.size(), 2u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(budget_one->Used(), budget_batch->Used());
    EXPECT_EQ(guard_one.Written(), guard_batch.Written());
    EXPECT_EQ(guard_one.Retained(), guard_batch.Retained());
  }
}

TEST_F(WriterTest, BatchRefusesAsAnAppendWouldAndHoldsNothingThen) {
  Options options;
  options.user_mode = true;
  auto budget = NewBudget(1500);
  options.budget = budget.get();
  Batch batch(options);
  ASSERT_TRUE(batch.Add(Prompt("first")));
  const int64_t held = batch.held_bytes();
  EXPECT_GT(held, 0);
  // Held, not yet written.
  EXPECT_TRUE(Lines(DefaultPath(true)).empty());
  auto refused = batch.Add(Prompt(std::string(1200, 'p')));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBudgetExceeded));
  EXPECT_EQ(batch.held_bytes(), held);
  ASSERT_TRUE(batch.Flush());
  EXPECT_EQ(Lines(DefaultPath(true)).size(), 1u);
  EXPECT_EQ(budget->Used(), held);
  mo::Event invalid = Prompt("x");
  invalid.vendor = "other";
  auto bad = batch.Add(invalid);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vendor must be wispen");
  EXPECT_EQ(batch.held_bytes(), 0);
}

TEST_F(WriterTest, BatchSeesAnotherWritersLinesAndTornTailBetweenFlushes) {
  Options options;
  options.user_mode = true;
  Batch batch(options);
  ASSERT_TRUE(batch.Add(ToolCall("codex")));
  ASSERT_TRUE(batch.Flush());
  const fs::path log = DefaultPath(true);
  // Another process, with nothing of this one's memory, appends a line this
  // process has not seen and then dies in the middle of its next write.
  mo::Event other = ToolCall("codex");
  other.gen_ai->tool->call->id = "call-2";
  other.tool->command = "make other";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    mo::ResetDedupeTailCache();
    bool ok = static_cast<bool>(AppendEvent(options, other));
    std::ofstream(log, std::ios::app) << "{\"timestamp\":\"2026-03";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The other writer's line is a repeat of this one (same call id): dropped.
  ASSERT_TRUE(batch.Add(other));
  ASSERT_TRUE(batch.Add(Prompt("after")));
  ASSERT_TRUE(batch.Flush());
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Parsed(lines[1]).Find("tool")->Find("command")->text(), "make other");
  EXPECT_EQ(Parsed(lines[2]).Find("prompt")->Find("text")->text(), "after");
}

// A batch (a sync's, a collector's) keeps no digest in the lock file, even
// where a one-shot writer left one: the one-shot writer after it reads the
// batch's lines as another writer's and still finds its repeats there.
TEST_F(WriterTest, BatchKeepsNoDigestAndOneShotAppendsStillSeeItsLines) {
  Options options;
  options.user_mode = true;
  const fs::path log = DefaultPath(true);
  const fs::path lock = LockOf(log);
  Batch batch(options);
  ASSERT_TRUE(batch.Add(Prompt("first")));
  ASSERT_TRUE(batch.Flush());
  EXPECT_EQ(fs::file_size(lock), 0u);
  // A one-shot append writes a digest; the batch's next lines leave it as it is.
  mo::ResetDedupeTailCache();
  const mo::Event one_shot = ToolCall("harness-a", "make one-shot", "call-one-shot");
  ASSERT_TRUE(AppendEvent(options, one_shot));
  const std::string digest = testutil::ReadFileOrDie(lock);
  ASSERT_FALSE(digest.empty());
  mo::ResetDedupeTailCache();
  Batch later(options);
  const mo::Event batched = ToolCall("harness-b", "make batched", "call-batched");
  ASSERT_TRUE(later.Add(batched));
  ASSERT_TRUE(later.Flush());
  EXPECT_EQ(testutil::ReadFileOrDie(lock), digest);
  // The batched call again from another harness, one-shot: a repeat.
  mo::ResetDedupeTailCache();
  const mo::Event again = ToolCall("harness-a", "make batched", "");
  ASSERT_TRUE(AppendEvent(options, again));
  EXPECT_EQ(Lines(log).size(), 3u);
  // In one process: a one-shot append keeps the digest, a batch drops it, so
  // the one-shot append after the batch has none to write back.
  mo::ResetDedupeTailCache();
  const mo::Event before = ToolCall("harness-a", "make before", "call-before");
  ASSERT_TRUE(AppendEvent(options, before));
  const std::string kept = testutil::ReadFileOrDie(lock);
  Batch same_process(options);
  const mo::Event in_batch = ToolCall("harness-a", "make in-batch", "call-in-batch");
  ASSERT_TRUE(same_process.Add(in_batch));
  ASSERT_TRUE(same_process.Flush());
  const mo::Event after = ToolCall("harness-a", "make after", "call-after");
  ASSERT_TRUE(AppendEvent(options, after));
  EXPECT_EQ(Lines(log).size(), 6u);
  EXPECT_EQ(testutil::ReadFileOrDie(lock), kept);
  mo::ResetDedupeTailCache();
}

TEST_F(WriterTest, FailedBatchWriteGivesBackItsBudgetAndTheTornRestIsCutNextTime) {
  Options options;
  options.user_mode = true;
  ASSERT_TRUE(AppendEvent(options, Prompt("kept")));
  const fs::path log = DefaultPath(true);
  const std::string kept = testutil::ReadFileOrDie(log);
  auto budget = NewBudget(1 << 20);
  options.budget = budget.get();
  {
    Batch batch(options);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(batch.Add(Prompt("lost " + std::to_string(i))));
    // The file may grow by only part of what is held: the write comes up
    // short and leaves a torn line.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = kept.size() + 100;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Status flushed = batch.Flush();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(budget->Used(), 0);
  }
  // The part that was written is taken back: the log ends in its last whole line.
  EXPECT_EQ(testutil::ReadFileOrDie(log), kept);
  ASSERT_TRUE(AppendEvent(options, Prompt("next")));
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0] + "\n", kept);
  EXPECT_EQ(Parsed(lines[1]).Find("prompt")->Find("text")->text(), "next");
}

// A write that fails while the batch must write its held lines first (here
// before a rotation) loses those lines: the Add that needed it fails, every
// later Add fails with it, and Flush reports it, so a caller that moves its
// cursor only after a successful Flush never moves it past them.
TEST_F(WriterTest, AFailedWriteInsideAnAddFailsTheBatchUntilItsFlush) {
  Options options;
  options.user_mode = true;
  ASSERT_TRUE(AppendEvent(options, Prompt("kept")));
  const fs::path log = DefaultPath(true);
  const std::string kept = testutil::ReadFileOrDie(log);
  options.rotate_size = static_cast<int64_t>(kept.size()) * 3 + 64;
  Batch batch(options);
  ASSERT_TRUE(batch.Add(Prompt("held 0")));
  ASSERT_TRUE(batch.Add(Prompt("held 1")));
  ASSERT_GT(batch.held_bytes(), 0);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = kept.size() + 100;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Past the rotation size: the held lines are written first, and fail.
  Status rotating = batch.Add(Prompt("rotates"));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(rotating);
  EXPECT_TRUE(errors::Is(rotating.error(), ErrLogWriteFailed)) << rotating.error().Message();
  // The disk has room again, yet nothing is decided past the lost lines.
  Status after = batch.Add(Prompt("after"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrLogWriteFailed));
  Status flushed = batch.Flush();
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(errors::Is(flushed.error(), ErrLogWriteFailed));
  EXPECT_EQ(testutil::ReadFileOrDie(log), kept);
  // A new hold of the log starts afresh.
  ASSERT_TRUE(batch.Add(Prompt("again")));
  ASSERT_TRUE(batch.Flush());
  EXPECT_EQ(Lines(log).size(), 2u);
}

// A small file system for the log: a tmpfs of `bytes` where the test may
// mount one (as root), otherwise the process's file size limit, which cuts
// a write short the same way. Full() leaves `room` bytes; Free() gives the
// space back, as a user who cleans up their disk.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, size_t bytes) : dir_(dir), bytes_(bytes) {
    fs::create_directories(dir);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    getrlimit(RLIMIT_FSIZE, &saved_);
  }
  ~SmallDisk() {
    Free();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Leaves about `room` bytes for `log` to grow by.
  void Full(const fs::path& log, size_t room) {
    if (mounted_) {
      std::error_code ec;
      const size_t used = fs::exists(log) ? fs::file_size(log) : 0;
      // tmpfs counts whole pages: fill all but `room` (page-aligned) bytes.
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const size_t log_pages = (used + page - 1) / page;
      const size_t filler = bytes_ - log_pages * page - (room / page) * page - page;
      testutil::WriteFileOrDie(dir_ / "filler", std::string(filler, 'x'));
      return;
    }
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_;
    small.rlim_cur = (fs::exists(log) ? fs::file_size(log) : 0) + room;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    limited_ = true;
  }
  void Free() {
    std::error_code ec;
    fs::remove(dir_ / "filler", ec);
    if (limited_) {
      setrlimit(RLIMIT_FSIZE, &saved_);
      signal(SIGXFSZ, old_handler_);
      limited_ = false;
    }
  }

 private:
  fs::path dir_;
  size_t bytes_;
  bool mounted_ = false;
  bool limited_ = false;
  struct rlimit saved_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

// A sync whose batch meets a full disk fails; once space is freed it writes
// the same batch again. The log then holds each event once, every line
// whole: the failed write left nothing of the batch behind.
TEST_F(WriterTest, BatchRetriedAfterAFullDiskWritesEachEventOnce) {
  SmallDisk disk(TempDir() / "small", 1 << 20);
  const fs::path log = TempDir() / "small" / "logs" / "runtime.jsonl";
  Options options;
  options.path = log.string();
  options.user_mode = true;
  auto sync = [&](int from, int to) -> Status {
    Batch batch(options);
    for (int i = from; i < to; ++i) {
      mo::Event e = Prompt("backfilled prompt " + std::to_string(i) + " " + std::string(300, 'p'));
      e.timestamp = fmt::format("2026-03-01T08:{:02}:{:02}.000000000Z", i / 60, i % 60);
      if (Status st = batch.Add(std::move(e)); !st) return st;
    }
    return batch.Flush();
  };
  ASSERT_TRUE(sync(0, 20));
  const std::string before = testutil::ReadFileOrDie(log);
  disk.Full(log, 9000);
  Status failed = sync(20, 120);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("write runtime log: short write of "))
      << failed.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(log), before) << (disk.mounted() ? "tmpfs" : "size limit");
  disk.Free();
  ASSERT_TRUE(sync(20, 120));
  const std::vector<std::string> lines = Lines(log);
  std::set<std::string> ids;
  for (const std::string& line : lines) ids.insert(Parsed(line).Find("event")->Find("id")->text());
  EXPECT_EQ(lines.size(), 120u);
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_TRUE(testutil::ReadFileOrDie(log).ends_with("\n"));
}

// A backfill too large for the log family, synced in runs that each stop at
// the local view: a later run stops before rotation would delete what an
// earlier run wrote, and says which setting keeps more. Nothing recorded is
// lost. Once the collector has finished its backfill (its marks cleared), the
// log rotates as usual again. Scaled down: 4 KB rotation size.
TEST_F(WriterTest, BackfillRunsNeverRotateAwayAnEarlierRunsOutput) {
  const fs::path log = DefaultPath(true);
  int64_t written = 0, next = 0;
  auto run = [&]() -> Status {
    Options options;
    options.user_mode = true;
    options.rotate_size = 4096;
    RetentionGuard guard;
    options.guard = &guard;
    Status ended;
    for (int i = 0; i < 100000; ++i) {
      mo::Event e = Prompt("history " + std::to_string(next) + " " + std::string(400, 'h'));
      e.timestamp = fmt::format("2026-03-01T08:00:00.{:09}Z", next);
      auto appended = AppendEvent(options, std::move(e));
      if (!appended) {
        ended = appended.error();
        break;
      }
      ++next, ++written;
    }
    // What the sync's pass does when it ends: a stop marks the run's files.
    if (ended) return ClearBackfillOutput(log, "Claude");
    EXPECT_TRUE(MarkBackfillOutput(log, "Claude", guard));
    return ended;
  };
  auto lines_kept = [&] {
    int64_t n = 0;
    for (const fs::path& p : RetainedLogPaths(log)) {
      if (fs::exists(p)) n += static_cast<int64_t>(Lines(p).size());
    }
    return n;
  };
  int runs = 0;
  Status last;
  for (; runs < 40; ++runs) {
    last = run();
    ASSERT_FALSE(last);
    ASSERT_TRUE(IsRetentionStop(last.error())) << last.error().Message();
    EXPECT_EQ(lines_kept(), written) << "run " << runs;
    if (errors::Is(last.error(), ErrBackfillOutputAtRisk)) break;
  }
  ASSERT_LT(runs, 40);
  EXPECT_GT(runs, 5);
  RecordProperty("runs", std::to_string(runs + 1));
  RecordProperty("events_written_and_kept", std::to_string(lines_kept()));
  EXPECT_EQ(last.error().Message(), std::string(ErrBackfillOutputAtRisk.text));
  EXPECT_NE(last.error().Message().find("--rotate-bytes"), std::string::npos);
  EXPECT_TRUE(fs::exists(BackfillMarksPath(log)));
  struct stat st {};
  ASSERT_EQ(::stat(BackfillMarksPath(log).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another collector finishing does not end this one's backfill.
  ASSERT_TRUE(ClearBackfillOutput(log, "Codex"));
  auto still = run();
  ASSERT_FALSE(still);
  EXPECT_TRUE(errors::Is(still.error(), ErrBackfillOutputAtRisk));
  // Finished: the oldest archive may go again.
  ASSERT_TRUE(ClearBackfillOutput(log, "Claude"));
  EXPECT_FALSE(fs::exists(BackfillMarksPath(log)));
  auto after = run();
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrLocalViewFull)) << after.error().Message();
  EXPECT_LT(lines_kept(), written);
}

}  // namespace
}  // namespace wispen::runtimelog::writer
