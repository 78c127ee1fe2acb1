// The packages subcommands through the built tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "internal/intelapi/fake_intel.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

class DevkitPackagesTest : public testutil::TempHomeTest {
 protected:
  // Runs the tool with a clean environment and `input` on standard input.
  std::tuple<int, std::string, std::string> Run(const std::string& env, const std::string& args,
                                                 const std::string& input = "") {
    fs::create_directories(TempDir());
    fs::create_directories(Home());
    const std::string in = (TempDir() / "in").string(), out = (TempDir() / "out").string(),
                      err = (TempDir() / "err").string();
    testutil::WriteFileOrDie(in, input);
    std::string line = "cd '" + Home().string() + "' && env -i HOME='" + Home().string() +
                       "' PATH=/usr/bin:/bin GOENV=off " + env + " timeout 20 '" +
                       WISPEN_BINARY_DIR + "/tools/wispen-devkit' " + args + " <'" + in + "' >'" +
                       out + "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
};

TEST_F(DevkitPackagesTest, OfflineSubcommands) {
  struct Case {
    std::string args, input;
    int code;
    std::string out;  // stdout on success, stderr otherwise
  };
  const Case cases[] = {
      {"packages purl npm @acme/left_pad@=1.2.3 @acme/left_pad =1.2.3 registry ''", "", 0,
       "{\"purl\":\"pkg:npm/%40acme/left_pad@1.2.3\",\"exact\":true,\"made\":true}\n"},
      {"packages purl golang x github.com/o/r/v2/cmd/x v2.0.1 registry ''", "", 0,
       "{\"purl\":\"pkg:golang/github.com/o/r/v2@v2.0.1#cmd/x\",\"exact\":true,\"made\":true}\n"},
      {"packages purl npm x x '' git ''", "", 0, "{\"purl\":\"\",\"exact\":false,\"made\":false}\n"},
      {"packages check --fail-on bad 'npm i x'", "", 1,
       "wispen-devkit packages: --fail-on must be malware, error, warn or none, not \"bad\"\n"},
      {"packages check 'npm i ./x'", "", 0,
       "{\"route\":\"\",\"incomplete\":false,\"results\":[{\"command\":0,\"ecosystem\":\"npm\","
       "\"spec\":\"./x\",\"source\":\"path\",\"exact\":false,\"skipped\":\"path\",\"status\":"
       "\"skipped\",\"level\":\"unchecked\",\"malware\":false}],\"failures\":[\"\"]}\n"},
      {"packages servers",
       R"({"mcp_servers":[{"runtime":"cursor","server_name":"f","source_scope":"user","package":"pypi:mcp-fetch","package_registry":"public","launch":{"command":"uvx","args":["mcp-fetch==2024.1"]}}]})",
       0,
       "[{\"command\":0,\"ecosystem\":\"pypi\",\"spec\":\"mcp-fetch==2024.1\",\"name\":\"mcp-fetch\","
       "\"version\":\"==2024.1\",\"source\":\"registry\",\"purl\":\"pkg:pypi/mcp-fetch@2024.1\","
       "\"exact\":true,\"found_in\":[{\"runtime\":\"cursor\",\"name\":\"f\",\"scope\":\"user\"}]}]\n"},
      {"packages recorded",
       "{\"line\":\"npm i ./a\",\"dir\":\"/\",\"call_id\":\"c1\",\"time\":\"2024-01-02T00:00:00Z\"}\n"
       "{\"line\":\"npm i ./a\",\"dir\":\"/\",\"call_id\":\"c1\",\"time\":\"2024-01-03T00:00:00Z\"}\n",
       0,
       "{\"commands\":1,\"incomplete_commands\":0,\"recorded\":[{\"package\":{\"command\":0,"
       "\"ecosystem\":\"npm\",\"spec\":\"./a\",\"source\":\"path\",\"exact\":false,\"skipped\":"
       "\"path\"},\"installs\":1,\"first\":{\"time\":\"2024-01-02T00:00:00Z\"},\"last\":{\"time\":"
       "\"2024-01-02T00:00:00Z\"}}]}\n"},
      {"packages recorded", "{\"line\":\"x\",\"time\":\"soon\"}\n", 1,
       "wispen-devkit packages: line 1: time must be an RFC 3339 time, not \"soon\"\n"},
  };
  for (const Case& c : cases) {
    auto [code, out, err] = Run("", c.args, c.input);
    EXPECT_EQ(code, c.code) << c.args << "\n" << err;
    EXPECT_EQ(c.code == 0 ? out : err, c.out) << c.args;
  }
}

TEST_F(DevkitPackagesTest, CheckAgainstTheFake) {
  intelapi::FakeIntel fake;
  fake.Answer(200, R"({"type":"npm","name":"left-pad","version":"1.3.0","inputPurl":"pkg:npm/left-pad@1.3.0","alerts":[{"type":"x","action":"warn"}]})");
  auto [code, out, err] = Run("WISPEN_SOCKET_URL=" + fake.Base() + " SOCKET_ORG=acme SOCKET_API_TOKEN=tok",
                              "packages check --fail-on warn --strict 'npm i left-pad@1.3.0 git+https://h.invalid/r.git'");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\"route\":\"organization\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"failures\":[\"warn\",\"not checked: "), std::string::npos) << out;
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].user_agent, "wispen-devkit");

  auto [off_code, off_out, off_err] = Run("WISPEN_SOCKET=' Off '", "packages check 'npm i x'");
  EXPECT_EQ(off_code, 1);
  EXPECT_EQ(off_err, "wispen-devkit packages: Socket lookups are turned off (WISPEN_SOCKET=0)\n");
}

}  // namespace
}  // namespace wispen::devkit
