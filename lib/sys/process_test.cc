#include "lib/sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace wispen::sys {
namespace {

using std::chrono::milliseconds;

RunOptions Shell(std::string script) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

TEST(RunProgramTest, OutputStreamsAndExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    RunOptions::Stderr stderr_to;
    std::string output, error_output;
    int exit_code;
  };
  const Case cases[] = {
      {"stdout only", "echo out; echo err >&2", RunOptions::Stderr::kNull, "out\n", "", 0},
      {"merged", "echo out; echo err >&2", RunOptions::Stderr::kMerge, "out\nerr\n", "", 0},
      {"captured apart", "echo out; echo err >&2; exit 3", RunOptions::Stderr::kCapture, "out\n",
       "err\n", 3},
      {"standard input is empty", "cat; echo done", RunOptions::Stderr::kNull, "done\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = Shell(c.script);
    o.stderr_to = c.stderr_to;
    RunResult r = RunProgram(o);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error_output, c.error_output);
    EXPECT_EQ(r.ExitCode(), c.exit_code);
    EXPECT_EQ(r.Succeeded(), c.exit_code == 0);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.output_complete);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunProgramTest, GivenEnvironmentReplacesTheInheritedOne) {
  ::setenv("WISPEN_PROCESS_TEST_INHERITED", "yes", 1);
  RunOptions o = Shell("echo \"${WISPEN_PROCESS_TEST_INHERITED:-unset} $A\"");
  RunResult inherited = RunProgram(o);
  EXPECT_EQ(inherited.output, "yes \n");
  o.env = std::vector<std::string>{"A=b c"};
  RunResult given = RunProgram(o);
  EXPECT_EQ(given.output, "unset b c\n");
  ::unsetenv("WISPEN_PROCESS_TEST_INHERITED");
}

TEST(RunProgramTest, LargeInputIsWrittenWhileOutputIsRead) {
  // More than a pipe holds in both directions: a writer that blocked before
  // reading would deadlock here.
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  RunOptions o;
  o.argv = {"/bin/cat"};
  o.input = input;
  o.deadline = milliseconds(60000);
  RunResult r = RunProgram(o);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.output, input);
}

TEST(RunProgramTest, ProgramThatStopsReadingItsInput) {
  std::string input(1 << 20, 'y');
  RunOptions o = Shell("head -c 10");
  o.input = input;
  RunResult r = RunProgram(o);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.output, "yyyyyyyyyy");
}

TEST(RunProgramTest, DeadlineKillsTheProgram) {
  RunOptions o = Shell("echo partial; exec sleep 30");
  o.deadline = milliseconds(200);
  RunResult r = RunProgram(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ended);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.TermSignal(), SIGKILL);
  EXPECT_EQ(r.output, "partial\n");
}

bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProgramTest, OwnGroupEndsWhatTheProgramLeftBehind) {
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "own group" : "shared group");
    // The background sleep keeps standard output open after the shell ends.
    RunOptions o = Shell("sleep 30 & echo $!");
    o.own_group = own_group;
    o.grace = milliseconds(100);
    RunResult r = RunProgram(o);
    EXPECT_TRUE(r.Succeeded());
    EXPECT_FALSE(r.output_complete);
    std::string pid = r.output.substr(0, r.output.find('\n'));
    ASSERT_FALSE(pid.empty());
    // The kill is sent before the call returns; the orphan is reaped by
    // whoever adopted it, so only "not running" is checked.
    for (int i = 0; i < 200 && own_group && !Gone(pid); ++i) ::usleep(5000);
    EXPECT_EQ(Gone(pid), own_group);
    if (!own_group) ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST(RunProgramTest, StartFailuresAndLookup) {
  RunOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_EQ(RunProgram(missing).start_error, ENOENT);

  RunOptions empty;
  EXPECT_EQ(RunProgram(empty).start_error, EINVAL);

  RunOptions by_name;
  by_name.argv = {"sh", "-c", "echo found"};
  EXPECT_NE(RunProgram(by_name).start_error, 0);
  by_name.search_path = true;
  RunResult r = RunProgram(by_name);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.output, "found\n");
}

TEST(RunProgramTest, OutputBeyondTheCapIsDropped) {
  RunOptions o = Shell("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2");
  o.stderr_to = RunOptions::Stderr::kCapture;
  o.max_output = 1000;
  RunResult r = RunProgram(o);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_TRUE(r.output_complete);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_EQ(r.error_output.size(), 1000u);
}

TEST(RunProgramTest, StopEndsTheRunAndStartsAreReported) {
  int started = 0;
  RunOptions o = Shell("sleep 30 & echo begun; wait");
  o.own_group = true;
  o.on_start = [&] { ++started; };
  std::atomic<int> asked{0};
  // Asked until the program has printed; then the run must end at once.
  o.stop = [&] { return ++asked > 3; };
  RunResult r = RunProgram(o);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Succeeded());

  RunOptions quick = Shell("echo ok");
  quick.on_start = [&] { ++started; };
  quick.stop = [] { return false; };
  r = RunProgram(quick);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_EQ(started, 2);

  RunOptions missing;
  missing.argv = {"/nonexistent/program"};
  missing.on_start = [&] { ++started; };
  EXPECT_EQ(RunProgram(missing).start_error, ENOENT);
  EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace wispen::sys
