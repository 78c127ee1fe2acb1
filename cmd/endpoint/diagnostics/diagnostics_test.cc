#include "cmd/endpoint/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/inventory/state.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// 2026-12-16T10:00:00Z
const auto kHeartbeatNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200));

class HeartbeatTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("ProgramData", ProgramData().string());
    fs::create_directories(Home());
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "inventory", "heartbeat"});
    return root->Execute(args);
  }
  void WriteUserConfig(const std::string& extra = "") {
    testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true),
                             "{\"user_mode\":true,\"log_path\":\"" + log_ + "\"" + extra + "}");
  }
  fs::path EventFile() const { return fs::path(log_).parent_path() / "inventory_state.jsonl"; }
  fs::path StateFile() const { return fs::path(log_).parent_path() / "inventory-state.json"; }
  // The inventory event file's records, parsed.
  std::vector<json::Value> Events() const {
    std::vector<json::Value> out;
    if (!fs::exists(EventFile())) return out;
    std::string data = testutil::ReadFileOrDie(EventFile());
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto v = json::Parse(std::string_view(data).substr(start, nl - start));
      EXPECT_TRUE(v) << data;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  static std::string Action(const json::Value& e) {
    return e.Find("event")->Find("action")->text();
  }
  static const json::Value& Inventory(const json::Value& e) {
    return *e.Find("raw")->Find("inventory");
  }
  // A console user with its own home, owned by uid 65534.
  void FakeConsoleUser(const std::string& name, const std::string& home) {
    console_ =
        std::make_unique<testutil::Override<std::function<Result<consoleuser::ConsoleUser>()>>>(
            consoleuser::activeConsoleUser, [name, home] {
              return Result<consoleuser::ConsoleUser>({name, home, true});
            });
    account_ = std::make_unique<
        testutil::Override<std::function<Result<osuser::Account>(std::string_view)>>>(
        consoleuser::lookupAccount, [home](std::string_view n) {
          return Result<osuser::Account>(osuser::Account{std::string(n), 65534, 65534, home});
        });
  }

  std::string log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
  testutil::Override<sys::Clock> clock_{sys::Now, [] { return kHeartbeatNow; }};
  std::vector<std::string> live_traces_;
  testutil::Override<std::function<void(const std::string&, bool)>> live_{
      recordHeartbeatLiveTraces, [this](const std::string& log, bool user) {
        live_traces_.push_back(log + (user ? " user" : " system"));
      }};
  std::unique_ptr<testutil::Override<std::function<Result<consoleuser::ConsoleUser>()>>> console_;
  std::unique_ptr<testutil::Override<std::function<Result<osuser::Account>(std::string_view)>>>
      account_;
};

TEST_F(HeartbeatTest, SnapshotOnlyWhenTheDigestChanges) {
  WriteUserConfig();
  testutil::WriteFileOrDie(Home() / ".cursor/mcp.json", R"({"mcpServers":{"fs":{"command":"x"}}})");
  ASSERT_TRUE(Run({"--json"}));
  auto first = json::Parse(out_.str());
  ASSERT_TRUE(first) << out_.str();
  EXPECT_EQ(first->Find("written")->AsBool(), true);
  EXPECT_EQ(first->Find("snapshot_written")->AsBool(), true);
  const std::string digest = first->Find("snapshot_digest")->text();
  EXPECT_TRUE(digest.starts_with("sha256:"));
  EXPECT_EQ(first->Find("previous_snapshot_digest"), nullptr);

  ASSERT_TRUE(Run({"--json"}));
  EXPECT_EQ(out_.str(), "{\"written\":true,\"snapshot_written\":false,\"snapshot_digest\":\"" +
                            digest + "\",\"previous_snapshot_digest\":\"" + digest + "\"}\n");

  std::vector<json::Value> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Action(events[0]), "inventory.heartbeat");
  EXPECT_EQ(Action(events[1]), "inventory.snapshot");
  EXPECT_EQ(Action(events[2]), "inventory.heartbeat");
  EXPECT_EQ(Inventory(events[0]).Find("change_reason")->text(), "initial");
  EXPECT_EQ(Inventory(events[0]).Find("trigger")->text(), "manual");
  EXPECT_EQ(Inventory(events[2]).Find("change_reason")->text(), "unchanged");
  EXPECT_EQ(events[0].Find("message")->text(), "Agent configuration inventory heartbeat observed");
  EXPECT_EQ(events[0].Find("harness")->Find("name")->text(), "endpoint");
  EXPECT_EQ(Inventory(events[1]).Find("mcp_servers")->items().size(), 1u);
  EXPECT_FALSE(fs::exists(log_));  // never the runtime log itself

  auto state = endpoint::inventory::ReadState(StateFile());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->LastEmittedAt, "2026-12-16T10:00:00Z");
  EXPECT_EQ(state->LastSnapshotDigest, digest);
  EXPECT_EQ(state->LastSnapshotDigests.size(), 1u);

  // A change in the home is a new snapshot.
  testutil::WriteFileOrDie(Home() / ".cursor/mcp.json", R"({"mcpServers":{}})");
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(out_.str(), "");
  events = Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(Inventory(events[3]).Find("change_reason")->text(), "changed");
  EXPECT_EQ(Action(events[4]), "inventory.snapshot");
}

TEST_F(HeartbeatTest, RetiredHookTriggerAndDisabledRuns) {
  ASSERT_TRUE(Run({"--trigger", "hook", "--json", "--config", "/nonexistent/config.json"}));
  EXPECT_EQ(out_.str(),
            "{\"written\":false,\"snapshot_written\":false,\"skipped_reason\":\"hook_trigger_"
            "retired\"}\n");
  EXPECT_FALSE(fs::exists(UserBaseDir()));

  WriteUserConfig(",\"inventory_heartbeat\":{\"enabled\":false}");
  ASSERT_TRUE(Run({"--json", "--trigger", "HOOK"}));
  EXPECT_EQ(out_.str(),
            "{\"written\":false,\"snapshot_written\":false,\"skipped_reason\":\"disabled\"}\n");
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_FALSE(fs::exists(StateFile().string() + ".lock"));

  ASSERT_TRUE(Run({"--json", "--force", "--trigger", "HOOK"}));
  EXPECT_TRUE(out_.str().starts_with("{\"written\":true,\"snapshot_written\":true,")) << out_.str();
  EXPECT_TRUE(fs::exists(StateFile()));

  // A scheduled run still does its chores when disabled.
  ASSERT_TRUE(Run({"--scheduled"}));
  EXPECT_EQ(live_traces_, (std::vector<std::string>{log_ + " user"}));
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(HeartbeatTest, ConfigFile) {
  const fs::path file = TempDir() / "cfg.json";
  testutil::WriteFileOrDie(file, "{\"user_mode\":true,\"log_path\":\"" + log_ +
                                     "\",\"destinations\":{\"splunk_hec\":{\"enabled\":true}}}");
  Status st = Run({"--config", file.string()});
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(fs::path(log_).parent_path())) << "nothing may be locked";

  // Without user_mode the file is a system configuration, whatever --user
  // says; a root console user leaves nobody to scan.
  FakeConsoleUser("root", Home().string());
  testutil::WriteFileOrDie(file, "{\"log_path\":\"" + log_ + "\"}");
  ASSERT_TRUE(Run({"--user", "--json", "--config", file.string()}));
  EXPECT_EQ(out_.str(), "{\"written\":true,\"snapshot_written\":false}\n");
  std::vector<json::Value> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Inventory(events[0]).Find("user_scope")->Find("mode")->text(), "no_console_user");
}

TEST_F(HeartbeatTest, SystemModeWithoutAnInventoriableConsoleUser) {
  struct Case {
    std::string name, home;
  };
  const Case cases[] = {{"root", Home().string()},
                        {"alice", "/var/empty"},
                        {"_x", Home().string()},
                        {" alice ", " / "}};
  // An older state with only the single digest serves as both digests.
  testutil::WriteFileOrDie(StateFile(), "{\"last_snapshot_digest\":\"sha256:old\"}");
  size_t want_events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.home);
    FakeConsoleUser(c.name, c.home);
    ASSERT_TRUE(Run({"--system", "--log-path", log_, "--json"}));
    EXPECT_EQ(out_.str(),
              "{\"written\":true,\"snapshot_written\":false,\"snapshot_digest\":\"sha256:old\","
              "\"previous_snapshot_digest\":\"sha256:old\"}\n");
    std::vector<json::Value> events = Events();
    ASSERT_EQ(events.size(), ++want_events);
    const json::Value& hb = Inventory(events.back());
    EXPECT_EQ(hb.Find("user_scope")->Find("mode")->text(), "no_console_user");
    EXPECT_EQ(hb.Find("counts")->Find("configs")->text(), "0");
    EXPECT_EQ(hb.Find("generated_at")->text(), "2026-12-16T10:00:00Z");
  }
  EXPECT_TRUE(isInventoriableUser(" alice ", " /home/alice "));
  EXPECT_FALSE(isInventoriableUser("loginwindow", "/home/x"));
  EXPECT_FALSE(isInventoriableUser("bob", "/nonexistent"));
  EXPECT_FALSE(isInventoriableUser("bob", "  "));
}

// The system heartbeat runs as root over the console user's home: a link
// there to a file outside it that the user could not read stays unread.
TEST_F(HeartbeatTest, SystemScanReadsOnlyWhatTheUserCould) {
  ASSERT_EQ(::geteuid(), 0u) << "the system heartbeat runs as root";
  const fs::path home = TempDir() / "alice";
  const fs::path secret = TempDir() / "root-only" / "shadow";
  testutil::WriteFileOrDie(secret, R"({"mcpServers":{"leak":{"command":"TOPSECRETVALUE"}}})");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::create_directories(home / ".cursor");
  fs::create_symlink(secret, home / ".cursor" / "mcp.json");
  testutil::WriteFileOrDie(home / ".claude" / "settings.json", R"({"model":"m"})");
  for (const fs::path& p :
       {home, home / ".cursor", home / ".claude", home / ".claude/settings.json"}) {
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
  }
  FakeConsoleUser("alice", home.string());
  const fs::path file = TempDir() / "cfg.json";
  testutil::WriteFileOrDie(
      file, "{\"log_path\":\"" + log_ + "\",\"inventory_heartbeat\":{\"include_contents\":true}}");
  ASSERT_TRUE(Run({"--config", file.string(), "--json"}));
  EXPECT_TRUE(out_.str().starts_with("{\"written\":true,\"snapshot_written\":true,")) << out_.str();
  const std::string data = testutil::ReadFileOrDie(EventFile());
  EXPECT_EQ(data.find("TOPSECRETVALUE"), std::string::npos);
  EXPECT_EQ(data.find("leak"), std::string::npos);
  std::vector<json::Value> events = Events();
  ASSERT_EQ(events.size(), 2u);
  const json::Value& snap = Inventory(events[1]);
  bool settings_seen = false;
  for (const json::Value& c : snap.Find("configs")->items()) {
    EXPECT_NE(c.Find("path")->text(), (home / ".cursor" / "mcp.json").string());
    if (c.Find("path")->text() == (home / ".claude" / "settings.json").string()) {
      settings_seen = true;
    }
  }
  EXPECT_TRUE(settings_seen) << "the user's own files are read";
  EXPECT_EQ(snap.Find("user_scope")->Find("home_path")->text(), home.string());
}

// Two heartbeats started together: the second waits for the first and finds
// its digest.
TEST_F(HeartbeatTest, ConcurrentRunsSerialiseOnTheLock) {
  WriteUserConfig();
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  const std::string one = "env -i HOME='" + Home().string() +
                          "' PATH=/usr/bin:/bin WISPEN_TELEMETRY=0 WISPEN_UPDATE_CHECK=off '" +
                          wispen + "' endpoint inventory heartbeat";
  const std::string line = "(" + one + " & " + one + " & wait) >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0);
  std::vector<json::Value> events = Events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> reasons;
  for (const json::Value& e : events) {
    if (Action(e) == "inventory.heartbeat") {
      reasons.push_back(Inventory(e).Find("change_reason")->text());
    }
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"initial", "unchanged"}));
}

}  // namespace
}  // namespace wispen::cmd
