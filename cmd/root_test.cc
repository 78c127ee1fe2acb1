#include "cmd/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cmd/version.h"
#include "lib/cli/cli_detail.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

// Counts what the pre-run and exit paths call.
struct Hooks {
  int inits = 0;
  int closes = 0;
  int identifies = 0;
  int inspects = 0;
  std::vector<int> exits;
  AnalyticsInitOptions last;
  std::string env_at_init;
  bool enabled = true;
  SignInStatus signin;
  testutil::Override<std::function<void(const AnalyticsInitOptions&)>> init{
      analyticsInit, [this](const AnalyticsInitOptions& o) {
        ++inits;
        last = o;
        env_at_init = sys::GetenvOr("WISPEN_T_JOB");
      }};
  testutil::Override<std::function<void()>> close{analyticsClose, [this] { ++closes; }};
  testutil::Override<std::function<bool()>> on{analyticsEnabled, [this] { return enabled; }};
  testutil::Override<std::function<void(const std::string&, const std::string&)>> identify{
      analyticsIdentifyIfAnonymous,
      [this](const std::string&, const std::string&) { ++identifies; }};
  testutil::Override<std::function<SignInStatus(std::chrono::system_clock::time_point)>> inspect{
      inspectSignIn, [this](std::chrono::system_clock::time_point) {
        ++inspects;
        return signin;
      }};
  testutil::Override<std::function<void(int)>> exit{exitProcess,
                                                    [this](int code) { exits.push_back(code); }};
  testutil::Override<std::function<bool()>> superuser{isSuperuser, [] { return false; }};
};

class RootTest : public testutil::TempHomeTest {
 protected:
  // A root with a few stand-in commands of other groups hung under it.
  std::unique_ptr<cli::Command> Tree() {
    auto root = NewRootCommand();
    root->SetOut(&out_);
    root->SetErr(&err_);
    auto leaf = [](const char* use) {
      auto c = std::make_unique<cli::Command>(use, "test command");
      c->run = [](cli::Command&, const std::vector<std::string>&) -> Status { return {}; };
      return c;
    };
    // The real git hook entry point keeps its place; its action is stubbed.
    cli::Command* hook = root->FindChild("git")->FindChild("hook");
    hook->FindChild("post-commit")->run = leaf("post-commit")->run;
    // The real sign-in commands keep their place in the tree; their actions
    // are stubbed so that no sign-in starts.
    for (const char* name : {"login", "logout"}) {
      if (cli::Command* c = root->FindChild(name)) {
        c->run = leaf(name)->run;
      } else {
        root->AddCommand(leaf(name));
      }
    }
    auto& endpoint = *root->FindChild("endpoint");
    auto& sync = endpoint.AddCommand(leaf("sync"));
    sync.Flags().Bool("system", 0, false, "system mode");
    sync.Flags().Bool("scheduled", 0, false, "scheduled").hidden = true;
    addJobEnvFlag(sync);
    auto& mcp = root->AddCommand(std::make_unique<cli::Command>("mcp", "group"));
    mcp.AddCommand(leaf("serve")).Flags().String("transport", 0, "", "transport");
    auto& hidden = root->AddCommand(leaf("internal"));
    hidden.hidden = true;
    hidden.AddCommand(leaf("child"));
    auto wrapped = leaf("wrapped");
    wrapped->run = [](cli::Command& c, const std::vector<std::string>&) -> Status {
      c.silence_errors = true;
      c.silence_usage = true;
      return errors::Wrap(errors::ExitStatus(3), "run the wrapped program");
    };
    root->AddCommand(std::move(wrapped));
    return root;
  }

  // The command the words name, after its flags were parsed by a run.
  cli::Command* Find(cli::Command& root, std::vector<std::string> words) {
    std::vector<std::string> rest;
    auto found = root.Find(words, &rest);
    EXPECT_TRUE(found);
    return found ? *found : nullptr;
  }

  cli::StringWriter out_, err_;
};

TEST_F(RootTest, VersionOutputs) {
  Hooks hooks;
  auto root = Tree();
  executeRoot(*root, {"version"});
  EXPECT_EQ(out_.str(), fmt::format("wispen version {} ({}) built on {}\n", kBuildVersion,
                                    kBuildCommit, kBuildTime));
  EXPECT_EQ(hooks.inits, 1);
  out_.clear();
  auto again = Tree();
  executeRoot(*again, {"--version"});
  EXPECT_EQ(out_.str(), fmt::format("wispen version {}\n", kBuildVersion));
  EXPECT_EQ(hooks.inits, 1);  // the version flag starts no analytics
  EXPECT_TRUE(hooks.exits.empty());
  EXPECT_EQ(hooks.closes, 2);
}

// A start builds the top-level command it runs and no other: the groups
// stand as their stubs (no subcommands) until a command line or a walk of
// the tree reaches them. Building the endpoint group for its examples alone
// made every `wispen version` cost seven times what it runs.
TEST_F(RootTest, VersionBuildsNoOtherTopLevelCommand) {
  Hooks hooks;
  auto root = NewRootCommand();
  root->SetOut(&out_);
  root->SetErr(&err_);
  executeRoot(*root, {"version"});
  EXPECT_EQ(out_.str(), fmt::format("wispen version {} ({}) built on {}\n", kBuildVersion,
                                    kBuildCommit, kBuildTime));
  std::vector<std::string> built;
  for (const auto& child : cli::detail::ListedChildren(*root)) {
    const std::string name = child->Name();
    if (name != "version" && name != "completion" && child->HasSubCommands()) built.push_back(name);
  }
  EXPECT_EQ(built, std::vector<std::string>{});
  // Reached later, a group carries its examples as one built at start would.
  cli::Command* endpoint = root->FindChild("endpoint");
  ASSERT_NE(endpoint, nullptr);
  ASSERT_NE(endpoint->FindChild("install"), nullptr);
  EXPECT_NE(endpoint->FindChild("install")->example.find("wispen endpoint install"),
            std::string::npos);
}

TEST_F(RootTest, HelpTextsOfTheRoot) {
  Hooks hooks;
  auto root = Tree();
  executeRoot(*root, {"--help"});
  const std::string head =
      "Wispen Endpoint Agent discovers local AI agent runtimes, configures\n"
      "local telemetry, and writes Wazuh-compatible JSON logs without requiring "
      "a\nWispen-hosted backend.\n\nUsage:\n  wispen [flags]\n  wispen "
      "[command]\n\nExamples:\n";
  EXPECT_EQ(out_.str().substr(0, head.size()), head);
  // The examples, then the commands.
  const size_t commands = out_.str().find("\n\nAvailable Commands:\n");
  ASSERT_NE(commands, std::string::npos);
  EXPECT_GT(commands, head.size() + 2);
  EXPECT_NE(out_.str().find("\n  completion  Generate", commands), std::string::npos);
  EXPECT_NE(out_.str().find("  -v, --version   Print the version number\n"), std::string::npos);
  EXPECT_EQ(hooks.inits, 0);
}

// Most top-level commands are built when a command line reaches them: each
// built one agrees with what the root's help listed of it (the framework
// aborts otherwise), and the root's usage and completion read the same
// before and after the whole tree is built.
TEST_F(RootTest, TopLevelCommandsBuiltOnFirstUseMatchTheirListing) {
  auto root = NewRootCommand();
  root->InitDefaults();
  const std::string usage = root->UsageString();
  cli::StringWriter before;
  root->SetOut(&before);
  ASSERT_TRUE(root->Execute({"__complete", ""}));
  for (const auto& child : root->Commands()) {
    SCOPED_TRACE(child->Name());
    // Built with the defaults the rest of the tree has.
    if (!child->disable_flag_parsing) {
      EXPECT_NE(child->LookupFlag("help"), nullptr);
    }
    EXPECT_EQ(child->Parent(), root.get());
  }
  EXPECT_EQ(root->UsageString(), usage);
  cli::StringWriter after;
  root->SetOut(&after);
  ASSERT_TRUE(root->Execute({"__complete", ""}));
  EXPECT_EQ(after.str(), before.str());
  // A nested command of a group built on first use is found by its path.
  cli::Command* install = root->FindChild("endpoint")->FindChild("install");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->CommandPath(), "wispen endpoint install");
}

TEST_F(RootTest, ExitStatuses) {
  {
    Hooks hooks;
    auto root = Tree();
    executeRoot(*root, {"wrapped"});
    EXPECT_EQ(hooks.exits, std::vector<int>{3});
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(hooks.closes, 0);  // closing is exitProcess's job
  }
  {
    Hooks hooks;
    err_.clear();
    out_.clear();
    auto root = Tree();
    executeRoot(*root, {"version", "--nosuch"});
    EXPECT_EQ(hooks.exits, std::vector<int>{1});
    EXPECT_EQ(err_.str(), "Error: unknown flag: --nosuch\n");
    // The version command does not print its usage after errors.
    EXPECT_EQ(out_.str(), "");
  }
  {
    Hooks hooks;
    err_.clear();
    out_.clear();
    auto root = Tree();
    executeRoot(*root, {"--nosuch"});
    EXPECT_EQ(hooks.exits, std::vector<int>{1});
    EXPECT_EQ(err_.str(), "Error: unknown flag: --nosuch\n");
    EXPECT_EQ(out_.str().substr(0, 7), "Usage:\n");
  }
  {
    Hooks hooks;
    err_.clear();
    auto root = Tree();
    executeRoot(*root, {"nosuch"});
    EXPECT_EQ(hooks.exits, std::vector<int>{1});
    EXPECT_EQ(err_.str(),
              "Error: unknown command \"nosuch\" for \"wispen\"\nRun 'wispen --help' for usage.\n");
  }
}

// The terminal browser takes no arguments: a trace subcommand typed after it
// is an error that names the command that runs it, and any other word is an
// unknown command; neither opens the browser nor prints the list.
TEST_F(RootTest, TracesBrowserRefusesArgumentsAndNamesTheCommand) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"traces", "show", "abc"},
       "Error: \"wispen traces\" takes no arguments; to run \"show\", use \"wispen endpoint "
       "traces show\"\n"},
      {{"traces", "search", "curl"},
       "Error: \"wispen traces\" takes no arguments; to run \"search\", use \"wispen endpoint "
       "traces search\"\n"},
      {{"traces", "nosuch"},
       "Error: unknown command \"nosuch\" for \"wispen traces\"; it takes no arguments (the "
       "trace commands are under \"wispen endpoint traces\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    Hooks hooks;
    err_.clear();
    out_.clear();
    auto root = Tree();
    executeRoot(*root, c.words);
    EXPECT_EQ(hooks.exits, std::vector<int>{1});
    EXPECT_EQ(err_.str(), c.error);
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(RootTest, TelemetryAppliesAndSignInSkips) {
  struct Case {
    std::vector<std::string> args;
    int inits;
    int identifies;
  };
  const Case cases[] = {
      {{"completion", "bash"}, 0, 0},
      {{"__complete", ""}, 0, 0},
      {{"__completeNoDesc", "v"}, 0, 0},
      {{"git", "hook", "post-commit"}, 0, 0},
      {{"git"}, 0, 0},  // a group prints help and starts nothing
      {{"login"}, 1, 0},
      {{"logout"}, 1, 0},
      {{"endpoint", "sync"}, 1, 1},
      {{"version"}, 1, 1},
      {{"help"}, 1, 1},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    hooks.signin = {true, false, {"u1", "a@example.com", "A"}};
    auto root = Tree();
    executeRoot(*root, c.args);
    EXPECT_EQ(hooks.inits, c.inits) << c.args[0];
    EXPECT_EQ(hooks.identifies, c.identifies) << c.args[0];
    EXPECT_TRUE(hooks.exits.empty()) << c.args[0];
  }
}

TEST_F(RootTest, JobEnvIsAppliedFirstEvenWithoutAnalytics) {
  Hooks hooks;
  auto file = TempDir() / "job.json";
  testutil::WriteFileOrDie(file, R"({"env":{"WISPEN_T_JOB":"set"}})");
  SetEnv("WISPEN_T_JOB", std::nullopt);
  auto root = Tree();
  executeRoot(*root, {"endpoint", "sync", "--job-env", file.string(), "--system"});
  EXPECT_EQ(hooks.env_at_init, "set");
  EXPECT_EQ(hooks.last.install_mode, "system");
  EXPECT_EQ(hooks.last.version, kBuildVersion);
  EXPECT_EQ(hooks.last.notice, &err_);
  EXPECT_TRUE(hooks.last.show_notice);
  ASSERT_TRUE(hooks.last.lookup_env);
  EXPECT_EQ(hooks.last.lookup_env("WISPEN_T_JOB"), "set");
}

TEST_F(RootTest, InstallMode) {
  Hooks hooks;
  auto root = Tree();
  cli::Command* sync = Find(*root, {"endpoint", "sync"});
  EXPECT_EQ(telemetryInstallMode(*sync), "user");
  ASSERT_TRUE(sync->LookupFlag("system")->Set("true"));
  EXPECT_EQ(telemetryInstallMode(*sync), "system");
  testutil::Override su{isSuperuser, std::function<bool()>([] { return true; })};
  EXPECT_EQ(telemetryInstallMode(*root), "system");
}

TEST_F(RootTest, NoticeAllowed) {
  auto root = Tree();
  bool stderr_tty = false;
  testutil::Override tty{stderrIsTerminal, std::function<bool()>([&] { return stderr_tty; })};
  cli::Command* sync = Find(*root, {"endpoint", "sync"});
  cli::Command* serve = Find(*root, {"mcp", "serve"});
  EXPECT_TRUE(telemetryNoticeAllowed(*sync));
  EXPECT_FALSE(telemetryNoticeAllowed(*Find(*root, {"internal", "child"})));

  ASSERT_TRUE(sync->LookupFlag("scheduled")->Set("true"));
  EXPECT_FALSE(telemetryNoticeAllowed(*sync));
  ASSERT_TRUE(sync->LookupFlag("scheduled")->Set("false"));

  SetEnv("WISPEN_INTERNAL_CHILD", "1");
  EXPECT_FALSE(telemetryNoticeAllowed(*sync));
  SetEnv("WISPEN_INTERNAL_CHILD", "");
  EXPECT_TRUE(telemetryNoticeAllowed(*sync));

  SetEnv("SUDO_USER", "alice");
  EXPECT_FALSE(telemetryNoticeAllowed(*sync));
  stderr_tty = true;
  EXPECT_TRUE(telemetryNoticeAllowed(*sync));
  SetEnv("SUDO_USER", std::nullopt);

  for (auto [transport, want] :
       {std::pair<const char*, bool>{"", false}, {"stdio", false}, {"http", true}}) {
    ASSERT_TRUE(serve->LookupFlag("transport")->Set(transport));
    EXPECT_EQ(telemetryNoticeAllowed(*serve), want) << transport;
  }
}

TEST_F(RootTest, IdentifyStoredSignIn) {
  struct Case {
    bool enabled;
    SignInStatus status;
    int inspects;
    int identifies;
  };
  const Case cases[] = {
      {false, {true, false, {"u", "a@example.com", ""}}, 0, 0},
      {true, {true, false, {"u", "a@example.com", ""}}, 1, 1},
      {true, {true, true, {"u", "a@example.com", ""}}, 1, 0},
      {true, {true, false, {"u", "", ""}}, 1, 0},
      {true, {false, false, {}}, 1, 0},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    hooks.enabled = c.enabled;
    hooks.signin = c.status;
    identifyStoredSignIn();
    EXPECT_EQ(hooks.inspects, c.inspects);
    EXPECT_EQ(hooks.identifies, c.identifies);
  }
}

// Records what is written while answering for a real terminal descriptor.
class TtyWriter : public cli::Writer {
 public:
  explicit TtyWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override { text_.append(text); }
  int Fd() const override { return fd_; }
  std::string text_;

 private:
  int fd_;
};

class PtyTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
    RootTest::TearDown();
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyTest, SplashColourAndUpdateNotice) {
  Hooks hooks;
  int notices = 0;
  bool notice_color = false;
  testutil::Override notice{showCachedUpdateNotice,
                            std::function<void(cli::Writer&, bool)>([&](cli::Writer&, bool c) {
                              ++notices;
                              notice_color = c;
                            })};
  {
    TtyWriter tty(slave_);
    auto root = Tree();
    root->SetOut(&tty);
    root->SetIn(slave_);
    executeRoot(*root, {});
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(notice_color);
    EXPECT_EQ(tty.text_.rfind("\x1b[38;5;141m", 0), 0u);
    EXPECT_NE(tty.text_.find("\x1b[0mSelf-improving memory for coding agents.\n\nStart with:\n"
                             "  wispen endpoint install\n  wispen traces\n"
                             "  wispen endpoint status\n  wispen endpoint wazuh print-config\n"
                             "\nUsage:\n  wispen [flags]\n"),
              std::string::npos);
    EXPECT_EQ(hooks.inits, 1);
  }
  for (auto [name, value] :
       {std::pair<const char*, const char*>{"NO_COLOR", "1"}, {"TERM", "dumb"}}) {
    TtyWriter tty(slave_);
    SetEnv(name, value);
    auto root = Tree();
    root->SetOut(&tty);
    root->SetIn(slave_);
    executeRoot(*root, {});
    EXPECT_EQ(tty.text_.find('\x1b'), std::string::npos) << name;
    EXPECT_FALSE(notice_color);
    SetEnv(name, std::nullopt);
  }
  // Input that is not a terminal: no notice; output that is not one: no colour.
  notices = 0;
  TtyWriter tty(slave_);
  auto root = Tree();
  root->SetOut(&tty);
  root->SetIn(-1);
  executeRoot(*root, {});
  EXPECT_EQ(notices, 0);
  out_.clear();
  auto piped = Tree();
  piped->SetIn(slave_);
  executeRoot(*piped, {});
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos);
  EXPECT_NE(out_.str().find("██╗"), std::string::npos);
}

TEST_F(PtyTest, TerminalHelpers) {
  EXPECT_TRUE(isTerminal(slave_));
  EXPECT_FALSE(isTerminal(-1));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_FALSE(isTerminal(pipefd[0]));
  EXPECT_FALSE(shouldUseColor(cli::FdWriter(pipefd[1])));
  EXPECT_TRUE(shouldUseColor(cli::FdWriter(slave_)));
  EXPECT_FALSE(shouldUseColor(cli::StringWriter()));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST_F(RootTest, CompletionAndDocs) {
  Hooks hooks;
  auto root = Tree();
  executeRoot(*root, {"completion", "bash"});
  EXPECT_NE(out_.str().find("complete -o default -F __wispen_complete wispen"), std::string::npos);
  auto bad = Tree();
  executeRoot(*bad, {"completion", "tcsh"});
  EXPECT_EQ(hooks.exits, std::vector<int>{1});
  EXPECT_EQ(err_.str(), "Error: unsupported shell \"tcsh\"\n");

  err_.clear();
  auto nodir = Tree();
  executeRoot(*nodir, {"docs"});
  EXPECT_EQ(err_.str(), "Error: --output is required\n");

  auto dir = TempDir() / "ref" / "cli";
  auto docs = Tree();
  executeRoot(*docs, {"docs", "--output", dir.string()});
  EXPECT_EQ(hooks.exits.size(), 2u);
  for (const char* f : {"wispen.md", "wispen_version.md", "wispen_completion.md", "wispen_docs.md",
                        "wispen_endpoint_sync.md", "wispen_git_link.md"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
  }
  // The git hook entry points are hidden.
  EXPECT_FALSE(std::filesystem::exists(dir / "wispen_git_hook_post-commit.md"));
  EXPECT_FALSE(std::filesystem::exists(dir / "wispen_internal.md"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "wispen_version.md"),
            "## wispen version\n\nDisplay the version of the Wispen CLI\n\n### Synopsis\n\n"
            "Display the version number, git commit, and build date of the Wispen CLI.\n\n"
            "```\nwispen version [flags]\n```\n\n"
            // A group without an example of its own shows its subcommands' first calls.
            "### Examples\n\n```\n  wispen version check\n```\n\n### Options\n\n```\n"
            "      --check   Check whether a newer Wispen CLI release is available\n"
            "  -h, --help    help for version\n```\n\n### SEE ALSO\n\n"
            "* [wispen](wispen.md)\t - Wispen Endpoint Agent - local AI runtime telemetry\n"
            "* [wispen version check](wispen_version_check.md)\t - Check whether a newer Wispen "
            "CLI release is available\n\n");
}

// A writer the timer thread may use while the test reads it.
class LockedWriter : public cli::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(text);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(RootTest, StackTimer) {
  static LockedWriter* unused = new LockedWriter;  // outlives any timer thread
  for (const char* v : {"0", "0s", "-5s", "soon", "", "10"}) {
    SetEnv("WISPEN_DEBUG_STACKS_AFTER", v);
    EXPECT_FALSE(startDebugStackTimer(*unused)) << v;
  }
  SetEnv("WISPEN_DEBUG_STACKS_AFTER", std::nullopt);
  EXPECT_FALSE(startDebugStackTimer(*unused));

  static LockedWriter* dump = new LockedWriter;
  SetEnv("WISPEN_DEBUG_STACKS_AFTER", "20ms");
  ASSERT_TRUE(startDebugStackTimer(*dump));
  std::string text;
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = dump->Text();
  }
  ASSERT_FALSE(text.empty()) << "the timer never fired";
  EXPECT_EQ(text.rfind("wispen: still running after 20ms (WISPEN_DEBUG_STACKS_AFTER); stacks of "
                       "all threads follow\nthread ",
                       0),
            0u);
  // This (main) thread answered the signal with its own frames.
  std::string main_header = fmt::format("thread {} (", ::getpid());
  size_t at = text.find(main_header);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("not captured"), std::string::npos) << text;
  EXPECT_NE(text.find(" timer:\n  "), std::string::npos) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dump->Text(), text);  // printed once
}

}  // namespace
}  // namespace wispen::cmd
