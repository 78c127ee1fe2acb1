// Many hook processes writing one runtime log at once through the devkit's
// `hooks emit`. Its own executable: it runs hundreds of processes (thousands in the full run) and gets
// a longer time limit than the other tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "internal/hookhandler/process_test.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

using proctest::kDevkit;
using proctest::Lines;
using proctest::Q;
using proctest::Ran;
using proctest::Shell;
using proctest::Text;

class RotationTest : public testutil::TempHomeTest {};

// Events per hook process: 25 by default, so the suite stays cheap on a small
// machine; WISPEN_STRESS_EVENTS raises it (200 for the full run).
int StressEvents() {
  const char* v = std::getenv("WISPEN_STRESS_EVENTS");
  const int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 25;
}

// 32 hook processes of StressEvents() events each into one log just under its
// rotation size: the log rotates during the run, and every line is whole
// JSON, every event is there exactly once and nothing else is.
TEST_F(RotationTest, ManyProcessesRotateOneLog) {
  const int events = StressEvents();
  const fs::path dir = TempDir() / "many";
  const fs::path log = dir / "rt.jsonl";
  fs::create_directories(dir);
  std::string fill;
  int64_t filler = 0;
  const std::string pad(900, 'f');
  while (fill.size() < 10 * 1024 * 1024 - 100 * 1024) {
    fill += R"({"event":{"action":"filler"},"n":)" + std::to_string(filler++) + R"(,"pad":")" + pad + "\"}\n";
  }
  WriteFileOrDie(log, fill);
  const std::string script = TempDir().string() + "/run.sh";
  WriteFileOrDie(script,
                 "p=$1\n"
                 "j=0\n"
                 "while [ $j -lt " + std::to_string(events) + " ]; do\n"
                 "  printf '{\"action\":\"session.event\",\"category\":\"session\",\"message\":\"p%s-%s\",\"fidelity\":\"observed\"}' $p $j |"
                 " '" + kDevkit + "' hooks emit --platform claude --session s$p --log '" + log.string() + "' || exit 1\n"
                 "  j=$((j+1))\n"
                 "done\n");
  Ran r = Shell(dir, "for p in $(seq 0 31); do sh " + Q(script) + " $p & done; wait", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(fs::path(log.string() + ".1"))) << "the log did not rotate";
  std::map<std::string, int> seen;
  int64_t fillers = 0;
  for (const fs::path& p : {fs::path(log.string() + ".1"), log}) {
    for (const json::Value& v : Lines(p)) {
      if (Text(v, {"event", "action"}) == "filler") {
        ++fillers;
      } else {
        ++seen[Text(v, {"message"})];
      }
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(log.string() + ".2")));
  EXPECT_EQ(fillers, filler);
  EXPECT_EQ(seen.size(), 32u * static_cast<size_t>(events));
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

// 200 concurrent wispen-hooks processes (the program the runtimes run) of a
// few pre-tool calls each into one log just under its rotation size: the log
// rotates, and every call is there exactly once as a whole line. Two calls
// per process by default, 50 in the full run (WISPEN_STRESS_EVENTS of 200 or
// more); the timing against a C appender is bench_hookhandler's.
TEST_F(RotationTest, TwoHundredHookProcessesIntoOneLog) {
  const int processes = 200;
  const int events = StressEvents() >= 200 ? 50 : 2;
  const std::string hooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";
  const fs::path dir = TempDir() / "two-hundred";
  const fs::path log = dir / "rt.jsonl";
  fs::create_directories(dir);
  std::string fill;
  const std::string pad(900, 'f');
  int64_t filler = 0;
  while (fill.size() < 10 * 1024 * 1024 - 64 * 1024) {
    fill += R"({"event":{"action":"filler"},"n":)" + std::to_string(filler++) + R"(,"pad":")" +
            pad + "\"}\n";
  }
  WriteFileOrDie(log, fill);
  const std::string script = TempDir().string() + "/hooks.sh";
  WriteFileOrDie(script,
                 "p=$1\n"
                 "j=0\n"
                 "while [ $j -lt " + std::to_string(events) + " ]; do\n"
                 "  printf '{\"session_id\":\"s%s\",\"cwd\":\"/w\",\"hook_event_name\":\"PreToolUse\","
                 "\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"echo p%s-%s\"}}' $p $p $j |"
                 " WISPEN_DISABLE_GIT_METADATA=1 '" + hooks + "' --platform claude --log '" +
                     log.string() + "' pre-tool >/dev/null || exit 1\n"
                 "  j=$((j+1))\n"
                 "done\n");
  Ran r = Shell(dir,
                "for p in $(seq 0 " + std::to_string(processes - 1) + "); do sh " + Q(script) +
                    " $p & done; wait",
                "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(fs::path(log.string() + ".1"))) << "the log did not rotate";
  std::map<std::string, int> seen;
  int64_t fillers = 0;
  for (const fs::path& p : {fs::path(log.string() + ".1"), log}) {
    for (const json::Value& v : Lines(p)) {
      if (Text(v, {"event", "action"}) == "filler") {
        ++fillers;
      } else {
        ++seen[Text(v, {"tool", "command"})];
      }
    }
  }
  EXPECT_EQ(fillers, filler);
  EXPECT_EQ(seen.size(), static_cast<size_t>(processes * events));
  for (const auto& [command, count] : seen) EXPECT_EQ(count, 1) << command;
}

}  // namespace
}  // namespace wispen::hookhandler
