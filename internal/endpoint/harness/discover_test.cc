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

#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/harness_support_test.h"
#include "lib/sys/sys.h"
#include "runtimes/antigravity/discover/discover.h"
#include "runtimes/claude/discover/discover.h"
#include "runtimes/codex/discover/discover.h"
#include "runtimes/copilot/discover/discover.h"
#include "runtimes/cursor/discover/discover.h"
#include "runtimes/devin/discover/discover.h"
#include "runtimes/devindesktop/discover/discover.h"
#include "runtimes/factory/discover/discover.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/goose/discover/discover.h"
#include "runtimes/harness2/discover/discover.h"
#include "runtimes/hermes/discover/discover.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;

Harness DiscoverClaude() { return runtimes::claude::discover::Detect(); }
Harness DiscoverCodex() { return runtimes::codex::discover::Detect(); }
Harness DiscoverGemini() { return runtimes::gemini::discover::Detect(); }
Harness DiscoverAntigravity() { return runtimes::antigravity::discover::Detect(); }
Harness discoverCopilotCLI(std::string_view expected) {
  return runtimes::copilot::discover::Detect(expected);
}
Harness DiscoverHermes() { return runtimes::hermes::discover::Detect(); }
Harness DiscoverFactory() { return runtimes::factory::discover::Detect(); }
Harness discoverVSCode(std::string_view expected) {
  return runtimes::vscode::discover::Detect(expected);
}
Harness DiscoverCursor() { return runtimes::cursor::discover::Detect(); }
Harness DiscoverDevin() { return runtimes::devin::discover::Detect(); }
Harness DiscoverDevinDesktop() { return runtimes::devindesktop::discover::Detect(); }
Harness DiscoverGoose() { return runtimes::goose::discover::Detect(); }
using runtimes::goose::discover::gooseSystemDesktopPaths;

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

TEST_F(HarnessTest, StatusRulesOverFixtureFiles) {
  const std::string own_cursor =
      "'/h/wispen-hooks' --platform cursor --log '/h/runtime.jsonl' pre-tool";
  const std::string own_hermes = "'/h/wispen-hooks' --platform hermes --log '/h/l.jsonl' pre-tool";
  const std::string own_ag = "'/h/wispen-hooks' --platform antigravity --log '/h/l.jsonl' pre-tool";
  const std::string claude_settings = (Home() / ".claude/settings.json").string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to HOME, or "./x" to the working folder
    std::map<std::string, std::string> env;
    std::function<Harness()> discover;
    std::string status;
    std::string message;
  };
  auto claude_env = [](const std::string& members) {
    return std::string("{\"env\":{") + members + "}}";
  };
  const Case cases[] = {
      {"claude telemetry switch as a string",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":\"true\",\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"http://127.0.0.1:4317\"")}},
       {},
       DiscoverClaude,
       "disabled",
       "CLAUDE_CODE_ENABLE_TELEMETRY is not enabled"},
      {"claude remote traces endpoint",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":1,\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"http://127.0.0.1:4317\",\"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT\":\"\","
                    "\"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT\":\"https://otel.example.com\"")}},
       {},
       DiscoverClaude,
       "misconfigured",
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT sends Claude telemetry away from localhost"},
      {"claude endpoint on a look-alike host",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":\"1\",\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"https://localhost.evil.example:4317\"")}},
       {},
       DiscoverClaude,
       "misconfigured",
       "OTLP endpoint does not point to localhost"},
      {"claude bare host and port",
       {{".claude/settings.json",
         claude_env("\"CLAUDE_CODE_ENABLE_TELEMETRY\":1.0,\"OTEL_EXPORTER_OTLP_ENDPOINT\":"
                    "\"localhost:4317\"")}},
       {},
       DiscoverClaude,
       "enabled",
       "Claude telemetry is configured for local OTLP"},
      {"claude settings not JSON",
       {{".claude/settings.json", "{oops"}},
       {},
       DiscoverClaude,
       "misconfigured",
       "Claude settings file " + claude_settings + " is not valid JSON: "},
      {"claude env missing",
       {{".claude/settings.json", "null"}},
       {},
       DiscoverClaude,
       "disabled",
       "Claude telemetry env is missing"},
      {"gemini target Local",
       {{".gemini/settings.json",
         "{\"telemetry\":{\"enabled\":true,\"target\":\"Local\",\"otlpEndpoint\":"
         "\"http://localhost:4317\",\"otlpProtocol\":\"grpc\",\"useCollector\":true}}"}},
       {},
       DiscoverGemini,
       "misconfigured",
       "Gemini telemetry target is not local"},
      {"gemini configured, empty outfile",
       {{".gemini/settings.json",
         "{\"telemetry\":{\"enabled\":\"TRUE\",\"target\":\"local\",\"outfile\":\"\","
         "\"otlpEndpoint\":\"http://localhost:4317\",\"otlpProtocol\":\"grpc\","
         "\"useCollector\":1}}"}},
       {},
       DiscoverGemini,
       "enabled",
       "Gemini telemetry is configured for local OTLP; project settings and environment "
       "variables may override this user config"},
      {"gemini endpoint on a look-alike host",
       {{".gemini/settings.json",
         "{\"telemetry\":{\"enabled\":true,\"target\":\"local\",\"otlpEndpoint\":"
         "\"https://localhost.evil.example:4317\",\"otlpProtocol\":\"grpc\"}}"}},
       {},
       DiscoverGemini,
       "misconfigured",
       "Gemini OTLP endpoint does not point to localhost"},
      {"codex words only in comments",
       {{".codex/config.toml", "# [otel]\n# exporter otlp-http at localhost\nmodel = \"x\"\n"}},
       {},
       DiscoverCodex,
       "enabled",
       "Codex telemetry is configured for local OTLP"},
      {"codex without exporter",
       {{".codex/config.toml", "[otel]\nenvironment = \"dev\"\n"}},
       {},
       DiscoverCodex,
       "disabled",
       "Codex OTEL exporter is not configured"},
      {"copilot profile export in quotes",
       {{".bash_profile", "export COPILOT_OTEL_ENABLED=\"true\"\n"}},
       {},
       [] { return discoverCopilotCLI(""); },
       "enabled",
       "GitHub Copilot CLI telemetry is configured for local OTLP HTTP"},
      {"copilot file exporter in the environment",
       {{".bash_profile", "export COPILOT_OTEL_ENABLED=true\n"}},
       {{"COPILOT_OTEL_FILE_EXPORTER_PATH", "/tmp/x.jsonl"}},
       [] { return discoverCopilotCLI(""); },
       "misconfigured",
       "GitHub Copilot CLI file exporter is configured and will bypass local OTLP"},
      {"copilot profile without its variables",
       {{".bash_profile", "export PATH=/bin\n"}},
       {},
       [] { return discoverCopilotCLI(""); },
       "disabled",
       "GitHub Copilot CLI OTel env is not configured"},
      {"copilot endpoint alone turns the export on",
       {{".bash_profile", "export OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4318\n"}},
       {},
       [] { return discoverCopilotCLI("http://127.0.0.1:4318"); },
       "enabled",
       "GitHub Copilot CLI telemetry is configured for local OTLP HTTP"},
      {"copilot endpoint with the switch off",
       {{".bash_profile", "COPILOT_OTEL_ENABLED=false\nOTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4318\n"}},
       {},
       [] { return discoverCopilotCLI("http://127.0.0.1:4318"); },
       "disabled",
       "GitHub Copilot CLI OTel env is not configured"},
      {"copilot endpoint without the expected port",
       {{".bash_profile", "COPILOT_OTEL_ENABLED=1\nCOPILOT_OTEL_ENDPOINT=http://localhost\n"}},
       {},
       [] { return discoverCopilotCLI("http://127.0.0.1:4318"); },
       "misconfigured",
       "GitHub Copilot CLI OTLP endpoint does not point to localhost"},
      {"copilot endpoint with upper-case host and the port",
       {{".bash_profile", "COPILOT_OTEL_ENABLED=1\nCOPILOT_OTEL_ENDPOINT=http://LOCALHOST:4318\n"}},
       {},
       [] { return discoverCopilotCLI("http://127.0.0.1:4318"); },
       "enabled",
       "GitHub Copilot CLI telemetry is configured for local OTLP HTTP"},
      {"factory profile on a fish shell",
       {{".profile", "export OTEL_TELEMETRY_ENDPOINT='http://127.0.0.1:4318'\n"}},
       {{"SHELL", "/usr/bin/fish"}},
       DiscoverFactory,
       "enabled",
       "Factory Droid telemetry is configured for local OTLP HTTP"},
      {"factory endpoint on a look-alike host",
       {{".bash_profile", "export OTEL_TELEMETRY_ENDPOINT=https://localhost.evil.example\n"}},
       {},
       DiscoverFactory,
       "misconfigured",
       "Factory Droid OTEL endpoint does not point to localhost"},
      {"vscode switch off with a local endpoint",
       {{".config/Code/User/settings.json",
         "// mine\n{\n  \"github.copilot.chat.otel.enabled\": false,\n"
         "  \"github.copilot.chat.otel.otlpEndpoint\": \"http://127.0.0.1:4318\", /* c */\n}\n"}},
       {},
       [] { return discoverVSCode(""); },
       "enabled",
       "VS Code Copilot OTel is configured for local OTLP HTTP"},
      {"vscode file exporter",
       {{".config/Code/User/settings.json",
         "{\"github.copilot.chat.otel.exporterType\": \"file\"}"}},
       {},
       [] { return discoverVSCode(""); },
       "misconfigured",
       "VS Code Copilot OTel file exporter is configured and will bypass local OTLP"},
      {"vscode invalid",
       {{".config/Code/User/settings.json", "[1]"}},
       {},
       [] { return discoverVSCode(""); },
       "misconfigured",
       "VS Code settings JSON is invalid"},
      {"cursor own hook",
       {{".cursor/hooks.json",
         "{\"version\":1,\"hooks\":{\"preToolUse\":[{\"command\":\"" + own_cursor + "\"}]}}"}},
       {},
       DiscoverCursor,
       "enabled",
       "Cursor endpoint hooks are configured"},
      {"cursor unparsable",
       {{".cursor/hooks.json", "{\"hooks\": ["}},
       {},
       DiscoverCursor,
       "disabled",
       "Cursor hooks exist but endpoint hooks were not found"},
      {"antigravity project file",
       {{"./.agents/hooks.json",
         "{\"wispen-endpoint\":{\"Stop\":[{\"command\":\"" + own_ag + "\"}]}}"},
        {".gemini/config/hooks.json", "{}"}},
       {},
       DiscoverAntigravity,
       "enabled",
       "Antigravity endpoint hooks are configured"},
      {"antigravity legacy schema in the project file",
       {{"./.agents/hooks.json",
         "{\"wispen-endpoint\":{\"Stop\":[{\"hooks\":[{\"command\":\"" + own_ag + "\"}]}]}}"}},
       {},
       DiscoverAntigravity,
       "disabled",
       "Wispen's Antigravity CLI hooks use the legacy schema, which Antigravity does not run; "
       "rerun wispen endpoint hooks install --harness antigravity --level project to rewrite "
       "them"},
      {"antigravity foreign hooks only",
       {{".gemini/config/hooks.json", "{\"mine\":{\"Stop\":[{\"command\":\"echo\"}]}}"}},
       {},
       DiscoverAntigravity,
       "disabled",
       "Antigravity hooks exist but endpoint hooks were not found"},
      {"antigravity invalid",
       {{".gemini/config/hooks.json", "[]"}},
       {},
       DiscoverAntigravity,
       "misconfigured",
       "Antigravity hooks JSON is invalid"},
      {"hermes own hook",
       {{".hermes/config.yaml",
         "hooks:\n  pre_tool_call:\n    - command: \"" + own_hermes + "\"\n"}},
       {},
       DiscoverHermes,
       "enabled",
       "Hermes Agent endpoint hooks are configured"},
      {"hermes hooks of another shape",
       {{".hermes/config.yaml", "hooks: [1, 2]\n"}},
       {},
       DiscoverHermes,
       "misconfigured",
       "Hermes config.yaml is invalid"},
      {"hermes empty file",
       {{".hermes/config.yaml", ""}},
       {},
       DiscoverHermes,
       "disabled",
       "Hermes config exists but endpoint hooks were not found"},
      {"devin session database only",
       {{".local/share/devin/cli/sessions.db", "SQLite format 3"}},
       {},
       DiscoverDevin,
       "missing",
       "Devin CLI endpoint hooks were not found Session history found at " +
           (Home() / ".local/share/devin/cli/sessions.db").string() +
           "; read it with wispen endpoint devin sync."},
      {"devin desktop own hook",
       {{".codeium/windsurf/hooks.json",
         "{\"hooks\":{\"pre_run_command\":[{\"command\":\"'/h/wispen-hooks' --platform "
         "devin-desktop --log '/h/l' pre-tool\"}]}}"}},
       {},
       DiscoverDevinDesktop,
       "enabled",
       "Devin Desktop Cascade/Windsurf endpoint hooks are configured; generate a Devin Desktop "
       "event and check the Wispen runtime log to validate hook execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const char* dir :
         {".claude", ".gemini", ".codex", ".cursor", ".hermes", ".config", ".codeium", ".local"}) {
      fs::remove_all(Home() / dir, ec);
    }
    for (const char* file : {".bash_profile", ".profile"}) fs::remove(Home() / file, ec);
    fs::remove_all(".agents", ec);
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<testutil::ScopedEnv>(name.c_str(), value));
    }
    for (const auto& [rel, content] : c.files) {
      fs::path p = rel.rfind("./", 0) == 0 ? fs::current_path() / rel.substr(2) : Home() / rel;
      testutil::WriteFileOrDie(p, content);
    }
    Harness h = c.discover();
    EXPECT_EQ(h.TelemetryStatus, c.status);
    if (c.name == "claude settings not JSON") {
      EXPECT_EQ(h.Message.rfind(c.message, 0), 0u) << h.Message;
    } else {
      EXPECT_EQ(h.Message, c.message);
    }
    if (c.name == "devin session database only") {
      EXPECT_TRUE(h.Detected);
    }
    if (c.name == "antigravity project file") {
      EXPECT_EQ(h.ConfigPath, (fs::current_path() / ".agents/hooks.json").string());
      EXPECT_TRUE(h.Detected);
    }
  }
}

TEST_F(HarnessTest, GooseDesktopBundleCountsOnlyWithItsInfoPlist) {
  const fs::path bundle = TempDir() / "Applications/Goose.app";
  const fs::path entry = TempDir() / "goose.desktop";
  fs::create_directories(bundle / "Contents");
  testutil::Override list{gooseSystemDesktopPaths, [&] {
                            return std::vector<std::string>{bundle.string(), entry.string()};
                          }};
  EXPECT_FALSE(DiscoverGoose().Detected);
  // A plain candidate counts as a file or a folder.
  testutil::WriteFileOrDie(entry, "[Desktop Entry]\n");
  EXPECT_EQ(DiscoverGoose().ExecutablePath, entry.string());
  testutil::WriteFileOrDie(bundle / "Contents/Info.plist", "<plist/>");
  Harness h = DiscoverGoose();
  EXPECT_TRUE(h.Detected);
  EXPECT_EQ(h.ExecutablePath, bundle.string());
  EXPECT_EQ(h.Version, "");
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

// Harness² is here when one of its runs directories is; its status counts
// the trajectories whose cursor matches the file's size and time.
TEST_F(HarnessTest, Harness2RunsDirectory) {
  const std::string codex = "{\"type\":\"thread.started\",\"thread_id\":\"th1\"}\n";
  const fs::path runs = Home() / "harness2/runs";
  const fs::path state = Home() / ".wispen/endpoint/state/harness2.json";
  // Two trajectories, the first collected as it is now.
  auto trajectories = [&] {
    for (const char* run : {"a", "b"}) {
      testutil::WriteFileOrDie(runs / run / "trajectory.jsonl", codex);
      fs::last_write_time(runs / run / "trajectory.jsonl",
                          std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                              std::chrono::seconds(1700000000))));
    }
  };
  auto cursor = [&](const fs::path& file) {
    const auto mtime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
    return "{\"version\":1,\"files\":{\"" + file.string() +
           "\":{\"session_id\":\"th1\",\"size_bytes\":" + std::to_string(codex.size()) +
           ",\"mod_time_unix_ms\":" + std::to_string(mtime.count()) + ",\"line\":1}}}";
  };
  struct Case {
    std::string name;
    std::function<void()> fixture;
    bool detected;
    std::string status;
    std::string message;  // a final "*" compares the prefix
  };
  const std::vector<Case> cases = {
      {"no runs directory", [] {}, false, "missing",
       "Harness² has written no runs on this machine"},
      {"an empty runs directory", [&] { fs::create_directories(runs); }, true, "missing",
       "Harness² has written no trajectories on this machine"},
      {"none collected", trajectories, true, "disabled",
       "2 Harness² trajectory(ies) present and none collected; run `wispen endpoint harness2 "
       "sync`"},
      {"one of two collected",
       [&] {
         trajectories();
         testutil::WriteFileOrDie(state, cursor(runs / "a/trajectory.jsonl"));
       },
       true, "enabled",
       "Harness² trajectory telemetry collected for 1 of 2 trajectory(ies); run `wispen endpoint "
       "harness2 sync` to catch up"},
      {"cursor file not JSON",
       [&] {
         trajectories();
         testutil::WriteFileOrDie(state, "{");
       },
       true, "misconfigured", "Harness² collector state could not be read: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() / "harness2");
    fs::remove_all(Home() / ".wispen");
    c.fixture();
    Harness h = runtimes::harness2::discover::Detect();
    EXPECT_EQ(h.Name, "harness2");
    EXPECT_EQ(h.Capability, "session_log");
    EXPECT_EQ(h.Detected, c.detected);
    EXPECT_EQ(h.ConfigPath, runs.string());
    EXPECT_EQ(h.TelemetryStatus, c.status);
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(h.Message.starts_with(c.message.substr(0, c.message.size() - 1))) << h.Message;
    } else {
      EXPECT_EQ(h.Message, c.message);
    }
  }
  // A runs directory named by the variable is the one looked at.
  SetEnv("HARNESS2_RUNS_DIR", (TempDir() / "elsewhere").string());
  EXPECT_EQ(runtimes::harness2::discover::Detect().ConfigPath, (TempDir() / "elsewhere").string());
}

}  // namespace
}  // namespace wispen::endpoint::harness
