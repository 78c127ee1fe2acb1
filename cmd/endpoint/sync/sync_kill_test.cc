// Kills the built wispen with SIGKILL in the middle of a session sync, again
// and again, each time followed by a normal run, and checks that the runtime
// log then holds every event of the store exactly once.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

extern char** environ;

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kWispenProgram = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

class SyncKillTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    store_ = TempDir() / "store";
    SetEnv("CLAUDE_CONFIG_DIR", (store_ / "claude").string());
    SetEnv("CODEX_HOME", (store_ / "codex").string());
    SetEnv("COPILOT_HOME", (store_ / "copilot").string());
    SetEnv("OPENCLAW_STATE_DIR", (store_ / "openclaw").string());
    SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
    SetEnv("WISPEN_TELEMETRY", "0");
    // A run by hand sets a larger store per round (in KiB).
    if (const char* kib = std::getenv("WISPEN_KILL_TEST_ROUND_KIB")) round_kib_ = std::atoi(kib);
  }

  // Adds this round's sessions to the store: Claude transcripts, a Codex
  // rollout and a GitHub Copilot CLI event log, about round_kib_ KiB together.
  void AddSessions(int round) {
    // Transcripts of about 36 KiB each when run by hand, small ones here.
    const int transcripts = round_kib_ > 0 ? std::max(1, round_kib_ / 36) : 2;
    turns_ = round_kib_ > 0 ? 40 : 12;
    for (int n = 0; n < transcripts; ++n) {
      const std::string sid = fmt::format("s-{}-{}", round, n);
      std::string body;
      for (int t = 0; t < turns_; ++t) {
        const std::string ts = fmt::format("2026-03-01T08:{:02}:{:02}Z", t % 60, n % 60);
        body += fmt::format(
            R"({{"type":"user","uuid":"u-{0}-{1}","sessionId":"{0}","cwd":"/home/dev/repo","timestamp":"{2}","message":{{"role":"user","content":"step {1} of {0}: tidy the parser"}}}})"
            "\n",
            sid, t, ts);
        body += fmt::format(
            R"({{"type":"assistant","uuid":"a-{0}-{1}","sessionId":"{0}","requestId":"req-{0}-{1}","timestamp":"{2}","message":{{"id":"msg-{0}-{1}","model":"claude-sonnet-4","role":"assistant","usage":{{"input_tokens":12,"output_tokens":30}},"content":[{{"type":"text","text":"Running step {1}."}},{{"type":"tool_use","id":"tu-{0}-{1}","name":"Bash","input":{{"command":"make test STEP={1}"}}}}]}}}})"
            "\n",
            sid, t, ts);
        body += fmt::format(
            R"({{"type":"user","uuid":"r-{0}-{1}","sessionId":"{0}","timestamp":"{2}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"tu-{0}-{1}","content":"ok {1}"}}]}}}})"
            "\n",
            sid, t, ts);
      }
      testutil::WriteFileOrDie(store_ / "claude" / "projects" / "-home-dev-repo" / (sid + ".jsonl"),
                               body);
    }
    std::string rollout = fmt::format(
        R"({{"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{{"id":"0199a1b2-0000-7e5f-8a9b-{:012}","timestamp":"2026-03-01T08:00:00.000Z","cwd":"/home/dev/repo","originator":"codex_cli_rs","cli_version":"0.46.0"}}}})"
        "\n",
        round);
    for (int t = 0; t < turns_; ++t) {
      rollout += fmt::format(
          R"({{"timestamp":"2026-03-01T08:00:{0:02}.000Z","type":"turn_context","payload":{{"turn_id":"turn-{0}","cwd":"/home/dev/repo","model":"gpt-5"}}}})"
          "\n"
          R"({{"timestamp":"2026-03-01T08:00:{0:02}.100Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"run step {0}"}}]}}}})"
          "\n"
          R"({{"timestamp":"2026-03-01T08:00:{0:02}.200Z","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"make\",\"step{0}\"]}}","call_id":"call-{0}"}}}})"
          "\n"
          R"({{"timestamp":"2026-03-01T08:00:{0:02}.300Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"call-{0}","output":"ok"}}}})"
          "\n",
          t);
    }
    testutil::WriteFileOrDie(
        store_ / "codex" / "sessions" / "2026" / "03" / "01" / fmt::format("rollout-{}.jsonl", round),
        rollout);
    std::string events = fmt::format(
        R"({{"type":"session.start","timestamp":"2026-07-01T08:00:00Z","data":{{"sessionId":"cop-{}","copilotVersion":"0.0.400","selectedModel":"gpt-5","context":{{"cwd":"/home/dev/repo"}}}}}})"
        "\n",
        round);
    for (int t = 0; t < turns_; ++t) {
      events += fmt::format(
          R"({{"type":"user.message","timestamp":"2026-07-01T08:00:{0:02}Z","data":{{"content":"run step {0}"}}}})"
          "\n"
          R"({{"type":"tool.execution_start","timestamp":"2026-07-01T08:00:{0:02}Z","data":{{"toolCallId":"c-{0}","toolName":"bash","arguments":{{"command":"make step{0}"}}}}}})"
          "\n"
          R"({{"type":"tool.execution_complete","timestamp":"2026-07-01T08:00:{0:02}Z","data":{{"toolCallId":"c-{0}","success":true,"result":{{"content":"ok"}}}}}})"
          "\n"
          R"({{"type":"assistant.message","timestamp":"2026-07-01T08:00:{0:02}Z","data":{{"content":"Step {0} done.","messageId":"m-{0}","outputTokens":12}}}})"
          "\n",
          t);
    }
    testutil::WriteFileOrDie(
        store_ / "copilot" / "session-state" / fmt::format("cop-{}", round) / "events.jsonl", events);
    std::string claw = fmt::format(R"({{"type":"session","id":"oc-{}","cwd":"/home/dev/repo"}})" "\n", round);
    for (int t = 0; t < turns_; ++t) {
      claw += fmt::format(
          R"({{"type":"message","id":"m-{0}","timestamp":"2026-07-01T08:00:{0:02}Z","message":{{"role":"assistant",)"
          R"("content":[{{"type":"text","text":"step {0}"}},{{"type":"toolCall","id":"c-{0}","name":"exec","arguments":{{"command":"make step{0}"}}}},)"
          R"({{"type":"toolResult","callId":"c-{0}","output":"ok"}}],"usage":{{"input":12,"output":3}}}}}})"
          "\n",
          t);
    }
    testutil::WriteFileOrDie(
        store_ / "openclaw" / "agents" / "main" / "sessions" / fmt::format("oc-{}.jsonl", round), claw);
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> full{kWispenProgram};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (TempDir() / "run.out").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kWispenProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Runs to the end; the exit status, or -signal.
  int Run(const std::vector<std::string>& args) {
    int status = 0;
    EXPECT_EQ(::waitpid(Spawn(args), &status, 0) > 0, true);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  // Every event id in the log and its archives, in no order, with repeats.
  static std::vector<std::string> Ids(const fs::path& log) {
    std::vector<std::string> ids;
    std::vector<fs::path> family{log};
    for (int n = 1; n <= 64; ++n) family.push_back(log.string() + "." + std::to_string(n));
    for (const auto& p : family) {
      if (!fs::exists(p)) continue;
      std::string data = testutil::ReadFileOrDie(p);
      size_t at = 0;
      while (at < data.size()) {
        size_t nl = data.find('\n', at);
        if (nl == std::string::npos) nl = data.size();
        std::string_view line(data.data() + at, nl - at);
        at = nl + 1;
        if (line.empty()) continue;
        auto v = json::Parse(line);
        EXPECT_TRUE(v) << p << ": a torn line: " << line.substr(0, 200);
        if (!v) continue;
        const json::Value* event = v->Find("event");
        const json::Value* id = event != nullptr ? event->Find("id") : nullptr;
        EXPECT_TRUE(id != nullptr && id->is_string()) << line.substr(0, 200);
        if (id != nullptr && id->is_string()) ids.push_back(std::string(id->text()));
      }
    }
    return ids;
  }

  // The bytes of the log and its archives together, so that a rotation
  // does not look like a shrinking log.
  static int64_t LogBytes(const fs::path& log) {
    int64_t total = 0;
    for (int n = 0; n <= 64; ++n) {
      std::error_code ec;
      auto size = fs::file_size(n == 0 ? log : fs::path(log.string() + "." + std::to_string(n)), ec);
      if (!ec) total += static_cast<int64_t>(size);
    }
    return total;
  }

  fs::path store_;
  int round_kib_ = 0;
  int turns_ = 12;
};

TEST_F(SyncKillTest, KilledSyncsLeaveEveryEventOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the log path follows
    bool state_flag;                // the command takes --state
  };
  const Case cases[] = {
      {"claude sync", {"endpoint", "claude", "sync"}, true},
      {"sessions sync", {"endpoint", "sessions", "sync"}, false},
      {"openclaw sessions sync",
       {"endpoint", "integrations", "openclaw", "sessions", "sync"},
       true},
  };
  std::mt19937 random(20261216);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    const fs::path home = TempDir() / (std::string("home-") + c.args[1]);
    SetEnv("HOME", home.string());
    const fs::path log = TempDir() / (std::string("killed-") + c.args[1]) / "runtime.jsonl";
    auto args_for = [&](const fs::path& log_path, const fs::path& state) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--log-path", log_path.string()});
      if (c.state_flag) args.insert(args.end(), {"--state", state.string()});
      return args;
    };
    const auto args = args_for(log, home / "claude.json");
    // The rest of a store a sweep's budget left is read by the next runs.
    auto finish = [&](const std::vector<std::string>& a, const fs::path& l) {
      for (int i = 0; i < 20; ++i) {
        const int64_t before = LogBytes(l);
        const int code = Run(a);
        const std::string out = testutil::ReadFileOrDie(TempDir() / "run.out");
        // A run whose own output fills the log's local view stops there and
        // leaves the rest to the next one.
        const bool view_full = out.find("local view is full of this run's own output") !=
                               std::string::npos;
        ASSERT_TRUE(code == 0 || (code == 1 && view_full)) << out;
        // Only a run near a sweep's budget (or a rotation) leaves more.
        const int64_t after = LogBytes(l);
        if (!view_full && after - before < (8 << 20)) return;
      }
    };

    // Each round grows the store and kills a sync at a random moment: most
    // often while it writes (after the log first grows), sometimes before.
    // Every other round a normal run follows, so that some kills also land
    // in a run that recovers from the kill before it.
    int mid_pass = 0;
    auto writing = std::chrono::microseconds(20000);  // how long a run writes
    for (int round = 0; round < 20; ++round) {
      AddSessions(round);
      const int64_t before = LogBytes(log);
      pid_t pid = Spawn(args);
      int status = 0;
      bool exited = false;
      const bool early = round % 5 == 4;
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (!early && LogBytes(log) == before && Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const auto began = Clock::now();
      if (!exited) {
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(0, writing.count() * 6 / 5)(random)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      if (!WIFSIGNALED(status)) {
        writing = std::max(std::chrono::microseconds(1000),
                           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began));
      } else if (LogBytes(log) > before) {
        ++mid_pass;
      }
      if (round % 2 == 1) finish(args, log);
    }
    finish(args, log);

    // The same store read once from scratch, elsewhere.
    SetEnv("HOME", (home.string() + "-clean"));
    const fs::path clean_log = TempDir() / (std::string("clean-") + c.args[1]) / "runtime.jsonl";
    finish(args_for(clean_log, home.string() + "-clean/claude.json"), clean_log);

    const std::vector<std::string> killed = Ids(log);
    const std::vector<std::string> clean = Ids(clean_log);
    if (c.args[1] == "sessions") {
      // The sweep collects every runtime of the store, GitHub Copilot CLI too.
      bool copilot = false;
      for (int n = 0; n <= 64 && !copilot; ++n) {
        const fs::path p = n == 0 ? clean_log : fs::path(clean_log.string() + "." + std::to_string(n));
        copilot = fs::exists(p) &&
                  testutil::ReadFileOrDie(p).find(R"("name":"copilot_cli")") != std::string::npos;
      }
      EXPECT_TRUE(copilot) << "no GitHub Copilot CLI event in the clean log";
    }
    std::map<std::string, int> counts;
    for (const auto& id : killed) ++counts[id];
    int repeated = 0;
    for (const auto& [id, n] : counts) repeated += n > 1 ? 1 : 0;
    EXPECT_EQ(repeated, 0) << "ids written more than once";
    const std::set<std::string> clean_set(clean.begin(), clean.end());
    ASSERT_EQ(clean_set.size(), clean.size()) << "a clean run repeats ids";
    std::set<std::string> killed_set(killed.begin(), killed.end());
    std::vector<std::string> lost;
    std::set_difference(clean_set.begin(), clean_set.end(), killed_set.begin(), killed_set.end(),
                        std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " events lost, first " << lost.front();
    EXPECT_EQ(killed_set.size(), clean_set.size());
    EXPECT_GE(mid_pass, 1) << "no kill landed while the sync was writing";
    std::cout << c.name << ": " << killed.size() << " events, " << LogBytes(log)
              << " bytes in the log and its archives, " << mid_pass
              << " of 20 kills while writing\n";
  }
}

}  // namespace
}  // namespace wispen::cmd
