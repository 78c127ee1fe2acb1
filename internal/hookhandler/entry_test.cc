// The built `wispen-hooks` run as a runtime runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/hookhandler/dispatch/dispatch.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

const std::string kHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

struct Ran {
  int status = -1;
  std::string out, err;
};

class EntryTest : public testutil::TempHomeTest {
 protected:
  // Runs the handler through the shell with `input` on standard input.
  Ran Hooks(const std::string& args, const std::string& input) {
    WriteFileOrDie(TempDir() / "in", input);
    const std::string line = "'" + kHooks + "' " + args + " <'" + (TempDir() / "in").string() +
                             "' >'" + (TempDir() / "out").string() + "' 2>'" +
                             (TempDir() / "err").string() + "'";
    Ran r;
    int st = std::system(line.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadFileOrDie(TempDir() / "out");
    r.err = ReadFileOrDie(TempDir() / "err");
    return r;
  }
};

// `version` answers without reading standard input: a runtime that keeps
// the pipe open does not hold it up.
TEST_F(EntryTest, VersionDoesNotReadTheInput) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const std::string out = (TempDir() / "v").string();
  fs::create_directories(TempDir());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(in[1]);
    ::execl(kHooks.c_str(), kHooks.c_str(), "version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 2000 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(in[1]);
  ASSERT_NE(done, 0) << "version waited for standard input";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFileOrDie(out), std::string(WISPEN_TEST_VERSION) + "\n");
}

TEST_F(EntryTest, NeutralRepliesAndSilentPlatforms) {
  Ran r = Hooks("--platform claude inventory-heartbeat", "not json");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
  for (const char* p : {"kimi", "cortex", "auggie", "junie", "kiro", "crush"}) {
    Ran silent = Hooks(std::string("--platform ") + p + " inventory-heartbeat", "{}");
    EXPECT_EQ(silent.status, 0) << p;
    EXPECT_EQ(silent.out, "") << p;
    // The flag after the command word works alike.
    silent = Hooks(std::string("inventory-heartbeat --platform=") + p, "{}");
    EXPECT_EQ(silent.out, "") << p;
  }
  struct Case {
    const char* args;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"--platform cursor prompt-submit", "{}", "{\"continue\":true}\n"},
      {"pre-tool --platform cursor", "{}", "{\"permission\":\"allow\"}\n"},
      {"--platform goose pre-tool", "{}", "{\"decision\":\"allow\"}\n"},
      {"--platform antigravity pre-tool", "{}", ""},
      {"--platform goose stop", "{}", "{\"decision\":\"allow\"}\n"},
      {"session-start", "{\"session_id\":\"s\"}", "{}\n"},
      // A Claude hook called by Cursor answers as Cursor's.
      {"pre-compact", "{\"cursor_version\":\"1.2\"}", "{\"continue\":true}\n"},
      {"pre-compact", "{\"hookEventName\":\"preToolUse\"}", "{}\n"},
      {"pre-compact", "{\"workspace_roots\":null}", "{\"continue\":true}\n"},
      // vibe-event says nothing about a payload it cannot read.
      {"vibe-event extra words", "[]", ""},
  };
  for (const Case& c : cases) {
    Ran n = Hooks(c.args, c.input);
    EXPECT_EQ(n.status, 0) << c.args;
    EXPECT_EQ(n.out, c.want) << c.args << " " << c.input;
  }
}

TEST_F(EntryTest, UnknownCommandsAndFlagsFail) {
  Ran r = Hooks("no-such-cmd", "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown command \"no-such-cmd\""), std::string::npos) << r.err;
  r = Hooks("inventory-heartbeat --no-such-flag", "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no-such-flag"), std::string::npos) << r.err;
}

TEST_F(EntryTest, HelpListsTheThirtyCommands) {
  Ran r = Hooks("--help", "");
  EXPECT_EQ(r.status, 0);
  const std::pair<const char*, const char*> commands[] = {
      {"session-start", "Initialize session and cleanup stale data"},
      {"session-end", "Cleanup session data when coding session exits"},
      {"prompt-submit", "Handle prompt submission for local endpoint telemetry"},
      {"pre-tool", "Observe pre-tool events for local endpoint telemetry"},
      {"post-tool", "Record file-edit telemetry"},
      {"stop", "Record agent response completion"},
      {"permission-request", "Observe permission requests for local endpoint telemetry"},
      {"subagent-start", "Record subagent start telemetry"},
      {"subagent-stop", "Record subagent stop telemetry"},
      {"pre-compact", "Record the start of context compaction"},
      {"post-compact", "Record the completion of context compaction"},
      {"agent-response", "Record the agent's reply for local endpoint telemetry"},
      {"agent-thought", "Record agent reasoning output for local endpoint telemetry"},
      {"codex-assistant-response", "Record the final assistant reply of a Codex turn"},
      {"codex-session-context", "Record local user context for a Codex session"},
      {"cursor-event", "Record Cursor-specific lifecycle telemetry"},
      {"cascade-response", "Record a Cascade response for local endpoint telemetry"},
      {"amp-event", "Record Amp plugin telemetry"},
      {"cline-event", "Record Cline hook telemetry"},
      {"kilo-event", "Record Kilo Code plugin telemetry"},
      {"opencode-event", "Record opencode plugin telemetry"},
      {"pi-event", "Record Pi hook telemetry"},
      {"omp-event", "Record Oh My Pi hook telemetry"},
      {"omo-event", "Record Senpi (oh-my-openagent) hook telemetry"},
      {"prime-event", "Record Prime Agent hook telemetry"},
      {"openclaw-event", "Record OpenClaw Gateway hook telemetry"},
      {"crush-event", "Record Crush hook telemetry"},
      {"vibe-event", "Record Mistral Vibe hook telemetry"},
      {"inventory-heartbeat",
       "No-op kept for hooks installed by older versions; inventory is a scheduled job now"},
      {"version", "Print the hooks binary version"},
  };
  for (const auto& [name, help] : commands) {
    const std::string row = std::string("  ") + name;
    size_t at = r.out.find("\n" + row + " ");
    ASSERT_NE(at, std::string::npos) << name;
    size_t end = r.out.find('\n', at + 1);
    std::string line = r.out.substr(at + 1, end - at - 1);
    EXPECT_EQ(line.substr(line.size() - std::string(help).size()), help) << line;
  }
  EXPECT_NE(r.out.find("Use --platform to specify the calling platform (default: claude)."),
            std::string::npos);
  EXPECT_EQ(r.out.find("--cli"), std::string::npos);
}

// In-process reading of payloads: the platform override and the per-runtime
// session id and working directory, with the runtimes' dispatch the program
// runs with.
class PayloadTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    Reset();
  }
  static void Reset() {
    hookhandler::Run() = RunState{};
    hookhandler::Run().runtimes = dispatch::Runtimes();
  }
};

TEST_F(PayloadTest, PlatformOverrideSessionAndCwd) {
  ASSERT_TRUE(ReadPayload(R"({"cursor_version":"1"} trailing)").has_value());
  EXPECT_EQ(hookhandler::Run().platform, "cursor");
  Reset();
  SetEnv("GROK_HOOK_EVENT", "pre");
  ASSERT_TRUE(ReadPayload(R"({"cursor_version":"1"})").has_value());
  EXPECT_EQ(hookhandler::Run().platform, "grok");
  SetEnv("GROK_HOOK_EVENT", std::nullopt);
  Reset();
  SetEnv("CORTEX_PROJECT_DIR", "/p");
  ASSERT_TRUE(ReadPayload(R"({"transcript_path":"/t/a.json"})").has_value());
  EXPECT_EQ(hookhandler::Run().platform, "cortex");
  EXPECT_FALSE(ReadPayload("").has_value());
  EXPECT_FALSE(ReadPayload("[1]").has_value());

  auto payload = json::Parse(R"({"taskId":"t1","session_id":"s1","cwd":"/c"})");
  EXPECT_EQ(ResolveSessionID(*payload, "cline"), "t1");
  EXPECT_EQ(ResolveSessionID(*payload, "claude"), "s1");
  auto copilot = json::Parse(R"({"transcriptPath":"/x/abc.jsonl","sessionId":"n"})");
  EXPECT_EQ(ResolveSessionID(*copilot, "copilot"), "abc");
  // Copilot CLI's session folders: <id>/events.jsonl.
  copilot = json::Parse(R"({"transcriptPath":"/h/session-state/s-9/events.jsonl","sessionId":"n"})");
  EXPECT_EQ(ResolveSessionID(*copilot, "copilot"), "s-9");
  auto empty = json::Parse("{}");
  SetEnv("CURSOR_PROJECT_DIR", "/proj");
  EXPECT_EQ(ResolveCwd(*empty, "cursor"), "/proj");
  EXPECT_EQ(ResolveCwd(*empty, "claude"), "");
  auto hermes = json::Parse(R"({"extra":{"session_key":"hk","working_directory":"/h"}})");
  EXPECT_EQ(ResolveSessionID(*hermes, "hermes"), "hk");
  EXPECT_EQ(ResolveCwd(*hermes, "hermes"), "/h");
}

// The endpoint flags become the variables child processes read; blanks set
// nothing and an endpoint mode already set is kept.
TEST_F(PayloadTest, EndpointFlagsSetTheEnvironment) {
  for (const char* v : {"WISPEN_ENDPOINT_LOG", "WISPEN_ENDPOINT_CONFIG", "WISPEN_ENDPOINT_CLI",
                        "WISPEN_ENDPOINT_MODE"}) {
    SetEnv(v, std::nullopt);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"--log", "  ", "version"}, "v"), 0);
  EXPECT_EQ(std::getenv("WISPEN_ENDPOINT_LOG"), nullptr);
  EXPECT_EQ(std::getenv("WISPEN_ENDPOINT_MODE"), nullptr);
  EXPECT_EQ(Main({"version", "--log", " /l/rt.jsonl ", "--cli=/c"}, "v"), 0);
  EXPECT_STREQ(std::getenv("WISPEN_ENDPOINT_LOG"), "/l/rt.jsonl");
  EXPECT_STREQ(std::getenv("WISPEN_ENDPOINT_CLI"), "/c");
  EXPECT_STREQ(std::getenv("WISPEN_ENDPOINT_MODE"), "1");
  SetEnv("WISPEN_ENDPOINT_MODE", "user");
  EXPECT_EQ(Main({"--config", "/e/config.json", "version"}, "v"), 0);
  EXPECT_STREQ(std::getenv("WISPEN_ENDPOINT_CONFIG"), "/e/config.json");
  EXPECT_STREQ(std::getenv("WISPEN_ENDPOINT_MODE"), "user");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "v\nv\nv\n");
  EXPECT_EQ(hookhandler::Run().command, "version");
}

// A Claude transcript outside Claude's own store is noted for the collector.
TEST_F(PayloadTest, OutsideTranscriptsAreRegistered) {
  const std::string outside = (TempDir() / "elsewhere" / "t.jsonl").string();
  const std::string inside = (Home() / ".claude" / "projects" / "p" / "u.jsonl").string();
  ASSERT_TRUE(ReadPayload(R"({"transcript_path":")" + outside + R"(","agent_transcript_path":")" +
                          inside + "\"}")
                  .has_value());
  const std::string registry = ReadFileOrDie(UserBaseDir() / "active-sessions.json");
  EXPECT_NE(registry.find(outside), std::string::npos);
  EXPECT_EQ(registry.find(inside), std::string::npos);
}

// A call that names its command builds only that command: what it prints is
// what the whole tree prints for it, and flag values are never taken for the
// command's name.
TEST_F(PayloadTest, NamedCommandRunsAsInTheWholeTree) {
  for (const char* v : {"WISPEN_ENDPOINT_LOG", "WISPEN_ENDPOINT_CONFIG", "WISPEN_ENDPOINT_CLI",
                        "WISPEN_ENDPOINT_MODE"}) {
    SetEnv(v, std::nullopt);
  }
  struct Case {
    std::vector<std::string> named, whole;
  };
  const std::vector<Case> cases = {
      {{"pre-tool", "--help"}, {"help", "pre-tool"}},
      {{"--platform", "cursor", "post-tool", "-h"}, {"--platform", "cursor", "help", "post-tool"}},
      {{"--log", "version", "version"}, {"version"}},
      {{"--platform=codex", "version"}, {"version"}},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Main(c.named, "v"), 0);
    const std::string named = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Main(c.whole, "v"), 0);
    const std::string whole = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(named.empty()) << c.named[0];
    EXPECT_EQ(named, whole) << c.named[0];
  }
  // The root's own help still lists every command.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"--help"}, "v"), 0);
  const std::string help = testing::internal::GetCapturedStdout();
  for (const char* name : {"session-start", "pre-tool", "post-tool", "version"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

// A plain hook call (root flags and a hook command) runs without the command
// tree: it leaves the run, the environment and the output as the tree's run
// of the same line does. Any other line is left to the tree.
TEST_F(PayloadTest, PlainCallsRunAsTheTreeRunsThem) {
  const char* kVars[] = {"WISPEN_ENDPOINT_LOG", "WISPEN_ENDPOINT_CONFIG", "WISPEN_ENDPOINT_CLI",
                         "WISPEN_ENDPOINT_MODE"};
  WriteFileOrDie(TempDir() / "in", "not json");
  const int saved_in = ::dup(0);
  struct Outcome {
    int code = -1;
    std::string out, command, platform, requested;
    std::vector<std::string> vars;
    bool operator==(const Outcome&) const = default;
  };
  auto run = [&](const std::vector<std::string>& args, bool tree) {
    for (const char* v : kVars) SetEnv(v, std::nullopt);
    Reset();
    detail::SetPlainCallsTakeTheTreeForTesting(tree);
    const int in = ::open((TempDir() / "in").c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::close(in);
    Outcome o;
    testing::internal::CaptureStdout();
    o.code = Main(args, "v", dispatch::Runtimes());
    o.out = testing::internal::GetCapturedStdout();
    detail::SetPlainCallsTakeTheTreeForTesting(false);
    o.command = hookhandler::Run().command;
    o.platform = hookhandler::Run().platform;
    o.requested = hookhandler::Run().requested_platform;
    for (const char* v : kVars) o.vars.push_back(std::getenv(v) ? std::getenv(v) : "<unset>");
    return o;
  };
  // Platform words of the catalogue: two of runtimes that answer, and one of
  // a runtime that answers nothing.
  namespace catalog = runtimes::catalog;
  std::vector<std::string> answering;
  std::string silent;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    const std::string word(catalog::Platform(r));
    if (word.empty()) continue;
    if (!catalog::SilentReply(r)) {
      if (answering.size() < 2) answering.push_back(word);
    } else if (silent.empty()) {
      silent = word;
    }
  }
  ASSERT_EQ(answering.size(), 2u);
  ASSERT_FALSE(silent.empty());
  const std::string& a = answering[0];
  const std::string& b = answering[1];
  const std::vector<std::vector<std::string>> plain = {
      {"--platform", a, "inventory-heartbeat"},
      {"--platform=" + b, "--log", " /l/rt.jsonl ", "inventory-heartbeat", "extra", "words"},
      {"inventory-heartbeat", "--platform", a, "--config=/e/c.json", "--cli", "/c"},
      // The last value given wins; a silent platform answers nothing.
      {"--platform", a, "--platform", silent, "inventory-heartbeat"},
      {"--platform=", "inventory-heartbeat"},
      // A flag's value is never taken for the command's name.
      {"--log", "--platform", "inventory-heartbeat"},
      {"--log", "pre-tool", "inventory-heartbeat"},
  };
  for (const auto& args : plain) {
    ASSERT_TRUE(detail::ReadPlainHookCall(args).has_value()) << args[0];
    const Outcome fast = run(args, false);
    const Outcome tree = run(args, true);
    EXPECT_EQ(fast.code, 0) << args[0];
    EXPECT_EQ(fast.command, "inventory-heartbeat") << args[0];
    EXPECT_EQ(fast.out.empty(), fast.platform == silent) << args[0] << " " << fast.platform;
    EXPECT_TRUE(fast == tree) << args[0] << " " << args[1] << ": " << fast.out << " / " << tree.out
                              << ", " << fast.platform << " / " << tree.platform << ", "
                              << fast.vars[0] << " / " << tree.vars[0];
  }
  ::dup2(saved_in, 0);
  ::close(saved_in);

  // A command that fails is reported as the tree reports it: the error, the
  // command's usage, then the message again from the entry.
  std::string event_command;
  for (const catalog::Descriptor& d : catalog::kDescriptors) {
    if (event_command.empty()) event_command = std::string(d.event_command);
  }
  ASSERT_FALSE(event_command.empty());
  RuntimeDispatch failing;
  failing.run_event_command = [](std::string_view) -> std::optional<Status> {
    return errors::New("cannot record\nthis");
  };
  std::string reported[2];
  for (bool tree : {false, true}) {
    Reset();
    detail::SetPlainCallsTakeTheTreeForTesting(tree);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Main({"--platform", a, event_command}, "v", failing), 1) << tree;
    reported[tree] = testing::internal::GetCapturedStderr();
    detail::SetPlainCallsTakeTheTreeForTesting(false);
  }
  EXPECT_NE(reported[0].find("Error: cannot record"), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find("Usage:"), std::string::npos) << reported[0];
  EXPECT_EQ(reported[0], reported[1]);

  const auto call =
      detail::ReadPlainHookCall({"--log", "/l", "--platform", b, "post-tool", "--config=/e"});
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "post-tool");
  EXPECT_EQ(call->flags.log, "/l");
  EXPECT_EQ(call->flags.platform, b);
  EXPECT_EQ(call->flags.config, "/e");
  EXPECT_EQ(call->flags.cli, "");
  EXPECT_EQ(detail::ReadPlainHookCall({"pre-tool"})->flags.platform, detail::RootFlags{}.platform);
  // Help, short, unknown or valueless flags, "--", no or another command.
  const std::vector<std::vector<std::string>> tree_lines = {
      {"--help"},           {"pre-tool", "-h"},  {"pre-tool", "--help"},
      {"--bogus", "stop"},  {"stop", "--"},      {"--", "stop"},
      {"version"},          {"--log"},           {"stop", "--log"},
      {"help", "pre-tool"}, {"no-such-command"}, {},
      {"-", "stop"},        {"--platform", a},   {"__complete", "pre"},
  };
  for (const auto& args : tree_lines) {
    EXPECT_FALSE(detail::ReadPlainHookCall(args).has_value())
        << (args.empty() ? "(none)" : args[0]);
  }
}

// Standard input is read whole, whatever its size and however it arrives: a
// file, a pipe written at once before the read, or a pipe whose writer is
// still writing when the read starts (what is there first is a part only).
TEST_F(PayloadTest, StandardInputIsReadWholeFromFilesAndPipes) {
  const auto payload = [](size_t bytes) {
    const std::string head = R"({"session_id":"s1","pad":")";
    const std::string tail = R"("})";
    const size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
    return head + std::string(pad, 'x') + tail;
  };
  enum class Source { kFile, kPipeWritten, kPipeStillWriting };
  // Reads `text` through standard input from `source`; the pad's length.
  const auto read_through = [&](const std::string& text, Source source) -> int64_t {
    const int saved = ::dup(0);
    EXPECT_GE(saved, 0);
    std::thread writer;
    int fds[2] = {-1, -1};
    if (source == Source::kFile) {
      WriteFileOrDie(TempDir() / "stdin", text);
      fds[0] = ::open((TempDir() / "stdin").c_str(), O_RDONLY);
    } else {
      EXPECT_EQ(::pipe(fds), 0);
      // Room for the payload, so that a writer done before the read never
      // blocks on it; a pipe that cannot hold it gets it from a thread.
      const bool holds = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) >= static_cast<int>(text.size());
      const auto write_all = [](int fd, std::string_view part) {
        while (!part.empty()) {
          const ssize_t n = ::write(fd, part.data(), part.size());
          if (n <= 0) return;
          part.remove_prefix(static_cast<size_t>(n));
        }
      };
      if (source == Source::kPipeWritten && holds) {
        write_all(fds[1], text);
        ::close(fds[1]);
      } else {
        // A part is there before the read; the rest comes from a thread.
        const size_t first = source == Source::kPipeWritten ? 0 : text.size() / 3;
        write_all(fds[1], std::string_view(text).substr(0, first));
        writer = std::thread([fd = fds[1], rest = text.substr(first), write_all] {
          write_all(fd, rest);
          ::close(fd);
        });
      }
    }
    EXPECT_GE(fds[0], 0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    Reset();
    auto value = ReadStdinJSON();
    if (writer.joinable()) writer.join();
    ::dup2(saved, 0);
    ::close(saved);
    if (!value) return -1;
    const json::Value* pad = value->Find("pad");
    return pad != nullptr && pad->is_string() ? static_cast<int64_t>(pad->text().size()) : -2;
  };
  const size_t sizes[] = {28, 145, 1023, 1024, 1025, 4095, 4096, 4097, 8193, 300 * 1024};
  for (const Source source : {Source::kFile, Source::kPipeWritten, Source::kPipeStillWriting}) {
    for (const size_t size : sizes) {
      const std::string text = payload(size);
      EXPECT_EQ(read_through(text, source), static_cast<int64_t>(text.size() - 28))
          << "source " << static_cast<int>(source) << ", " << size << " bytes";
    }
  }
  // Nothing on standard input is no payload.
  EXPECT_EQ(read_through("", Source::kFile), -1);
  EXPECT_EQ(read_through("", Source::kPipeWritten), -1);
}

}  // namespace
}  // namespace wispen::hookhandler
