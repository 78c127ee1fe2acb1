#include "internal/endpoint/lifecycle/funnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/writer.h"

namespace wispen::endpoint::lifecycle {
namespace {

TEST(InstallFunnelTest, SetupPathAsksInOrderAndStopsAtTheFirstYes) {
  struct Case {
    const char* source;
    bool ci, wizard, agent;
    const char* path;
    std::string asked;
  };
  const Case cases[] = {
      {" Package ", true, true, true, "package", ""},
      {"brew", true, true, true, "ci", "c"},
      {"", false, true, true, "wizard", "cw"},
      {"", false, false, true, "agent", "cwa"},
      {"", false, false, false, "noninteractive", "cwa"},
  };
  for (const Case& c : cases) {
    std::string asked;
    InstallSetupQuestions q{
        .ci =
            [&] {
              asked += "c";
              return c.ci;
            },
        .wizard_runs =
            [&] {
              asked += "w";
              return c.wizard;
            },
        .agent_without_terminal =
            [&] {
              asked += "a";
              return c.agent;
            },
    };
    EXPECT_EQ(InstallSetupPath(c.source, q), c.path) << c.path;
    EXPECT_EQ(asked, c.asked) << c.path;
  }
}

TEST(InstallFunnelTest, EventProperties) {
  harness::Harness codex, claude, absent;
  codex.Name = "codex";
  codex.Detected = true;
  claude.Name = "claude";
  claude.Detected = true;
  absent.Name = "gemini";
  EXPECT_EQ(json::Encode(InstallStartedProperties("wizard", {codex, absent, claude}, true)),
            "{\"detected_harnesses\":[\"claude\",\"codex\"],\"is_first_for_device\":true,"
            "\"setup_path\":\"wizard\"}");

  struct Case {
    bool connected, by_install;
    const char* destination;
    const char* connect;
  };
  for (const Case& c : {Case{false, true, "local", "none"}, Case{true, true, "cloud", "new"},
                        Case{true, false, "cloud", "existing"}}) {
    InstallCompletion done;
    done.connected = c.connected;
    done.connected_by_install = c.by_install;
    done.otlp = {"codex", "claude"};
    done.hooks = {"cursor", "claude"};
    done.backfill_sessions = 7;
    done.duration = std::chrono::milliseconds(1234);
    EXPECT_EQ(json::Encode(InstallCompletedProperties(done)),
              std::string("{\"backfill_session_count\":7,\"cloud_connect\":\"") + c.connect +
                  "\",\"destination\":\"" + c.destination +
                  "\",\"duration_ms\":1234,\"harnesses_configured\":[\"claude\",\"codex\","
                  "\"cursor\"],\"is_first_for_device\":false}");
  }
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
