// Runs the built wispen executable the way a user does.
#include <elf.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/version.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

const std::string kBuiltWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

class BlackBoxTest : public testutil::TempHomeTest {
 protected:
  // Runs a shell command line with $WISPEN set to the executable; captures
  // its standard output, standard error and exit status.
  Outcome Shell(const std::string& line) {
    auto script = TempDir() / "run.sh";
    auto out = TempDir() / "stdout";
    auto err = TempDir() / "stderr";
    testutil::WriteFileOrDie(script, "WISPEN='" + kBuiltWispen + "'\n{ " + line + "\n} >'" +
                                         out.string() + "' 2>'" + err.string() + "' </dev/null\n");
    int status = std::system(("bash '" + script.string() + "'").c_str());
    Outcome r;
    r.out = testutil::ReadFileOrDie(out);
    r.err = testutil::ReadFileOrDie(err);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // Starts the executable with `args`, its standard output and error into
  // one pipe, and reads the pipe until `want` has arrived or 20 s have
  // passed; then stops the program. What it printed by then is answered:
  // a line that was written but not flushed is not on the pipe.
  std::string ReadWhileWaiting(const std::vector<std::string>& args, const std::string& want) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> argv{const_cast<char*>("wispen")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kBuiltWispen.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    return text;
  }
};

TEST_F(BlackBoxTest, Version) {
  Outcome r = Shell("\"$WISPEN\" version");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("wispen version {} ({}) built on {}\n", kBuildVersion, kBuildCommit,
                               kBuildTime));
  EXPECT_EQ(r.err, "");
  Outcome flag = Shell("\"$WISPEN\" --version");
  EXPECT_EQ(flag.out, fmt::format("wispen version {}\n", kBuildVersion));
}

// A start maps the C library and the loader alone: the C++ runtime and the
// maths functions it calls are in the program, and every other library is
// opened when a command first calls into it.
TEST_F(BlackBoxTest, StartsWithTheCLibraryAlone) {
  Outcome r = Shell("LD_TRACE_LOADED_OBJECTS=1 \"$WISPEN\"");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> libraries;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.empty() || name.starts_with("linux-vdso")) continue;
    libraries.push_back(name.substr(name.rfind('/') + 1));
  }
  std::sort(libraries.begin(), libraries.end());
  EXPECT_EQ(libraries, (std::vector<std::string>{"ld-linux-x86-64.so.2", "libc.so.6"})) << r.out;
}

// The relative relocations a start applies are packed (RELR): the plain
// table keeps only the few that name a symbol, and the program still runs.
TEST_F(BlackBoxTest, PacksItsRelativeRelocations) {
#ifndef WISPEN_PACKS_RELR
  GTEST_SKIP() << "this linker or C library cannot pack relative relocations";
#endif
  Outcome r = Shell("readelf -d \"$WISPEN\"");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(RELR)"), std::string::npos) << r.out;
  size_t plain = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (const size_t at = line.find("(RELASZ)"); at != std::string::npos) {
      plain = std::stoul(line.substr(at + 8)) / sizeof(Elf64_Rela);
    }
  }
  EXPECT_LT(plain, 1000u) << r.out;
  EXPECT_EQ(Shell("\"$WISPEN\" version").code, 0);
}

// The program's thread-local storage is set up at every start and in every
// thread it starts, so it stays small: a table a thread keeps is allocated
// on the thread's first use of it, not declared thread_local whole.
TEST_F(BlackBoxTest, KeepsLittleThreadLocalStorage) {
  std::ifstream in(kBuiltWispen, std::ios::binary);
  Elf64_Ehdr eh{};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&eh), sizeof eh));
  ASSERT_EQ(eh.e_phentsize, sizeof(Elf64_Phdr));
  uint64_t tls = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&ph), sizeof ph));
    if (ph.p_type == PT_TLS) tls = ph.p_memsz;
  }
  EXPECT_LT(tls, 4096u) << "bytes of thread-local storage";
}

// The link leaves the standard streams unbuilt (cmd/main.cc): a use of
// std::cout, std::cerr, std::clog or std::cin in the program would find them
// unconstructed.
TEST_F(BlackBoxTest, LinksNoStandardStreams) {
  Outcome r = Shell("nm -P \"$WISPEN\" | grep -E '^_ZSt(3cin|4cout|4cerr|4clog|4wcin|5wcout|5wcerr|5wclog) '");
  EXPECT_EQ(r.out, "") << "standard streams linked into wispen";
  Outcome nm = Shell("nm -P \"$WISPEN\" | grep -c '^main T '");
  EXPECT_EQ(nm.out, "1\n") << "nm read no symbols: " << nm.err;
}

TEST_F(BlackBoxTest, UnknownCommand) {
  Outcome r = Shell("\"$WISPEN\" nosuch");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"wispen\"\nRun 'wispen --help' for usage.\n");
  Outcome flag = Shell("\"$WISPEN\" version --nosuch");
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.err, "Error: unknown flag: --nosuch\n");
}

// A log, session or trace id that is not there is an error of its own
// status (2): a script tells it from a failure or from a scan's findings
// (1), and from an empty but real answer (0).
TEST_F(BlackBoxTest, WhatIsNotThereIsAnErrorOfItsOwn) {
  const std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-01-02T00:00:00Z","vendor":"wispen","product":"endpoint-agent","schema_version":"1","event":{"id":"e1","kind":"event","action":"prompt.submitted"},"severity":"info","harness":{"name":"claude_code"},"session":{"id":"s-real","working_directory":"/w"},"prompt":{"text":"fix the bug"}})"
      "\n");
  const std::string missing = (TempDir() / "nonexistent" / "runtime.jsonl").string();
  struct Case {
    const char* name;
    std::string args;
    int code;
    std::string err;  // the whole of standard error, when fixed
  } cases[] = {
      {"scan of a missing log", "scan --log-path " + missing, 2,
       "Error: runtime log " + missing + " does not exist\n"},
      {"token usage of a missing log", "token-usage --log-path " + missing, 2,
       "Error: runtime log " + missing + " does not exist\n"},
      {"traces of a missing log", "traces --log-path " + missing, 2,
       "Error: runtime log " + missing + " does not exist\n"},
      {"trace list of a missing log", "endpoint traces list --log-path " + missing, 2,
       "Error: runtime log " + missing + " does not exist\n"},
      {"token usage of an unknown session", "token-usage --session nope --log-path " + log, 2,
       "Error: no events of session \"nope\" in " + log + "\n"},
      {"an unknown trace", "endpoint traces show nope --log-path " + log, 2, ""},
      {"scan of a real log", "scan --log-path " + log, 0, ""},
      {"token usage of a real session", "token-usage --session s-real --log-path " + log, 0, ""},
      {"token usage of a session beside another filter",
       "token-usage --session nope --model m --log-path " + log, 0, ""},
      {"traces of a real log", "traces --log-path " + log, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome r = Shell("\"$WISPEN\" " + c.args);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
  Outcome show = Shell("\"$WISPEN\" endpoint traces show nope --log-path " + log);
  EXPECT_NE(show.err.find("Error: trace not found: nope\n"), std::string::npos) << show.err;
}

TEST_F(BlackBoxTest, CompletionScriptsParse) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    if (std::system((std::string("command -v ") + shell + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    Outcome r = Shell(std::string("\"$WISPEN\" completion ") + shell + " | " + shell + " -n");
    EXPECT_EQ(r.code, 0) << shell << ": " << r.err;
  }
  Outcome pwsh = Shell("\"$WISPEN\" completion powershell");
  EXPECT_EQ(pwsh.code, 0);
  EXPECT_NE(pwsh.out.find("Register-ArgumentCompleter -CommandName 'wispen'"), std::string::npos);
}

TEST_F(BlackBoxTest, BashCompletionAnswers) {
  Outcome r = Shell(
      "source <(\"$WISPEN\" completion bash); "
      "COMP_WORDS=(\"$WISPEN\" ver); COMP_CWORD=1; __wispen_complete; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"; "
      "COMP_WORDS=(\"$WISPEN\" completion ''); COMP_CWORD=2; __wispen_complete; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "version\nbash\nzsh\nfish\npowershell\n");
}

TEST_F(BlackBoxTest, SplashWhenPiped) {
  Outcome r = Shell("\"$WISPEN\" | cat");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("Start with:\n  wispen endpoint install\n"), std::string::npos);
  EXPECT_NE(r.out.find("Usage:\n  wispen [flags]\n  wispen [command]\n"), std::string::npos);
}

TEST_F(BlackBoxTest, Docs) {
  Outcome r = Shell("\"$WISPEN\" docs --output out/ref && ls out/ref");
  EXPECT_EQ(r.code, 0) << r.err;
  // One page per command; the full list grows with every command group, so
  // check pages of each level and that nothing but pages was written.
  for (const char* page : {"wispen.md\n", "wispen_docs.md\n", "wispen_endpoint.md\n",
                           "wispen_endpoint_claude_sync.md\n", "wispen_scan.md\n",
                           "wispen_version.md\n"}) {
    EXPECT_NE(r.out.find(page), std::string::npos) << page << " missing from\n" << r.out;
  }
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("wispen") && line.ends_with(".md")) << line;
  }
}

// A broken job environment file is reported and the sync goes on.
TEST_F(BlackBoxTest, SessionsSyncWithABrokenJobEnvFile) {
  auto env = TempDir() / "job.env.json";
  testutil::WriteFileOrDie(env, "{");
  ASSERT_EQ(::chmod(env.c_str(), 0600), 0);
  auto log = TempDir() / "runtime.jsonl";
  Outcome r = Shell("\"$WISPEN\" endpoint sessions sync --job-env '" + env.string() +
                    "' --log-path '" + log.string() + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string warning = "wispen: scheduled job environment not applied: read the scheduled "
                              "job environment " + env.string() + ": unexpected end of JSON input\n";
  auto at = r.err.find(warning);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "warned twice: " << r.err;
  EXPECT_TRUE(r.out.starts_with("Session sync")) << r.out;
  Outcome scheduled = Shell("\"$WISPEN\" endpoint sessions sync --scheduled --job-env '" +
                            env.string() + "' --log-path '" + log.string() + "'");
  EXPECT_EQ(scheduled.code, 0) << scheduled.err;
  at = scheduled.err.find(warning);
  EXPECT_NE(at, std::string::npos) << scheduled.err;
  EXPECT_EQ(scheduled.err.find(warning, at + 1), std::string::npos) << "warned twice";
}

// The commands that print a line a person must act on (or watch) and then
// wait, run with their output to a pipe: the line is on the pipe during the
// wait. (The dashboard launch and the ngrok tunnel have their own such
// tests beside their commands.)
TEST_F(BlackBoxTest, WaitingCommandsFlushTheirLineToAPipe) {
  account::cloudfake::FakeCloud cloud;
  SetEnv("WISPEN_SHARE_SECRET_SCAN", "0");
  SetEnv("WISPEN_API_KEY", std::nullopt);
  SetEnv("WISPEN_AUTH_URL", std::nullopt);
  SetEnv("WISPEN_TELEMETRY", "0");
  SetEnv("WISPEN_UPDATE_CHECK", "off");
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "SSH_CONNECTION", "SSH_TTY"}) {
    SetEnv(v, std::nullopt);
  }
  // Sign-in without a browser: the address to open, then the wait for the
  // callback.
  {
    const std::string text = ReadWhileWaiting(
        {"login", "--no-browser", "--auth-url", cloud.BaseURL()}, "Waiting for Wispen sign-in...\n");
    EXPECT_NE(text.find("Open this URL to sign in to Wispen:\n" + cloud.BaseURL()), std::string::npos)
        << text;
    EXPECT_NE(text.find("Waiting for Wispen sign-in...\n"), std::string::npos) << text;
  }
  // Share follow: the follow notice, then the shared address after the
  // first upload, then the wait for the session to grow.
  {
    std::filesystem::create_directories(Home() / ".wispen" / "auth");
    testutil::WriteFileOrDie(Home() / ".wispen" / "auth" / "session.json",
                             account::cloudfake::SessionJSON(cloud.BaseURL(), {"traces:write"}));
    const std::filesystem::path log = TempDir() / "runtime.jsonl";
    testutil::WriteFileOrDie(
        log,
        R"({"timestamp":"2025-01-02T00:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"qwen"},"session":{"id":"s-123456","working_directory":"/w"},"prompt":{"text":"fix the bug"}})"
        "\n");
    const std::string trace = "/v1/traces/qwen_code:s-123456";
    cloud.ScriptOnce(trace, {404, R"({"detail":"no such trace"})"});
    cloud.Script(trace, {200, R"({"id":"t1","url":"https://wispen.test/t/t1","visibility":"direct","event_count":1})"});
    cloud.Script(trace + "/events/batch", {200, R"({"upserted":1,"event_count":1})"});
    const std::string text = ReadWhileWaiting(
        {"share", "--session", "s-123456", "--log-path", log.string(), "--follow"},
        "https://wispen.test/t/t1\n");
    EXPECT_NE(text.find("https://wispen.test/t/t1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Following "), std::string::npos) << text;
    EXPECT_NE(text.find("Ctrl+C stops.\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace wispen::cmd
