#include "internal/endpoint/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

class RuntimeLogTest : public testutil::TempHomeTest {
 protected:
  // Writes a configuration of the mode through the real saver.
  void SaveConfig(bool user_mode, int64_t grpc, int64_t http, const std::string& log_path) {
    runtimelog::config::Config cfg = runtimelog::config::Default(user_mode, log_path);
    cfg.collector.grpc_port = grpc;
    cfg.collector.http_port = http;
    auto saved = runtimelog::config::Save(cfg);
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  std::string UserDefaultLog() const { return (UserBaseDir() / "logs" / "runtime.jsonl").string(); }
};

// Every row of the decision summary for a user-mode request without an
// explicit path, with the two service statuses faked.
TEST_F(RuntimeLogTest, DecisionSummary) {
  const std::string system_log = (TempDir() / "system.jsonl").string();
  struct Case {
    std::string name;
    bool system_config;
    int64_t system_grpc;
    std::string system_log_path;  // "same" stands for the user's log
    bool system_running;
    bool user_running;
    bool redirected;
  };
  const Case cases[] = {
      {"no system config", false, 4317, system_log, true, false, false},
      {"other ports", true, 4319, system_log, true, false, false},
      {"same log path", true, 4317, "same", true, false, false},
      {"system collector stopped", true, 4317, system_log, false, false, false},
      {"system stopped, user running", true, 4317, system_log, false, true, false},
      {"both running", true, 4317, system_log, true, true, false},
      {"only the system collector runs", true, 4317, system_log, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(runtimelog::config::ConfigPath(false), ec);
    if (c.system_config) {
      SaveConfig(false, c.system_grpc, 4318,
                 c.system_log_path == "same" ? UserDefaultLog() : c.system_log_path);
    }
    int asked = 0;
    testutil::Override guard{collectorServiceStatus, [&](bool user_mode) {
                               ++asked;
                               service::Status s;
                               s.Running = user_mode ? c.user_running : c.system_running;
                               return s;
                             }};
    RuntimeLogSource got = ResolveRuntimeLog(true, "");
    EXPECT_TRUE(got.RequestedUserMode);
    EXPECT_EQ(got.RequestedLogPath, UserDefaultLog());
    if (c.redirected) {
      EXPECT_FALSE(got.EffectiveUserMode);
      EXPECT_EQ(got.EffectiveLogPath, system_log);
      EXPECT_EQ(EncodeRuntimeLogSource(got),
                "{\"requested_user_mode\":true,\"effective_user_mode\":false,"
                "\"requested_log_path\":\"" +
                    UserDefaultLog() + "\",\"effective_log_path\":\"" + system_log +
                    "\",\"reason\":\"requested endpoint configuration; system collector is also "
                    "running on the configured OTLP ports\",\"warning\":\"system collector is "
                    "writing OTLP events to " +
                    system_log + " instead of the user runtime log " + UserDefaultLog() +
                    "; stop the system collector or install user mode to keep all events in one "
                    "file\"}");
    } else {
      EXPECT_TRUE(got.EffectiveUserMode);
      EXPECT_EQ(got.EffectiveLogPath, UserDefaultLog());
      EXPECT_EQ(got.Reason, "");
      EXPECT_EQ(got.Warning, "");
    }
    // The service manager is asked only once the files point at a split.
    bool files_split = c.system_config && c.system_grpc == 4317 && c.system_log_path != "same";
    EXPECT_EQ(asked, files_split ? 2 : 0);
  }
}

TEST_F(RuntimeLogTest, ExplicitPathAndSystemRequestsAreNeverRedirected) {
  const std::string system_log = (TempDir() / "system.jsonl").string();
  SaveConfig(false, 4317, 4318, system_log);
  int asked = 0;
  testutil::Override guard{collectorServiceStatus, [&](bool user_mode) {
                             ++asked;
                             service::Status s;
                             s.Running = !user_mode;
                             return s;
                           }};
  RuntimeLogSource got = ResolveRuntimeLog(true, "/x/explicit.jsonl");
  EXPECT_EQ(EncodeRuntimeLogSource(got),
            "{\"requested_user_mode\":true,\"effective_user_mode\":true,"
            "\"requested_log_path\":\"/x/explicit.jsonl\",\"effective_log_path\":\"/x/"
            "explicit.jsonl\",\"reason\":\"explicit runtime log path\"}");

  got = ResolveRuntimeLog(false, "");
  EXPECT_FALSE(got.EffectiveUserMode);
  EXPECT_EQ(got.EffectiveLogPath, system_log);
  EXPECT_EQ(got.Reason, "");
  EXPECT_EQ(asked, 0);
}

TEST_F(RuntimeLogTest, LoadOrDefault) {
  // No configuration: the mode's defaults with the given or default log.
  runtimelog::config::Config cfg = loadOrDefault(true, "");
  EXPECT_EQ(cfg.log_path, UserDefaultLog());
  EXPECT_EQ(cfg.collector.grpc_port, 4317);
  EXPECT_EQ(loadOrDefault(true, "/x/l.jsonl").log_path, "/x/l.jsonl");
  // A stored configuration keeps its values; an explicit path replaces its log.
  SaveConfig(true, 5317, 5318, "/stored/l.jsonl");
  EXPECT_EQ(loadOrDefault(true, "").log_path, "/stored/l.jsonl");
  cfg = loadOrDefault(true, "/x/l.jsonl");
  EXPECT_EQ(cfg.log_path, "/x/l.jsonl");
  EXPECT_EQ(cfg.collector.grpc_port, 5317);
  // An invalid file is the same as none.
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true), "{not json");
  EXPECT_EQ(loadOrDefault(true, "").log_path, UserDefaultLog());
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
