// The harness subcommands through the built tool: a temporary HOME and a
// PATH of fake runtimes only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

class DevkitHarnessTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(TempDir() / "bin");
  }
  void Fake(const std::string& name) {
    fs::path p = TempDir() / "bin" / name;
    testutil::WriteFileOrDie(p, "#!/bin/sh\necho " + name + " 1.0\n");
    ::chmod(p.c_str(), 0755);
  }
  std::tuple<int, std::string, std::string> Devkit(const std::string& args) {
    const std::string out = (TempDir() / "out").string(), err = (TempDir() / "err").string();
    std::string line = "env -i HOME='" + Home().string() + "' ProgramData='" +
                       ProgramData().string() + "' SHELL=/bin/sh PATH='" +
                       (TempDir() / "bin").string() + "' '" + WISPEN_BINARY_DIR +
                       "/tools/wispen-devkit' " + args + " >'" + out + "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
};

TEST_F(DevkitHarnessTest, DiscoverAndTargets) {
  auto [code, out, err] = Devkit("discover --all");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out.rfind("[{\"name\":\"claude_code\",", 0), 0u);
  EXPECT_NE(out.find("{\"name\":\"cline\",\"display_name\":\"Cline\",\"detected\":false,"
                     "\"config_path\":\"" +
                     Home().string() +
                     "/.cline/plugins/wispen.ts\",\"telemetry_status\":\"missing\","
                     "\"capability\":\"plugin\",\"message\":\"Wispen Cline plugin was not found\"}"),
            std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.find("\"detected\":true"), std::string::npos);
  std::tie(code, out, err) = Devkit("discover");
  EXPECT_EQ(out, "[]\n");

  // Only Claude Code and Copilot CLI present.
  Fake("claude");
  Fake("copilot");
  std::tie(code, out, err) = Devkit("discover");
  EXPECT_EQ(std::count(out.begin(), out.end(), '{'), 2) << out;
  EXPECT_NE(out.find("\"version\":\"claude 1.0\",\"executable_path\":\"" +
                     (TempDir() / "bin/claude").string() + "\""),
            std::string::npos)
      << out;
  struct Case {
    std::string selection;
    std::string want;
  };
  const Case cases[] = {
      {"auto",
       "{\"otlp\":[\"claude\"],\"hooks\":[\"claude\",\"copilot\"],\"skipped\":[],\"auto\":true}\n"},
      {"'Codex_CLI, claude'",
       "{\"otlp\":[\"codex\",\"claude\"],\"hooks\":[\"codex\",\"claude\"],\"skipped\":[],"
       "\"auto\":false}\n"},
      {"claude,claude-hooks,claude-code",
       "{\"otlp\":[\"claude\"],\"hooks\":[\"claude\"],\"skipped\":[],\"auto\":false}\n"},
      {"droid", "{\"otlp\":[],\"hooks\":[\"factory\"],\"skipped\":[],\"auto\":false}\n"},
      {"kilo_code", "{\"otlp\":[],\"hooks\":[\"kilo\"],\"skipped\":[],\"auto\":false}\n"},
      {"''", "{\"otlp\":[],\"hooks\":[],\"skipped\":[],\"auto\":false}\n"},
  };
  for (const Case& c : cases) {
    std::tie(code, out, err) = Devkit("targets " + c.selection);
    EXPECT_EQ(code, 0) << c.selection << err;
    EXPECT_EQ(out, c.want) << c.selection;
  }
  std::tie(code, out, err) = Devkit("targets auto,claude");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("unsupported harness \"auto\""), std::string::npos) << err;
}

TEST_F(DevkitHarnessTest, ConfigureAndRuntimeLog) {
  auto [code, out, err] = Devkit("configure gemini --endpoint http://127.0.0.1:4317");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out, Home().string() + "/.gemini/settings.json\n");
  std::tie(code, out, err) = Devkit("discover");
  EXPECT_EQ(out, "[]\n");
  std::tie(code, out, err) = Devkit("discover --all");
  EXPECT_NE(out.find("\"telemetry_status\":\"enabled\",\"capability\":\"otel_config\""),
            std::string::npos)
      << out;

  testutil::WriteFileOrDie(Home() / ".config/Code/User/settings.json", "[1]");
  std::tie(code, out, err) = Devkit("configure vscode --endpoint http://127.0.0.1:4318");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("VS Code settings JSON is invalid"), std::string::npos) << err;

  std::tie(code, out, err) = Devkit("runtime-log --log-path /data/P.jsonl");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "{\"requested_user_mode\":true,\"effective_user_mode\":true,\"requested_log_path\":"
            "\"/data/P.jsonl\",\"effective_log_path\":\"/data/P.jsonl\",\"reason\":\"explicit "
            "runtime log path\"}\n");
  std::tie(code, out, err) = Devkit("runtime-log --system");
  EXPECT_EQ(out, "{\"requested_user_mode\":false,\"effective_user_mode\":false,"
                 "\"requested_log_path\":\"" +
                     (ProgramData() / "Wispen/Endpoint/logs/runtime.jsonl").string() +
                     "\",\"effective_log_path\":\"" +
                     (ProgramData() / "Wispen/Endpoint/logs/runtime.jsonl").string() + "\"}\n");
}

}  // namespace
}  // namespace wispen::devkit
