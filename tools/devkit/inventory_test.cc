// The inventory subcommand through the built tool, with a temporary HOME.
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

class DevkitInventoryTest : public testutil::TempHomeTest {
 protected:
  // Runs the tool with a clean environment, under `prefix` (a time limit or
  // a change of user).
  std::tuple<int, std::string, std::string> Devkit(const std::string& prefix,
                                                   const std::string& args) {
    const std::string out = (TempDir() / "out").string(), err = (TempDir() / "err").string();
    fs::create_directories(TempDir());
    std::string line = prefix + " env -i HOME='" + Home().string() +
                       "' PATH=/usr/bin:/bin timeout 10 '" + WISPEN_BINARY_DIR +
                       "/tools/wispen-devkit' inventory " + args + " >'" + out + "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
};

TEST_F(DevkitInventoryTest, ScanLine) {
  const std::string h = Home().string();
  testutil::WriteFileOrDie(Home() / ".cursor/mcp.json",
                           R"({"mcpServers":{"fs":{"command":"npx","args":["-y","@scope/fs"],"env":{"API_TOKEN":"Zq8vN3kLp0sX7wYt"}}}})");
  // A named pipe at a candidate path is refused at once instead of hanging.
  ASSERT_EQ(::mkfifo((Home() / ".cursor/hooks.json").c_str(), 0600), 0);
  auto [code, out, err] = Devkit(
      "", "scan --home '" + h +
              "' --no-working-dir --runtime cursor --contents --now 2024-05-01T12:00:00.9+02:00");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.rfind("{\"generated_at\":\"2024-05-01T10:00:00Z\",\"configs\":[{\"runtime\":\"cursor\",\"path\":\"" +
                          h + "/.cursor/mcp.json\"",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\"reason\":\"read " + h +
                     "/.cursor/hooks.json: not a regular file\",\"parser_status\":\"unreadable\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"server_name\":\"fs\""), std::string::npos);
  EXPECT_NE(out.find("\"package\":\"npm:@scope/fs\",\"package_registry\":\"public\""), std::string::npos);
  EXPECT_NE(out.find("\"API_TOKEN\":\"[REDACTED]\""), std::string::npos);
  EXPECT_EQ(out.find("Zq8vN3kLp0sX7wYt"), std::string::npos);

  std::tie(code, out, err) = Devkit("", "scan --working-dir /x --no-working-dir");
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("--working-dir and --no-working-dir cannot be combined"), std::string::npos) << err;
}

// Root reads any file; an ordinary user is refused, and the refusal is
// recorded on the file's record.
TEST_F(DevkitInventoryTest, OrdinaryUserIsRefused) {
  const std::string h = Home().string();
  testutil::WriteFileOrDie(Home() / ".cursor/mcp.json", "{}");
  testutil::WriteFileOrDie(Home() / ".codex/config.toml", "");
  ASSERT_EQ(::chmod((Home() / ".cursor/mcp.json").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((Home() / ".codex").c_str(), 0700), 0);
  for (fs::path p : {Home().parent_path(), Home(), Home() / ".cursor", TempDir()}) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0) << p;
  }
  auto [code, out, err] = Devkit("setpriv --reuid=65534 --regid=65534 --clear-groups",
                                 "scan --home '" + h + "' --no-working-dir --runtime cursor --runtime codex_cli");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\"path\":\"" + h + "/.cursor/mcp.json\",\"path_hash\""), std::string::npos);
  EXPECT_NE(out.find("\"exists\":true,\"readable\":false,\"reason\":\"permission denied\",\"parser_status\":\"unreadable\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"exists\":false,\"readable\":false,\"reason\":\"permission denied\",\"parser_status\":\"unreadable\""),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace wispen::devkit
