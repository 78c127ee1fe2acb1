// The logscan and integrations subcommands through the built tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

class DevkitLogscanTest : public testutil::TempHomeTest {
 protected:
  std::tuple<int, std::string, std::string> Devkit(const std::string& args) {
    const std::string out = (TempDir() / "out").string(), err = (TempDir() / "err").string();
    std::string line = "env -i HOME='" + Home().string() + "' PATH=/nonexistent '" +
                       WISPEN_BINARY_DIR + "/tools/wispen-devkit' " + args + " >'" + out +
                       "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
  std::string Log() const { return (TempDir() / "runtime.jsonl").string(); }
};

TEST_F(DevkitLogscanTest, Scans) {
  testutil::WriteFileOrDie(
      Log(),
      R"({"timestamp":"2026-05-01T10:00:00.5+02:00","event":{"action":"prompt.submitted"},"harness":{"name":"antigravity","collection_method":"hook"},"session":{"id":"b"},"content":{"hash":"h2"}})" "\n"
      R"({"timestamp":"2026-05-01T09:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"antigravity_cli","collection_method":"hook"},"session":{"id":"b"},"content":{"hash":"h1"}})" "\n"
      R"({"timestamp":"2026-05-01T07:00:00Z","harness":{"name":"antigravity_cli","collection_method":"hook"},"session":{"id":"a"}})" "\n"
      R"({"harness":{"name":"claude_cowork","collection_method":"otlp"}})" "\n");
  struct Case {
    std::string args, out;
  } cases[] = {
      {"hook-coverage LOG antigravity antigravity_cli",
       R"({"from":{"a":"2026-05-01T07:00:00.000000000Z","b":"2026-05-01T08:00:00.500000000Z"},)"
       R"("prompts":{"b":["h1","h2"]}})" "\n"},
      {"hook-coverage LOG nothing antigravity_cli", "{}\n"},
      {"codex-usage LOG", "0 0 0\n"},
      {"last LOG claude_cowork", "0001-01-01T00:00:00.000000000Z found\n"},
      {"last LOG claude_cowork ' otlp'", "0001-01-01T00:00:00.000000000Z not found\n"},
      {"last LOG antigravity_cli hook", "2026-05-01T09:00:00.000000000Z found\n"},
      {"recent LOG claude_cowork", "true\n"},
      {"since LOG antigravity_cli 2026-05-01T09:00:00Z", "true\n"},
      {"since LOG claude_cowork 0001-01-01T00:00:00Z", "false\n"},
      {"first LOG", "2026-05-01T08:00:00.500000000Z\n"},
      {"first MISSING", "not found\n"},
  };
  for (const Case& k : cases) {
    std::string args = k.args;
    if (auto at = args.find("MISSING"); at != std::string::npos) {
      args.replace(at, 7, "'" + (TempDir() / "none").string() + "'");
    }
    if (auto at = args.find("LOG"); at != std::string::npos) args.replace(at, 3, "'" + Log() + "'");
    auto [code, out, err] = Devkit("logscan " + args);
    EXPECT_EQ(code, 0) << k.args << ": " << err;
    EXPECT_EQ(out, k.out) << k.args;
  }
  auto [code, out, err] = Devkit("logscan since '" + Log() + "' x yesterday");
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("cannot parse"), std::string::npos) << err;
}

TEST_F(DevkitLogscanTest, Integrations) {
  auto [code, out, err] = Devkit(
      "integrations print-config openclaw --sample-rate ' 0.5 ' --capture-content --endpoint "
      "http://127.0.0.1:4999");
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("        sampleRate: 0.5,\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        endpoint: \"http://127.0.0.1:4999\",\n"), std::string::npos);
  EXPECT_NE(out.find("          enabled: true,\n"), std::string::npos);

  std::tie(code, out, err) = Devkit("integrations print-config cowork --headers ' '");
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("Headers:\n  (none)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("OTLP endpoint:\n  http://127.0.0.1:4318\n"), std::string::npos) << out;

  testutil::WriteFileOrDie(
      Log(), R"({"timestamp":"2026-05-01T10:00:00Z","harness":{"name":"openclaw_gateway","collection_method":"otlp"}})" "\n");
  std::tie(code, out, err) = Devkit("integrations status openclaw --log-path '" + Log() + "'");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out,
            R"({"name":"openclaw_gateway","display_name":"OpenClaw Gateway",)"
            R"("configuration":"gateway_configured","last_event_observed":true,)"
            R"("last_event_observed_at":"2026-05-01T10:00:00Z","message":"OpenClaw OTLP-derived )"
            R"(events have been observed in the endpoint runtime log"})" "\n");
  std::tie(code, out, err) = Devkit("integrations status vscode --log-path '" + Log() + "'");
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find(R"("name":"vscode","display_name":"VS Code","detected":false,)"),
            std::string::npos)
      << out;

  std::tie(code, out, err) = Devkit("integrations status cowork");
  EXPECT_EQ(code, 1);
  std::tie(code, out, err) = Devkit("integrations print-config cursor");
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace wispen::devkit
