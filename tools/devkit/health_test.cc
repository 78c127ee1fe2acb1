// The health subcommand through the built tool, with a temporary HOME and
// system base.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

class DevkitHealthTest : public testutil::TempHomeTest {
 protected:
  std::tuple<int, std::string, std::string> Health(const std::string& args) {
    const std::string out = (TempDir() / "out").string(), err = (TempDir() / "err").string();
    fs::create_directories(TempDir());
    std::string line = "env -i HOME='" + Home().string() + "' ProgramData='" +
                       ProgramData().string() + "' PATH=/usr/bin:/bin timeout 60 '" +
                       WISPEN_BINARY_DIR + "/tools/wispen-devkit' health " + args + " >'" + out +
                       "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
  // "name status evidence" of each check, in order.
  static std::vector<std::string> Rows(const std::string& out) {
    std::vector<std::string> rows;
    auto v = json::Parse(out);
    EXPECT_TRUE(v && v->is_array()) << out;
    if (!v) return rows;
    for (const auto& c : v->items()) {
      auto text = [&](std::string_view k) {
        const json::Value* m = c.Find(k);
        return m ? m->text() : std::string();
      };
      rows.push_back(text("name") + " " + text("status") + " " + text("evidence"));
    }
    return rows;
  }
};

TEST_F(DevkitHealthTest, ChecksOfEachMode) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  fs::create_directories(UserBaseDir() / "config.json");
  auto [code, out, err] = Health("checks");
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(out.ends_with("]\n")) << out;
  EXPECT_EQ(Rows(out), (std::vector<std::string>{
                           "config fail target_is_directory",
                           "collector_config fail stat_failed",
                           "runtime_log warn missing_optional_file",
                           "runtime_log_permissions warn runtime_log_missing",
                           "collector_health warn health_check_unavailable",
                           "rules_store ok rules_store_loads",
                           "excerpt_plan ok excerpt_plan_built_in",
                       }));

  std::tie(code, out, err) =
      Health("checks --system --log-path " + (TempDir() / "s.jsonl").string());
  ASSERT_EQ(code, 0) << err;
  std::vector<std::string> rows = Rows(out);
  ASSERT_EQ(rows.size(), 8u) << out;
  EXPECT_EQ(rows[3], "runtime_log_permissions warn runtime_log_missing");
  EXPECT_EQ(rows[7], "runtime_log_access ok log_access_shared");

  // A configuration decoded from a file: a restricted system log without
  // its marker.
  const fs::path file = TempDir() / "cfg.json";
  const std::string log = (ProgramData() / "logs" / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, "");
  testutil::WriteFileOrDie(
      file, "{\"user_mode\":false,\"log_path\":\"" + log + "\",\"log_access\":\"restricted\"}");
  std::tie(code, out, err) = Health("checks --config " + file.string());
  ASSERT_EQ(code, 0) << err;
  rows = Rows(out);
  ASSERT_EQ(rows.size(), 8u) << out;
  EXPECT_EQ(rows[7], "runtime_log_access fail log_access_marker_missing");

  std::tie(code, out, err) = Health("checks --bogus");
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace wispen::devkit
