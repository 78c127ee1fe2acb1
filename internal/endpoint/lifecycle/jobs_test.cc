#include "internal/endpoint/lifecycle/jobs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

// A job manager that records what was asked of it.
struct ScriptedJob : service::ScheduledJob {
  bool supported = true;
  std::vector<std::string>* calls = nullptr;
  mutable bool loaded = false;
  std::string unit = "/units/wispen-job.timer";

  void Call(std::string what) const {
    if (calls) calls->push_back(std::move(what));
  }
  errors::Status Load() const override {
    Call("load");
    loaded = true;
    return {};
  }
  void RemoveUnits() const override { Call("remove"); }
  service::Status Status() const override {
    service::Status s;
    s.Loaded = loaded;
    return s;
  }
  bool Supported() const override { return supported; }
  Result<std::string> UnitPath() const override { return unit; }
  std::vector<std::string> UnitPaths() const override { return {unit}; }
  errors::Status Unload() const override {
    Call("unload");
    loaded = false;
    return {};
  }
  std::string UnsupportedReason() const override {
    return supported ? "" : "no scheduler on this host";
  }
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& log_path) const override {
    Call("write " + program + " " + log_path);
    return unit;
  }
};

class JobsTest : public testutil::TempHomeTest {
 protected:
  void WriteConfig(const std::string& text, mode_t mode = 0644) {
    fs::path path = runtimelog::config::ConfigPath(true);
    testutil::WriteFileOrDie(path, text);
    ::chmod(path.c_str(), mode);
  }
};

TEST_F(JobsTest, ReconcileFollowsTheConfigurationFile) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no file
    bool session;                       // the session-sync job, else inventory
    bool supported;
    bool start;
    std::vector<std::string> calls;
    JobReconcileResult want;
  };
  const std::vector<Case> cases = {
      {"no file: inventory written and loaded", std::nullopt, false, true, true,
       {"write /bin/w /l.jsonl", "load"},
       {true, "/units/wispen-job.timer", true, false, ""}},
      {"no file: session sync removed", std::nullopt, true, true, true,
       {"unload", "remove"}, {false, "", false, true, ""}},
      {"inventory turned off", R"({"inventory_heartbeat":{"enabled":false}})", false, true, true,
       {"unload", "remove"}, {false, "", false, true, ""}},
      {"start off: written, not loaded", R"({"session_sync":{"enabled":true}})", true, true,
       false, {"write /bin/w /l.jsonl"}, {true, "/units/wispen-job.timer", false, false, ""}},
      {"unsupported inventory, on", "{}", false, false, true, {},
       {true, "", false, false, "no scheduler on this host"}},
      {"unsupported inventory, off", R"({"inventory_heartbeat":{"enabled":false}})", false,
       false, true, {}, {false, "", false, false, "no scheduler on this host"}},
      {"unsupported session sync, on", R"({"session_sync":{"enabled":true}})", true, false,
       true, {}, {true, "", false, false, "no scheduler on this host"}},
      {"unsupported session sync, off: definitions still removed", "{}", true, false, true,
       {"remove"}, {false, "", false, true, ""}},
      {"damaged file: the defaults", "{not json", false, true, false,
       {"write /bin/w /l.jsonl"}, {true, "/units/wispen-job.timer", false, false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(runtimelog::config::ConfigPath(true), ec);
    if (c.config) WriteConfig(*c.config);
    std::vector<std::string> calls;
    ScriptedJob job;
    job.supported = c.supported;
    job.calls = &calls;
    auto got = c.session ? reconcileSessionSyncJobWith(job, true, "", "/bin/w", "/l.jsonl", c.start)
                         : reconcileInventoryJobWith(job, true, "", "/bin/w", "/l.jsonl", c.start);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(got->Enabled, c.want.Enabled);
    EXPECT_EQ(got->UnitPath, c.want.UnitPath);
    EXPECT_EQ(got->Loaded, c.want.Loaded);
    EXPECT_EQ(got->Removed, c.want.Removed);
    EXPECT_EQ(got->Unsupported, c.want.Unsupported);
  }
}

TEST_F(JobsTest, PathValuesAndCapturedEnvironment) {
  const std::string cwd = fs::current_path().string();
  const std::vector<std::pair<std::string, std::string>> values = {
      {"rel/dir/", cwd + "/rel/dir"},
      {" rel ", cwd + "/rel"},
      {"~/x", "~/x"},
      {"~", "~"},
      {"  /abs/path  ", "  /abs/path  "},
      {"   ", "   "},
  };
  for (const auto& [in, want] : values) EXPECT_EQ(inventoryJobPathValue(in), want) << in;

  EXPECT_FALSE(inventoryJobEnv(true)) << "nothing set, nothing captured";
  SetEnv("GOOSE_PATH_ROOT", "goose");
  SetEnv("KIRO_HOME", "kiro");
  SetEnv("QWEN_HOME", "");
  SetEnv("PI_PROFILE", " work ");
  SetEnv("DO_NOT_TRACK", "1");
  SetEnv("XDG_DATA_HOME", "data");
  SetEnv("OPENCODE_DB", "rel.db");
  auto env = inventoryJobEnv(true);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"DO_NOT_TRACK", "1"},
                                                       {"KIRO_HOME", cwd + "/kiro"},
                                                       {"PI_PROFILE", " work "},
                                                       {"QWEN_HOME", ""}}));
  auto sync = sessionSyncJobEnv(true);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->at("XDG_DATA_HOME"), cwd + "/data");
  EXPECT_EQ(sync->at("OPENCODE_DB"), "rel.db");
  EXPECT_EQ(sync->size(), env->size() + 2);
  SetEnv("GOOSE_PATH_ROOT", "/opt/goose");
  EXPECT_EQ(inventoryJobEnv(true)->at("GOOSE_PATH_ROOT"), "/opt/goose");
  EXPECT_FALSE(inventoryJobEnv(false));
  EXPECT_FALSE(sessionSyncJobEnv(false));
}

// Every variable the jobs carry by a rule, set to one relative value: each
// is carried by its rule (a path made absolute, a value kept, an absolute
// path only), the session sync job's own beside the inventory's.
TEST_F(JobsTest, CapturedVariablesFollowTheirRules) {
  const std::string cwd = fs::current_path().string();
  const std::vector<std::string> paths = {
      "KIRO_HOME",           "KIMI_CODE_HOME",         "CORTEX_HOME",
      "SNOWFLAKE_HOME",      "AUGGIE_CODING_AGENT_DIR", "AUGMENT_CACHE_DIR",
      "JUNIE_HOME",          "CRUSH_GLOBAL_CONFIG",    "CRUSH_GLOBAL_DATA",
      "DSH_HOME",            "OH_PERSISTENCE_DIR",     "OPENCLAW_STATE_DIR",
      "XDG_CONFIG_HOME",     "OPENCODE_CONFIG_DIR",    "KILO_CONFIG_DIR",
      "PI_CODING_AGENT_DIR", "OMO_CODING_AGENT_DIR",   "SENPI_CODING_AGENT_DIR",
      "PRIME_AGENT_CODING_AGENT_DIR", "QWEN_HOME",     "GEMINI_CLI_HOME"};
  const std::vector<std::string> plain = {"PI_CONFIG_DIR", "OMP_PROFILE", "PI_PROFILE",
                                          "HERMES_DATA_DIR_SUFFIX", "WISPEN_TELEMETRY"};
  const std::vector<std::string> sync_paths = {"COPILOT_HOME", "XDG_DATA_HOME",
                                               "FLATPAK_XDG_DATA_HOME", "HARNESS2_RUNS_DIR",
                                               "XDG_STATE_HOME"};
  const std::vector<std::string> sync_plain = {"OPENCODE_DB", "KILO_DB",
                                               "KILO_DISABLE_CHANNEL_DB"};
  std::map<std::string, std::string> want;
  for (const auto& n : paths) {
    SetEnv(n.c_str(), "rel");
    want[n] = cwd + "/rel";
  }
  for (const auto& n : plain) {
    SetEnv(n.c_str(), "rel");
    want[n] = "rel";
  }
  SetEnv("CLINE_DIR", " rel ");
  want["CLINE_DIR"] = cwd + "/rel";
  // Not carried: a relative Goose root, a variable no job reads.
  SetEnv("GOOSE_PATH_ROOT", "rel");
  SetEnv("VIBE_HOME", "rel");
  std::map<std::string, std::string> want_sync = want;
  for (const auto& n : sync_paths) {
    SetEnv(n.c_str(), "rel");
    want_sync[n] = cwd + "/rel";
  }
  for (const auto& n : sync_plain) {
    SetEnv(n.c_str(), "rel");
    want_sync[n] = "rel";
  }
  auto env = inventoryJobEnv(true);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, want);
  auto sync = sessionSyncJobEnv(true);
  ASSERT_TRUE(sync);
  EXPECT_EQ(*sync, want_sync);
  // Blank values of the variables made absolute when not blank are not carried.
  SetEnv("CLINE_DIR", "  ");
  SetEnv("GEMINI_CLI_HOME", "");
  SetEnv("HERMES_DATA_DIR_SUFFIX", "");
  env = inventoryJobEnv(true);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->contains("CLINE_DIR"));
  EXPECT_FALSE(env->contains("GEMINI_CLI_HOME"));
  EXPECT_FALSE(env->contains("HERMES_DATA_DIR_SUFFIX"));
}

// The folders a runtime's store resolves its variable to are what the jobs
// carry: Claude Code's and Codex CLI's made absolute, Hermes's with its
// "~" expanded; a folder a launcher injected is the user's own for Claude
// Code and set aside for Codex CLI.
TEST_F(JobsTest, StoreResolvedConfigFolders) {
  const std::string cwd = fs::current_path().string();
  const std::string home = sys::GetenvOr("HOME");
  SetEnv("CLAUDE_CONFIG_DIR", "rel-claude");
  SetEnv("CODEX_HOME", cwd + "/codex-home");
  SetEnv("HERMES_HOME", "~/hermes");
  fs::create_directories(cwd + "/codex-home");
  auto env = inventoryJobEnv(true);
  ASSERT_TRUE(env);
  for (const char* key : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "HERMES_HOME"}) {
    ASSERT_TRUE(env->contains(key)) << key;
  }
  EXPECT_EQ(env->at("CLAUDE_CONFIG_DIR"), cwd + "/rel-claude");
  EXPECT_EQ(env->at("CODEX_HOME"), cwd + "/codex-home");
  EXPECT_EQ(env->at("HERMES_HOME"), home + "/hermes");

  SetEnv("ORCA_CLAUDE_INJECTED_CONFIG_DIR", "rel-claude");
  SetEnv("ORCA_CLAUDE_USER_CONFIG_DIR", "/users/own-claude");
  SetEnv("ORCA_CODEX_HOME", cwd + "/codex-home");
  env = inventoryJobEnv(true);
  ASSERT_TRUE(env);
  ASSERT_TRUE(env->contains("CLAUDE_CONFIG_DIR"));
  EXPECT_EQ(env->at("CLAUDE_CONFIG_DIR"), "/users/own-claude");
  EXPECT_FALSE(env->contains("CODEX_HOME"));
}

TEST_F(JobsTest, SetSessionSyncNeedsAnInstallAndKeepsUnknownKeys) {
  std::vector<std::string> calls;
  testutil::Override factory{sessionSyncJobFactory, [&](bool, const service::Kind&) -> JobPtr {
                               auto job = std::make_unique<ScriptedJob>();
                               job->calls = &calls;
                               return job;
                             }};
  auto none = SetSessionSync(true, "", "/bin/w", "", true, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no endpoint is installed here (" + runtimelog::config::ConfigPath(true).string() +
                "): install it first; `wispen endpoint install --session-sync` turns the sync on "
                "with it");
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(runtimelog::config::ConfigPath(true)));

  WriteConfig(R"({"zeta": 12345678901234567890, "user_mode": true, "log_path": "/l/r.jsonl",
                  "session_sync": {"enabled": true}, "alpha": {"b": 2.50, "a": [1, 2.0]}})",
              0600);
  auto off = SetSessionSync(true, "", "/bin/w", "", true, false);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE(off->Removed);
  EXPECT_EQ(calls, (std::vector<std::string>{"unload", "remove"}));
  EXPECT_EQ(testutil::ReadFileOrDie(runtimelog::config::ConfigPath(true)),
            "{\n"
            "  \"alpha\": {\n"
            "    \"b\": 2.50,\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2.0\n"
            "    ]\n"
            "  },\n"
            "  \"log_path\": \"/l/r.jsonl\",\n"
            "  \"session_sync\": {\n"
            "    \"enabled\": false\n"
            "  },\n"
            "  \"user_mode\": true,\n"
            "  \"zeta\": 12345678901234567890\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(runtimelog::config::ConfigPath(true).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private file stays private";

  // On again: the configured log path goes to the job.
  calls.clear();
  auto on = SetSessionSync(true, "", "/bin/w", "", false, true);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(calls, (std::vector<std::string>{"write /bin/w /l/r.jsonl"}));
  EXPECT_TRUE(sessionSyncEnabledFromConfigFile(runtimelog::config::ConfigPath(true)));
}

TEST_F(JobsTest, SingleKeyReaders) {
  const fs::path path = runtimelog::config::ConfigPath(true);
  EXPECT_TRUE(inventoryEnabledFromConfigFile(path));
  EXPECT_FALSE(sessionSyncEnabledFromConfigFile(path));
  auto missing = autoUpdateModeFromConfigFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
  WriteConfig(R"({"auto_update": {"mode": "notify"}, "inventory_heartbeat": {}})");
  EXPECT_EQ(*autoUpdateModeFromConfigFile(path), "notify");
  EXPECT_TRUE(inventoryEnabledFromConfigFile(path));
  EXPECT_FALSE(configIsPrivate(path));
  WriteConfig(R"({"auto_update": 7})");
  EXPECT_FALSE(autoUpdateModeFromConfigFile(path));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
