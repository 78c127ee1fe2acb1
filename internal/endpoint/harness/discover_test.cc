#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/endpoint/harness/harness.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;

using runtimes::catalog::Runtime;

// A runtime's detection as the walk calls it, through its discovery row.
Harness DiscoverCodex() { return *Discover(Runtime::kCodexCli); }
Harness DiscoverGemini() { return *Discover(Runtime::kGeminiCli); }
Harness DiscoverFactory() { return *Discover(Runtime::kFactory); }
Harness DiscoverCursor() { return *Discover(Runtime::kCursor); }

const Harness* Find(const std::vector<Harness>& list, std::string_view name) {
  for (const Harness& h : list) {
    if (h.Name == name) return &h;
  }
  return nullptr;
}

// Alive and not a zombie waiting to be reaped by someone else.
bool ProcessAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

TEST_F(HarnessTest, EmptyHomeGivesEveryRowUndetected) {
  std::vector<Harness> all = DiscoverAll();
  ASSERT_EQ(all.size(), 38u);
  ASSERT_EQ(all.size(), Registry().size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Name, Registry()[i].name);
    EXPECT_EQ(all[i].DisplayName, Registry()[i].display_name);
    EXPECT_EQ(all[i].Capability, Registry()[i].capability);
    EXPECT_FALSE(all[i].Detected) << all[i].Name;
    // The runtimes that take hooks and also have their sessions collected
    // ask for the hooks when nothing is there yet.
    const bool asks_for_hooks = all[i].Name == "deepseek_harness" || all[i].Name == "grok";
    EXPECT_EQ(all[i].TelemetryStatus, asks_for_hooks ? "disabled" : "missing") << all[i].Name;
  }
  EXPECT_EQ(all.front().Name, "claude_code");
  EXPECT_EQ(all.back().Name, "harness2");
  EXPECT_EQ(EncodeHarness(*Find(all, "cline")),
            "{\"name\":\"cline\",\"display_name\":\"Cline\",\"detected\":false,\"config_path\":\"" +
                (Home() / ".cline/plugins/wispen.ts").string() +
                "\",\"telemetry_status\":\"missing\",\"capability\":\"plugin\",\"message\":"
                "\"Wispen Cline plugin was not found\"}");
  const std::map<std::string, std::string> messages = {
      {"antigravity_cli", "Antigravity hooks.json was not found"},
      {"opencode", "Wispen opencode plugin was not found"},
      {"cline", "Wispen Cline plugin was not found"},
      {"hermes", "Hermes config.yaml was not found"},
      {"cursor", "Cursor hooks.json was not found"},
      {"devin-cli", "Devin CLI endpoint hooks were not found"},
      {"devin-desktop", "Devin Desktop Cascade/Windsurf hooks.json was not found"},
      {"claude_cowork", "Claude Cowork telemetry is configured in Claude organization settings"},
      {"claude_code", "Claude settings file was not found"},
      {"codex_cli", "Codex config file was not found"},
      {"gemini_cli", "Gemini settings file was not found"},
      {"copilot_cli",
       "GitHub Copilot CLI telemetry is not configured; set COPILOT_OTEL_ENABLED=true and "
       "OTEL_EXPORTER_OTLP_ENDPOINT to the local OTLP HTTP receiver in your shell profile or "
       "Copilot CLI's launch environment"},
      {"factory",
       "Factory Droid telemetry is configured by the launch environment; set "
       "OTEL_TELEMETRY_ENDPOINT to the local OTLP HTTP receiver"},
      {"vscode", "VS Code settings.json was not found"},
      {"harness2", "Harness² has written no runs on this machine"},
  };
  for (const auto& [name, message] : messages) {
    EXPECT_EQ(Find(all, name)->Message, message) << name;
  }
  EXPECT_EQ(EncodeHarnesses({}), "[]");
}

TEST_F(HarnessTest, VersionProbe) {
  const std::string cursor = FakeProgram("cursor", "echo ' 1.2.3 '");
  Harness h = DiscoverCursor();
  EXPECT_TRUE(h.Detected);
  EXPECT_EQ(h.ExecutablePath, cursor);
  EXPECT_EQ(h.Version, "1.2.3");

  // Standard error is read too; a failing program is "unknown".
  FakeProgram("gemini", "echo 'gemini 0.9' >&2");
  EXPECT_EQ(DiscoverGemini().Version, "gemini 0.9");
  FakeProgram("droid", "echo 2.0; exit 3");
  EXPECT_EQ(DiscoverFactory().Version, "unknown");

  // A program that hangs, and one whose child keeps the output open after
  // it exits, end as "unknown" at the limit with nothing left running.
  const fs::path pids = TempDir() / "pids";
  const std::string record = "echo $$ >> '" + pids.string() + "'";
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"hangs", record + "; exec /bin/sleep 30"},
      {"child holds the pipe", "/bin/sh -c \"" + record + "; exec /bin/sleep 30\" & echo 1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(pids, ec);
    FakeProgram("codex", c.body);
    auto start = std::chrono::steady_clock::now();
    Harness codex = DiscoverCodex();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(codex.Detected);
    EXPECT_EQ(codex.Version, "unknown");
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    std::ifstream in(pids);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    for (int i = 0; i < 100 && ProcessAlive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(ProcessAlive(pid)) << pid;
  }
}

TEST_F(HarnessTest, SearchPathSkipsEmptyAndRelativeEntries) {
  // A checked-out repository with a planted ./claude and rel/claude.
  testutil::WriteFileOrDie("claude", "#!/bin/sh\necho planted\n");
  ::chmod("claude", 0755);
  fs::create_directories("rel");
  testutil::WriteFileOrDie("rel/claude", "#!/bin/sh\necho planted\n");
  ::chmod("rel/claude", 0755);
  SetEnv("PATH", ":.:rel::" + Bin().string());
  EXPECT_EQ(lookPath("claude"), "");
  // A file that is not executable, or a folder, is not a program.
  testutil::WriteFileOrDie(Bin() / "claude", "#!/bin/sh\n");
  EXPECT_EQ(lookPath("claude"), "");
  fs::create_directories(Bin() / "codex");
  EXPECT_EQ(lookPath("codex"), "");
  const std::string real = FakeProgram("claude", "echo 1");
  EXPECT_EQ(lookPath("claude"), real);
}

TEST(EndpointTests, LocalHostAndPort) {
  struct Case {
    std::string value;
    bool local;
  };
  const Case hosts[] = {
      {"http://127.0.0.1:4317", true},
      {"localhost:4317", true},
      {"HTTP://LocalHost", true},
      {"https://localhost.evil.example:4317", false},
      {"http://user@localhost:1/x", true},
      {"http://evil.example/?localhost", false},
      {"http://127.0.0.1.evil.example", false},
      {"", false},
  };
  for (const Case& c : hosts) EXPECT_EQ(localHostEndpoint(c.value), c.local) << c.value;
  // The URL test wants a scheme and, when the expected address names one, the port.
  EXPECT_FALSE(localOTLPEndpointMatches("localhost:4318", ""));
  EXPECT_TRUE(localOTLPEndpointMatches("http://localhost:9", ""));
  EXPECT_FALSE(localOTLPEndpointMatches("http://localhost", "http://127.0.0.1:4318"));
  EXPECT_TRUE(localOTLPEndpointMatches("http://LOCALHOST:4318", "http://127.0.0.1:4318"));
  EXPECT_EQ(shellExportValue("  export A = 1\nexport A=\"'x'\"\n", "A"), "x");
  EXPECT_EQ(shellExportValue("AB=1\n", "A"), "");
}

}  // namespace
}  // namespace wispen::endpoint::harness
