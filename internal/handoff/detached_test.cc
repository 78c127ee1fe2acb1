#include "internal/handoff/detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DetachedTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = (TempDir() / "handoffs").string();
    work_ = (TempDir() / "work").string();
    fs::create_directories(work_);
    null_ = ::open("/dev/null", O_RDWR);
  }
  void TearDown() override {
    ::close(null_);
    TempHomeTest::TearDown();
  }

  Plan ShellPlan(const std::string& script) {
    Plan p;
    p.Mode = "new_session";
    p.Reason = "requested";
    p.Source.Harness = "qwen_code";
    p.Source.ID = "s-1";
    p.Target = "qwen_code";
    p.Executable = "/bin/sh";
    p.Args = {"-c", script};
    p.Dir = work_;
    return p;
  }

  // Options whose opener is this test: `start` sees the command it was asked
  // to start.
  DetachedOptions Options(std::function<Status(const StartCommand&)> start) {
    DetachedOptions o;
    o.Mode = "tmux";
    o.OS = "linux";
    o.Executable = "/opt/w/wispen";
    o.LaunchDir = dir_;
    o.Getenv = [this](const std::string& n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    };
    o.LookPath = [](std::string_view n) -> Result<std::string> {
      return "/fake/bin/" + std::string(n);
    };
    o.Start = std::move(start);
    return o;
  }

  std::vector<std::string> LaunchFiles() {
    std::vector<std::string> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("launch-")) out.push_back(name);
    }
    return out;
  }

  std::string dir_, work_;
  int null_ = -1;
  std::map<std::string, std::string> env_;
};

TEST_F(DetachedTest, ModesAndPathsAreCheckedFirst) {
  EXPECT_TRUE(ValidateLaunchMode(""));
  EXPECT_TRUE(ValidateLaunchMode("new-terminal"));
  EXPECT_EQ(ValidateLaunchMode("bogus").error().Message(),
            R"(launch mode must be "current", "auto", "new-terminal" or "tmux")");
  struct Case {
    std::function<void(DetachedOptions&)> adjust;
    std::string err;
  } cases[] = {
      {[](DetachedOptions& o) { o.Mode = "current"; },
       "detached launch needs auto, new-terminal or tmux"},
      {[](DetachedOptions& o) { o.Mode = ""; }, "detached launch needs auto, new-terminal or tmux"},
      {[](DetachedOptions& o) { o.Executable = "wispen"; },
       "wispen executable must be absolute: wispen"},
      {[](DetachedOptions& o) { o.LaunchDir = "h"; },
       "handoff launch directory must be absolute: h"},
  };
  for (const auto& c : cases) {
    DetachedOptions o = Options([](const StartCommand&) -> Status { return {}; });
    c.adjust(o);
    auto r = LaunchDetached(ShellPlan("true"), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(LaunchFiles().empty());
}

TEST_F(DetachedTest, ChildClaimsRunsAndReportsStarted) {
  const std::string ran = (TempDir() / "ran").string();
  env_["CODEX_HOME"] = "/carried/codex";
  env_["QWEN_HOME"] = "/carried/qwen";
  Plan plan = ShellPlan("echo \"$CODEX_HOME $QWEN_HOME ${qwen_home-none}\" > '" + ran +
                        "'; exit 3");
  plan.Env = {{"qwen_home", "/plan/qwen"}};
  std::thread child;
  std::optional<Result<int>> child_result;
  std::string spec_seen, script;
  auto start = [&](const StartCommand& cmd) -> Status {
    // tmux runs the command file; its last argument names it, quoted.
    std::string quoted = cmd.Args.back();
    std::string command_path = quoted.substr(1, quoted.size() - 2);
    script = *sys::ReadFile(command_path);
    spec_seen = command_path.substr(0, command_path.size() - std::string(".command").size()) +
                ".json";
    EXPECT_EQ(fs::status(command_path).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(spec_seen).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    child = std::thread(
        [&, spec = spec_seen] { child_result = RunLaunchSpec(spec, {null_, null_, null_}); });
    return {};
  };
  auto r = LaunchDetached(plan, Options(start));
  child.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "launched");
  EXPECT_EQ(r->Mode, "tmux");
  EXPECT_EQ(r->Terminal, "tmux");
  EXPECT_EQ(r->TmuxSession.size(), std::string("wispen-handoff-").size() + 8);
  EXPECT_EQ(r->Attach, "tmux attach -t " + r->TmuxSession);
  EXPECT_EQ(script, "#!/bin/sh\nexec '/opt/w/wispen' handoff _launch --spec '" + spec_seen + "'\n");
  ASSERT_TRUE(child_result.has_value());
  ASSERT_TRUE(*child_result);
  EXPECT_EQ(**child_result, 3);
  // The carried QWEN_HOME gives way to the plan's own name in another case.
  EXPECT_EQ(*sys::ReadFile(ran), "/carried/codex  /plan/qwen\n");
  EXPECT_TRUE(LaunchFiles().empty());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // The spec ran once: claiming it again finds it gone.
  auto again = RunLaunchSpec(spec_seen, {null_, null_, null_});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kLaunchSpecGone);
}

TEST_F(DetachedTest, UnconfirmedLaunchIsWithdrawn) {
  std::string spec;
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(sys::Now());
  DetachedOptions o = Options([&](const StartCommand& cmd) -> Status {
    std::string quoted = cmd.Args.back();
    spec = quoted.substr(1, quoted.size() - 2 - std::string(".command").size()) + ".json";
    return {};
  });
  o.Now = [clock] { return *clock; };
  o.Sleep = [clock](std::chrono::milliseconds d) { *clock += d; };
  auto r = LaunchDetached(ShellPlan("true"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tmux opened but the target runtime did not confirm startup: timed out waiting for "
            "startup confirmation; the launch was cancelled");
  EXPECT_TRUE(LaunchFiles().empty());
  auto late = RunLaunchSpec(spec, {null_, null_, null_});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), kLaunchSpecGone);

  // An opener that cannot start withdraws too.
  auto failed = LaunchDetached(ShellPlan("true"), Options([](const StartCommand&) -> Status {
                                 return errors::New("no such program");
                               }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "open tmux: no such program");
  EXPECT_TRUE(LaunchFiles().empty());
}

TEST_F(DetachedTest, ChildRefusesSpecsThatAreNotItsOwn) {
  fs::create_directories(dir_);
  auto write_spec = [&](const std::string& name, launchSpec spec) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << encodeLaunchSpec(spec) << "\n";
    return path;
  };
  launchSpec good;
  good.plan = ShellPlan("true");
  good.status_path = dir_ + "/launch-a.status.json";
  good.expires_at = FormatRFC3339Nano(TimeAt(sys::Now() + 5min));
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string err;
    bool removed;
  };
  const Case cases[] = {
      {"relative", [] { return std::string("launch-x.json"); },
       "handoff launch spec path must be absolute", false},
      {"a lock", [&] { return dir_ + "/launch-x.json.lock"; },
       "handoff launch spec path must not be a lock", false},
      {"missing", [&] { return dir_ + "/launch-missing.json"; }, std::string(kLaunchSpecGone),
       false},
      {"version 2",
       [&] {
         launchSpec s = good;
         s.version = 2;
         return write_spec("launch-v2.json", s);
       },
       "unsupported handoff launch spec version 2", true},
      {"expired",
       [&] {
         launchSpec s = good;
         s.expires_at = FormatRFC3339Nano(TimeAt(sys::Now() - 1s));
         return write_spec("launch-old.json", s);
       },
       "handoff launch spec has expired", true},
      // An expiry past 2262 is far future, not expired: the spec is read on
      // to its next check.
      {"expires in 2999",
       [&] {
         launchSpec s = good;
         s.expires_at = "2999-01-01T00:00:00Z";
         s.status_path = (TempDir() / "launch-a.status.json").string();
         return write_spec("launch-far.json", s);
       },
       "handoff launch status must stay in the spec directory", true},
      {"status elsewhere",
       [&] {
         launchSpec s = good;
         s.status_path = (TempDir() / "launch-a.status.json").string();
         return write_spec("launch-st.json", s);
       },
       "handoff launch status must stay in the spec directory", true},
      {"cleanup elsewhere",
       [&] {
         launchSpec s = good;
         s.cleanup_paths = {(TempDir() / "victim").string()};
         return write_spec("launch-cl.json", s);
       },
       "handoff launch cleanup path must stay in the spec directory", true},
      {"a link",
       [&] {
         std::string target = write_spec("real.json", good);
         std::string link = dir_ + "/launch-link.json";
         fs::create_symlink(target, link);
         return link;
       },
       "handoff launch spec must be a regular file", true},
  };
  std::ofstream(TempDir() / "victim") << "keep";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    auto r = RunLaunchSpec(path, {null_, null_, null_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    EXPECT_FALSE(fs::exists(path + ".lock"));
  }
  EXPECT_TRUE(fs::exists(TempDir() / "victim"));
  EXPECT_FALSE(fs::exists(good.status_path));
}

TEST_F(DetachedTest, WithdrawalOutcomesAndPruning) {
  fs::create_directories(dir_);
  const std::string spec = dir_ + "/launch-b.json";
  std::ofstream(spec) << "{}";
  std::ofstream(spec + ".lock");
  EXPECT_EQ(cancelLaunchSpec(spec).first, CancelOutcome::kTaken);
  fs::remove(spec + ".lock");
  EXPECT_EQ(cancelLaunchSpec(spec).first, CancelOutcome::kWithdrawn);
  EXPECT_FALSE(fs::exists(spec));
  EXPECT_EQ(cancelLaunchSpec(dir_ + "/gone/launch-c.json").first, CancelOutcome::kWithdrawn);

  // Stale status and lock files go; specs and fresh files stay.
  for (const char* name : {"launch-o.status.json", "launch-o.json.lock", "launch-o.json",
                           "launch-n.status.json"}) {
    std::ofstream(dir_ + "/" + name);
  }
  auto old = fs::file_time_type::clock::now() - 10min;
  for (const char* name : {"launch-o.status.json", "launch-o.json.lock", "launch-o.json"}) {
    fs::last_write_time(dir_ + "/" + name, old);
  }
  pruneStaleLaunchFiles(dir_, std::chrono::system_clock::now());
  std::vector<std::string> left = LaunchFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"launch-n.status.json", "launch-o.json"}));
}

}  // namespace
// The carried variables come from the runtimes' descriptors: each runtime's
// configuration and store variables, once each, in byte order.
TEST(CarriedEnvNamesTest, EveryRuntimesVariablesOnceInByteOrder) {
  const std::vector<std::string> want = {
      "CLAUDE_CONFIG_DIR",    "CLINE_DIR",
      "CODEX_HOME",           "COPILOT_HOME",
      "CURSOR_CONFIG_DIR",    "GEMINI_CLI_HOME",
      "HERMES_DATA_DIR_SUFFIX", "HERMES_HOME",
      "KILO_CONFIG_DIR",      "KILO_DB",
      "KILO_DISABLE_CHANNEL_DB", "KIRO_HOME",
      "OH_PERSISTENCE_DIR",   "OMP_PROFILE",
      "OPENCLAW_STATE_DIR",   "OPENCODE_CONFIG_DIR",
      "OPENCODE_DB",          "PI_CODING_AGENT_DIR",
      "PI_CONFIG_DIR",        "PI_PROFILE",
      "PRIME_AGENT_CODING_AGENT_DIR", "QWEN_HOME",
      "XDG_CONFIG_HOME",      "XDG_DATA_HOME",
      "XDG_STATE_HOME"};
  EXPECT_EQ(carriedEnvNames(), want);
}

}  // namespace wispen::handoff
