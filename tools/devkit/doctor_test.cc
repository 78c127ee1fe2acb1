// The doctor and diagnostics subcommands through the built tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

class DevkitDoctorTest : public testutil::TempHomeTest {
 protected:
  std::tuple<int, std::string> Devkit(const std::string& args, const std::string& input = "") {
    fs::create_directories(TempDir());
    const std::string in = (TempDir() / "in").string(), out = (TempDir() / "out").string();
    testutil::WriteFileOrDie(in, input);
    std::string line = "env -i HOME='" + Home().string() + "' ProgramData='" +
                       ProgramData().string() + "' PATH=/usr/bin:/bin timeout 60 '" +
                       WISPEN_BINARY_DIR + "/tools/wispen-devkit' " + args + " <'" + in + "' >'" +
                       out + "' 2>/dev/null";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out)};
  }
};

TEST_F(DevkitDoctorTest, PlanLayoutAndManagerChoice) {
  const std::string cfg = (Home() / ".wispen" / "endpoint" / "config.json").string();
  auto [rc, out] = Devkit("doctor plan",
                          R"({"checks":[{"name":"service","status":"warn","severity":"medium"},
                              {"name":"last_event","target":"/L","status":"warn","severity":"low",
                               "evidence":"runtime_log_missing"}],
                             "status":{"log_path":"/L","user_mode":true,"service_loaded":false},
                             "service_manager":{"available":true,"reason":"","kind":"systemd"}})");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "{\n"
            "  \"fixes\": [\n"
            "    {\n"
            "      \"action\": \"repair_collector_service\",\n"
            "      \"target\": \"" +
                cfg +
                "\",\n"
                "      \"message\": \"recreate managed collector config and systemd unit "
                "definition\"\n"
                "    },\n"
                "    {\n"
                "      \"action\": \"create_runtime_log\",\n"
                "      \"target\": \"/L\",\n"
                "      \"message\": \"create runtime log file and parent directory\"\n"
                "    }\n"
                "  ],\n"
                "  \"skipped\": []\n"
                "}\n");
  std::tie(rc, out) = Devkit("doctor plan", R"({"checks":[{"name":"service","status":"warn"}],
      "status":{"log_path":"/L","user_mode":true},
      "service_manager":{"available":false,"reason":"no manager","kind":"none"}})");
  ASSERT_EQ(rc, 0);
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc) << out;
  EXPECT_TRUE(doc->Find("fixes")->items().empty());
  ASSERT_EQ(doc->Find("skipped")->items().size(), 1u);
  EXPECT_EQ(doc->Find("skipped")->items()[0].Find("message")->text(), "no manager");
  std::tie(rc, out) = Devkit("doctor plan", "{");
  EXPECT_EQ(rc, 1);
}

TEST_F(DevkitDoctorTest, SyntheticEvent) {
  auto [rc, out] = Devkit("diagnostics synthetic-event elastic");
  ASSERT_EQ(rc, 0);
  auto e = json::Parse(out);
  ASSERT_TRUE(e) << out;
  EXPECT_EQ(json::Encode(*e->Find("destination")),
            R"({"mode":"local_jsonl","status":"configured","type":"elastic"})");
  EXPECT_EQ(e->Find("message")->text(), "Wispen endpoint pipeline validation event");
  std::tie(rc, out) = Devkit("diagnostics synthetic-event sentinel");
  ASSERT_EQ(rc, 0);
  e = json::Parse(out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Find("destination")->Find("mode")->text(), "azure_monitor_agent_custom_json_logs");
}

}  // namespace
}  // namespace wispen::devkit
