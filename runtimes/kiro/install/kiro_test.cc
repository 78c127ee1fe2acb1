#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/kiro/install/kiro.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class KiroTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("KIRO_HOME", std::nullopt);
  }
  fs::path UserFile() const { return Home() / ".kiro" / "hooks" / "wispen-endpoint.json"; }
};

TEST_F(KiroTest, InstallWritesFiveHooksWhereKiroHomeSays) {
  ASSERT_TRUE(InstallKiro("", "", true));
  EXPECT_EQ(Mode(UserFile()), 0644u);
  const json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"version", "hooks"}));
  EXPECT_EQ(At(doc, {"version"}), "\"v1\"");
  ASSERT_EQ(doc.Find("hooks")->items().size(), 5u);
  EXPECT_EQ(json::Encode(doc.Find("hooks")->items()[0],
                         json::WriteOptions{.indent = false, .keep_value_order = true}),
            "{\"name\":\"wispen-endpoint-telemetry-sessionstart\",\"description\":\"Wispen "
            "endpoint telemetry. Records local agent activity; makes no network calls.\","
            "\"trigger\":\"SessionStart\",\"action\":{\"type\":\"command\",\"command\":" +
                Q(Prefix("kiro") + " session-start") + "},\"timeout\":10,\"enabled\":true}");
  EXPECT_EQ(doc.Find("hooks")->items()[4].Find("name")->text(), "wispen-endpoint-telemetry-stop");
  EXPECT_EQ(At(doc.Find("hooks")->items()[1], {"timeout"}), "30");
  EXPECT_EQ(At(doc.Find("hooks")->items()[4], {"timeout"}), "45");
  const std::string once = testutil::ReadFileOrDie(UserFile());
  ASSERT_TRUE(InstallKiro("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), once);
  EXPECT_TRUE(KiroHookStatus("", "", true).installed);

  SetEnv("KIRO_HOME", "  " + (TempDir() / "kiro").string() + "\t");
  auto moved = InstallKiro("user", "", true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, (TempDir() / "kiro" / "hooks" / "wispen-endpoint.json").string());
  SetEnv("KIRO_HOME", "   ");
  EXPECT_EQ(KiroHookStatus("user", "", true).path, UserFile().string());
}

TEST_F(KiroTest, AFileHoldingAUsersHookIsRefused) {
  ASSERT_TRUE(InstallKiro("", "", true));
  std::string text = testutil::ReadFileOrDie(UserFile());
  const std::string mine =
      ",\n    {\"name\": \"mine\", \"trigger\": \"Stop\", \"action\": {\"type\": \"command\", "
      "\"command\": \"say hi\"}, \"enabled\": true}\n  ]\n}";
  text.replace(text.rfind("\n  ]\n}"), std::string("\n  ]\n}").size(), mine);
  testutil::WriteFileOrDie(UserFile(), text);
  const std::string want =
      UserFile().string() +
      " already defines a hook Wispen did not write (\"mine\"); Wispen owns that filename, so it "
      "will not overwrite it. Move that hook to another file in the same directory -- Kiro "
      "merges every hook file it finds -- and run the install again";
  auto install = InstallKiro("", "", true);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Message(), want);
  auto uninstall = UninstallKiro("", "", true);
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error().Message(), want);
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), text);

  for (const std::string seed : {" \n", "{broken", "{\"hooks\": 3}"}) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(UserFile(), seed);
    EXPECT_FALSE(KiroHookStatus("", "", true).installed);
    ASSERT_TRUE(InstallKiro("", "", true));
    EXPECT_TRUE(KiroHookStatus("", "", true).installed);
    testutil::WriteFileOrDie(UserFile(), seed);
    auto r = UninstallKiro("", "", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Kiro endpoint hooks removed");
    EXPECT_FALSE(fs::exists(UserFile()));
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
