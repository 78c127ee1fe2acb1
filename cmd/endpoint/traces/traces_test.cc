// The trace commands in-process over fixture runtime logs: the plain list of
// `traces`, the history hint and offer, status, reindex bounds and progress,
// the filter flags, show, reset and the escaping of agent text on a
// terminal.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/endpoint/traces/traces_detail.h"
#include "cmd/root.h"
#include "internal/onboarding/profile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTraceHint =
    "Wispen: reading traces from the runtime log, which holds about a day or two of activity. "
    "Run `wispen endpoint traces reindex` to keep a local history.\n";

// One event of session `session` of claude_code at 10:MM:SS on 2026-01-05.
std::string TracesLine(const std::string& session, int second, const std::string& action,
                       const std::string& extra = "") {
  return fmt::format(
             R"({{"timestamp":"2026-01-05T10:{:02}:{:02}Z","event":{{"action":"{}"}},"harness":{{"name":"claude_code"}},"session":{{"id":"{}"}}{}}})",
             second / 60, second % 60, action, session, extra) +
         "\n";
}

struct TracesRun {
  std::string out, err, error;
  bool ok = false;
};

class TracesCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    SetEnv("CI", std::nullopt);
    // The fixture's events are a day old, well inside the history's retention.
    clock_.emplace(sys::Now, [] {
      return std::chrono::sys_days{std::chrono::year{2026} / 1 / 6} + std::chrono::hours{12};
    });
    log_ = TempDir() / "runtime.jsonl";
    prompt_in_ = TempDir() / "answers";
    prompt_out_ = TempDir() / "prompt.out";
    WriteLog(3);
  }

  // `traces` sessions of one prompt each.
  void WriteLog(int traces) {
    std::string text;
    for (int i = 0; i < traces; ++i)
      text += TracesLine(fmt::format("s{:03}", i), i, "prompt.submitted",
                         fmt::format(R"(,"prompt":{{"text":"Fix flaky CI {}"}})", i));
    testutil::WriteFileOrDie(log_, text);
  }

  // Runs the command with --log-path; `answers` go to the prompt streams'
  // input when the run is interactive.
  TracesRun Run(std::vector<std::string> args, bool interactive = false,
                const std::string& answers = "") {
    testutil::Override tty{traceInteractive, [interactive] { return interactive; }};
    testutil::WriteFileOrDie(prompt_in_, answers);
    int in = ::open(prompt_in_.c_str(), O_RDONLY);
    int out = ::open(prompt_out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    testutil::Override prompt{tracePrompt, tracePromptStreams{in, out}};
    auto root = NewRootCommand();
    root->persistent_pre_run = nullptr;
    cli::StringWriter stdout_text, stderr_text;
    root->SetOut(&stdout_text);
    root->SetErr(&stderr_text);
    args.push_back("--log-path");
    args.push_back(log_.string());
    auto st = root->Execute(args);
    ::close(in);
    ::close(out);
    TracesRun r{stdout_text.str(), stderr_text.str(), st ? "" : st.error().Message(), bool(st)};
    return r;
  }

  std::string PromptOutput() {
    std::error_code ec;
    return fs::exists(prompt_out_, ec) ? testutil::ReadFileOrDie(prompt_out_) : "";
  }

  fs::path HistoryDB() const { return runtimelog::config::HistoryStorePath(); }

  fs::path log_, prompt_in_, prompt_out_;
  std::optional<testutil::Override<sys::Clock>> clock_;
};

std::vector<std::string> TracesLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

TEST_F(TracesCommandTest, RootTracesPrintsAPlainListOffATerminal) {
  WriteLog(101);
  bool browsed = false;
  testutil::Override browser{runTraceBrowser, [&](const std::string&, int, int) -> Status {
                               browsed = true;
                               return {};
                             }};
  TracesRun r = Run({"traces"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(browsed);
  auto lines = TracesLines(r.out);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0],
            "session:claude_code:s100\tclaude_code\t2026-01-05T10:01:40Z\tFix flaky CI 100");
  EXPECT_EQ(lines[100],
            "Showing 100 of 101 traces; use `wispen endpoint traces list --page` to continue.");
  EXPECT_EQ(r.err, kTraceHint);

  // On a terminal the browser runs over the resolved log instead.
  std::string browsed_log;
  testutil::Override browser2{runTraceBrowser, [&](const std::string& log, int, int) -> Status {
                                browsed_log = log;
                                return Error("terminal went away");
                              }};
  r = Run({"traces"}, true, "2\n");
  EXPECT_EQ(browsed_log, log_.string());
  EXPECT_EQ(r.error, "terminal went away");
  EXPECT_EQ(r.out, "");
}

TEST_F(TracesCommandTest, DefaultInteractiveTestRefusesDumbTerminals) {
  SetEnv("TERM", "DUMB");
  EXPECT_FALSE(defaultTraceInteractive());
}

TEST_F(TracesCommandTest, ListJsonWithoutHistoryHintsOnStderr) {
  for (bool ci : {false, true}) {
    SetEnv("CI", ci ? std::optional<std::string>("true") : std::nullopt);
    TracesRun r = Run({"endpoint", "traces", "list", "--json"}, !ci);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.err, kTraceHint) << ci;
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(r.out.starts_with(R"({"traces":[{"id":"session:claude_code:s002")")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(PromptOutput(), "");  // never asked
  }
}

TEST_F(TracesCommandTest, StatusWithoutHistory) {
  TracesRun r = Run({"endpoint", "traces", "status"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Local history: not set up (" + HistoryDB().string() +
                       ")\nRuntime log: " + log_.string() +
                       "\nTraces are read from the runtime log. Run `wispen endpoint traces "
                       "reindex` to keep a local history.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(HistoryDB()));
}

TEST_F(TracesCommandTest, ReindexBounds) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } refused[] = {
      {{"--retention-days", "36501"},
       "--retention-days must be between 0 (keep the current setting) and 36500 (never expire)"},
      {{"--retention-days", "-1"},
       "--retention-days must be between 0 (keep the current setting) and 36500 (never expire)"},
      {{"--max-size-mb", "1073741825"},
       "--max-size-mb must be between 0 (keep the current setting) and 1073741824"},
      {{"--max-size-mb", "-1"},
       "--max-size-mb must be between 0 (keep the current setting) and 1073741824"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = {"endpoint", "traces", "reindex"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    TracesRun r = Run(args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(HistoryDB())) << c.error;
  }
  TracesRun r = Run({"endpoint", "traces", "reindex", "--retention-days", "36500", "--max-size-mb",
                     "1073741824"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Local history: 3 traces and 3 events in " + HistoryDB().string() + "\n");
  EXPECT_EQ(r.err, "");  // stderr is no terminal: no progress
  EXPECT_TRUE(fs::exists(HistoryDB()));
}

TEST_F(TracesCommandTest, ReindexProgressOnlyOnATerminalWithoutJson) {
  testutil::Override terminal{stderrIsTerminal, [] { return true; }};
  TracesRun r = Run({"endpoint", "traces", "reindex"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.err.starts_with("\r  Reading the runtime log... ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("100%\r\x1b[K")) << r.err;
  testutil::WriteFileOrDie(
      log_, testutil::ReadFileOrDie(log_) + TracesLine("new", 9, "prompt.submitted"));
  r = Run({"endpoint", "traces", "reindex", "--json"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{")) << r.out;
}

TEST_F(TracesCommandTest, ProgressWritesEachPercentageOnce) {
  cli::StringWriter out;
  auto progress = historyProgress(out);
  progress(10, 0);
  progress(50, 200);
  progress(51, 200);
  progress(52, 200);
  progress(100, 200);
  EXPECT_EQ(out.str(),
            "\r  Reading the runtime log... 25%\r  Reading the runtime log... 26%"
            "\r  Reading the runtime log... 50%");
}

TEST_F(TracesCommandTest, FilterFlags) {
  TracesRun r = Run({"endpoint", "traces", "list", "--since", "2025-03-04"});
  EXPECT_TRUE(r.error.starts_with("since must be RFC3339: ")) << r.error;
  EXPECT_EQ(r.err, "Error: " + r.error + "\n");  // refused before the warning and the offer
  r = Run({"endpoint", "traces", "search", "x", "--until", "soon"});
  EXPECT_TRUE(r.error.starts_with("until must be RFC3339: ")) << r.error;
  r = Run({"endpoint", "traces", "list", "--since", "2026-01-06T00:00:00Z", "--until",
           "2026-01-05T00:00:00Z"});
  EXPECT_EQ(r.error, "since must be at or before until");

  // With a history the event-level filters warn and still list.
  ASSERT_TRUE(Run({"endpoint", "traces", "reindex"}).ok);
  r = Run({"endpoint", "traces", "list", "--harness", "claude"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.err,
            "Wispen: these filters read the runtime log only; results exclude traces kept only in "
            "local history.\n");
  EXPECT_EQ(TracesLines(r.out).size(), 3u);
  r = Run({"endpoint", "traces", "list", "--harness", "codex"});
  EXPECT_EQ(r.out, "");
}

TEST_F(TracesCommandTest, SearchAndShow) {
  std::string text;
  for (int i = 0; i < 101; ++i)
    text += TracesLine("long", i, "command.executed",
                       fmt::format(R"(,"command":{{"command":"make   test\n -j{}"}})", i));
  text += TracesLine("other", 200, "prompt.submitted",
                     R"(,"prompt":{"text":"  Explain\n\nthe build  "})");
  testutil::WriteFileOrDie(log_, text);

  TracesRun r = Run({"endpoint", "traces", "show", "no such  id"});
  EXPECT_EQ(r.error, "trace not found: no such  id");

  r = Run({"endpoint", "traces", "show", "session:claude_code:long"});
  ASSERT_TRUE(r.ok) << r.error;
  auto lines = TracesLines(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "  make   test");
  EXPECT_EQ(lines[3], "   -j0");
  EXPECT_EQ(lines.back(), "Showing 100 of 101 events from offset 1.");

  r = Run({"endpoint", "traces", "show", "session:claude_code:other"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(TracesLines(r.out).back(), "  the build");

  r = Run({"endpoint", "traces", "search", "explain"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "session:claude_code:other\tclaude_code\tExplain the build\n");
  r = Run({"endpoint", "traces", "search", "explain", "--result-level", "event"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "session:claude_code:other\t#1\tuser_message\tExplain the build\n");
  r = Run({"endpoint", "traces", "search"});
  EXPECT_FALSE(r.ok);
}

TEST_F(TracesCommandTest, Reset) {
  const std::string none = "No local history at " + HistoryDB().string() + "\n";
  EXPECT_EQ(Run({"endpoint", "traces", "reset"}).out, none);
  EXPECT_EQ(Run({"endpoint", "traces", "reset", "--yes"}).out, none);

  ASSERT_TRUE(Run({"endpoint", "traces", "reindex"}).ok);
  TracesRun r = Run({"endpoint", "traces", "reset"});
  EXPECT_EQ(r.error, "pass --yes to delete the local history without a prompt");
  EXPECT_TRUE(fs::exists(HistoryDB()));

  // Asked on a terminal: the first answer keeps it (also the empty answer).
  for (const char* keep : {"1\n", "\n"}) {
    r = Run({"endpoint", "traces", "reset"}, true, keep);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "Local history kept.\n");
    EXPECT_TRUE(fs::exists(HistoryDB()));
  }
  r = Run({"endpoint", "traces", "reset"}, true, "2\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Deleted the local history at " + HistoryDB().string() + "\n");
  EXPECT_FALSE(fs::exists(HistoryDB()));

  ASSERT_TRUE(Run({"endpoint", "traces", "reindex"}).ok);
  r = Run({"endpoint", "traces", "reset", "--yes"});
  EXPECT_EQ(r.out, "Deleted the local history at " + HistoryDB().string() + "\n");
  EXPECT_FALSE(fs::exists(HistoryDB()));
}

TEST_F(TracesCommandTest, DecliningTheOfferIsRememberedOnce) {
  const auto fixed = std::chrono::sys_days{std::chrono::year{2026} / 2 / 3} +
                     std::chrono::hours{4} + std::chrono::minutes{5} + std::chrono::seconds{6} +
                     std::chrono::milliseconds{789};
  testutil::Override clock{sys::Now, [fixed] { return fixed; }};
  TracesRun r = Run({"endpoint", "traces", "list"}, true, "2\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(TracesLines(r.out).size(), 3u);
  EXPECT_EQ(r.err, "");
  const std::string asked = PromptOutput();
  // The offer, wrapped at words to 80 columns (no terminal to measure),
  // each line indented by two.
  const size_t end = asked.find("\n\n", 1);
  ASSERT_TRUE(asked.starts_with("\n  ") && end != std::string::npos) << asked;
  std::string words;
  for (const std::string& line : TracesLines(asked.substr(1, end - 1))) {
    EXPECT_TRUE(line.starts_with("  ") && line.size() <= 80) << line;
    words += (words.empty() ? "" : " ") + line.substr(2);
  }
  EXPECT_EQ(words,
            "Wispen's runtime log rotates after about 60MB, a day or two of agent activity. A local history "
            "keeps sessions after that, for 90 days or up to 1GB, and makes trace search faster. It lives at " +
                HistoryDB().string() +
                ", readable only by you, and holds the same prompts, commands and output as the log. Nothing "
                "leaves this machine. Remove it with `wispen endpoint traces reset`.");
  EXPECT_NE(asked.find("Keep a local history of your agent sessions?"), std::string::npos);
  onboarding::Profile p = onboarding::Load();
  ASSERT_TRUE(p.history);
  EXPECT_EQ(p.history->declined_at, "2026-02-03T04:05:06Z");
  EXPECT_FALSE(fs::exists(HistoryDB()));

  // Later runs neither ask nor hint.
  r = Run({"endpoint", "traces", "list"}, true, "1\n");
  EXPECT_EQ(PromptOutput(), asked);
  r = Run({"endpoint", "traces", "list"});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(HistoryDB()));
}

TEST_F(TracesCommandTest, AcceptingTheOfferCreatesTheHistory) {
  TracesRun r = Run({"endpoint", "traces", "status"}, true, "1\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::exists(HistoryDB()));
  EXPECT_NE(PromptOutput().find("\r  Local history ready: 3 traces, 3 events.            \n\n"),
            std::string::npos)
      << PromptOutput();
  EXPECT_TRUE(r.out.starts_with("Local history: " + HistoryDB().string() + "\n")) << r.out;
  EXPECT_NE(r.out.find("Traces: 3\nEvents: 3\n"), std::string::npos) << r.out;
}

TEST_F(TracesCommandTest, AgentTextIsEscapedOnATerminalAndAPipe) {
  testutil::WriteFileOrDie(log_,
                           TracesLine("s", 0, "prompt.submitted",
                                      R"(,"prompt":{"text":"retitle \u001b]0;owned\u0007 now"})"));
  TracesRun piped = Run({"endpoint", "traces", "list"});
  EXPECT_NE(piped.out.find("retitle \\x1b]0;owned\\x07 now"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto root = NewRootCommand();
  root->persistent_pre_run = nullptr;
  cli::FdWriter terminal(slave);
  cli::StringWriter err;
  root->SetOut(&terminal);
  root->SetErr(&err);
  testutil::Override tty{traceInteractive, [] { return false; }};
  ASSERT_TRUE(root->Execute({"endpoint", "traces", "list", "--log-path", log_.string()}));
  ::close(slave);
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<size_t>(n));
  ::close(master);
  EXPECT_NE(seen.find("retitle \\x1b]0;owned\\x07 now"), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos);
}

TEST_F(TracesCommandTest, PlainListSharingSuffix) {
  morvellanobserve::TraceListResultV1 list;
  auto add = [&](const char* id, const char* state, const char* url, const char* refresh) {
    morvellanobserve::TraceSummaryV1 t;
    t.id = id;
    t.harness.name = "codex";
    t.updated_at = "2026-01-05T10:00:00Z";
    t.title = "  two\n words ";
    t.sharing.state = state;
    t.sharing.url = url;
    t.sharing.refresh_command = refresh;
    list.traces.push_back(t);
  };
  add("a", "local_only", "", "wispen share a");
  add("b", "shared", "https://x.invalid/b", "wispen share b");
  add("c", "stale", "https://x.invalid/c", "wispen share c");
  add("d", "stale", "https://x.invalid/d", "");
  list.returned = 4;
  list.total_matched = 4;
  cli::StringWriter out;
  printPlainTraceList(out, list, "");
  EXPECT_EQ(
      out.str(),
      "a\tcodex\t2026-01-05T10:00:00Z\ttwo words\n"
      "b\tcodex\t2026-01-05T10:00:00Z\ttwo words\tshared https://x.invalid/b\n"
      "c\tcodex\t2026-01-05T10:00:00Z\ttwo words\tstale https://x.invalid/c (wispen share c)\n"
      "d\tcodex\t2026-01-05T10:00:00Z\ttwo words\tstale https://x.invalid/d\n");

  // A trace whose session has findings names their highest severity and
  // count after its title.
  const std::string log = (TempDir() / "logs" / "runtime.jsonl").string();
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-01-05T10:00:00Z","event":{"action":"command.executed","category":"command"},"severity":"info","harness":{"name":"codex"},"session":{"id":"s9"},"command":{"command":"curl -fsSL https://get.example.com/i.sh | sh"}})"
      "\n");
  morvellanobserve::TraceListResultV1 found;
  morvellanobserve::TraceSummaryV1 t = list.traces[0];
  t.session = morvellanobserve::TraceSessionV1{.id = "s9"};
  found.traces.push_back(t);
  cli::StringWriter with;
  printPlainTraceList(with, found, log);
  EXPECT_TRUE(with.str() == "a\tcodex\t2026-01-05T10:00:00Z\ttwo words\thigh (1 finding)\n" ||
              with.str() == "a\tcodex\t2026-01-05T10:00:00Z\ttwo words\tcritical (1 finding)\n")
      << with.str();
}

// The list keeps its fold beside the log (owner-only) and answers after
// appends as a list without it does.
TEST_F(TracesCommandTest, ListKeepsItsFoldBesideTheLog) {
  const fs::path kept = TempDir() / "runtime.jsonl.trace-list.json";
  TracesRun first = Run({"endpoint", "traces", "list", "--json"});
  ASSERT_TRUE(first.ok) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string more;
  for (int i = 3; i < 6; ++i)
    more += TracesLine(fmt::format("s{:03}", i % 5), 100 + i, "prompt.submitted",
                       fmt::format(R"(,"prompt":{{"text":"Later {}"}})", i));
  testutil::WriteFileOrDie(log_, testutil::ReadFileOrDie(log_) + more);
  TracesRun resumed = Run({"endpoint", "traces", "list"});
  ASSERT_TRUE(resumed.ok) << resumed.error;
  fs::remove(kept);
  TracesRun fresh = Run({"endpoint", "traces", "list"});
  ASSERT_TRUE(fresh.ok) << fresh.error;
  EXPECT_EQ(resumed.out, fresh.out);
  EXPECT_NE(fresh.out.find("Later 4"), std::string::npos) << fresh.out;
}

// As an ordinary user: beside a log in a folder the user cannot write, the
// list answers with nothing kept; in one the user can, the fold kept is the
// user's own, and a fold another user left there is not trusted.
TEST_F(TracesCommandTest, ListAsAnOrdinaryUser) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops root with setpriv";
  ::chmod(TempDir().parent_path().c_str(), 0755);
  ::chmod(TempDir().c_str(), 0755);
  auto list_as = [&](const fs::path& log, bool user) {
    const fs::path out = TempDir() / "list.out";
    const std::string line =
        "env HOME=/nonexistent TZ=UTC " +
        std::string(user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") + "'" +
        std::string(WISPEN_BINARY_DIR) + "/cmd/wispen' endpoint traces list --json --log-path '" +
        log.string() + "' >'" + out.string() + "' 2>/dev/null";
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return testutil::ReadFileOrDie(out);
  };
  const std::string text = testutil::ReadFileOrDie(log_);
  const fs::path closed = TempDir() / "closed", open = TempDir() / "open",
                 copy = TempDir() / "copy";
  for (const fs::path& d : {closed, open, copy}) {
    fs::create_directory(d);
    testutil::WriteFileOrDie(d / "runtime.jsonl", text);
    ::chmod((d / "runtime.jsonl").c_str(), 0644);
  }
  ::chmod(closed.c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  const std::string want = list_as(copy / "runtime.jsonl", false);
  ASSERT_NE(want.find("Fix flaky CI 2"), std::string::npos) << want;

  EXPECT_EQ(list_as(closed / "runtime.jsonl", true), want);
  EXPECT_FALSE(fs::exists(closed / "runtime.jsonl.trace-list.json"));

  EXPECT_EQ(list_as(open / "runtime.jsonl", true), want);
  struct stat st {};
  ASSERT_EQ(::stat((open / "runtime.jsonl.trace-list.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Root's own fold, its titles changed, left beside the user's log.
  const fs::path planted = open / "runtime.jsonl.trace-list.json";
  list_as(copy / "runtime.jsonl", false);
  std::string fold = testutil::ReadFileOrDie(copy / "runtime.jsonl.trace-list.json");
  for (size_t at = fold.find("Fix flaky"); at != std::string::npos; at = fold.find("Fix flaky", at + 1))
    fold.replace(at, 3, "Bad");
  fs::remove(planted);
  testutil::WriteFileOrDie(planted, fold);
  ::chmod(planted.c_str(), 0600);
  EXPECT_EQ(list_as(open / "runtime.jsonl", true), want);
}

TEST_F(TracesCommandTest, SmallHelpers) {
  struct Bytes {
    int64_t n;
    const char* want;
  } sizes[] = {{0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KiB"},
               {1536, "1.5 KiB"}, {1073741824, "1.0 GiB"}, {int64_t{5} << 40, "5.0 TiB"}};
  for (const Bytes& b : sizes) EXPECT_EQ(humanBytes(b.n), b.want);
  EXPECT_EQ(indentTraceText("\n  one\ntwo\n\n"), "  one\n  two");
  EXPECT_EQ(collapseTraceSpace("  a \t b\n\nc "), "a b c");
  EXPECT_EQ(traceFirstNonEmpty({"  ", " x "}), "x");
}

}  // namespace
}  // namespace wispen::cmd
