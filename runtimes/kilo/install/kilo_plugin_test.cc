// Kilo Code's plug-in install, status and removal.
#include "runtimes/kilo/install/kilo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/plugin_test.h"
#include "lib/textquote/textquote.h"
#include "runtimes/opencode/install/opencode_plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class KiloPluginTest : public OpenCodePluginFileTest {};

TEST_F(KiloPluginTest, KiloInstallRebrandsAndRemovesTheStaleDefaultCopy) {
  const fs::path dir = TempDir() / "k";
  SetEnv("KILO_CONFIG_DIR", dir.string() + "\n");
  const fs::path file = dir / "plugin" / "wispen.ts";
  // An own copy in the default folder, which Kilo would load as well.
  const fs::path stale = Home() / ".config" / "kilo" / "plugin" / "wispen.ts";
  testutil::WriteFileOrDie(stale, "// wispen-managed-kilo-plugin:v1\n");

  auto installed = InstallKilo("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->plugin_path, file.string());
  EXPECT_EQ(installed->default_plugin_path, stale.string());
  EXPECT_EQ(installed->message,
            "Kilo Code endpoint hooks installed; removed the stale Wispen plugin at " +
                stale.string() +
                ", which Kilo would have loaded alongside the new one and reported every event "
                "twice");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(FirstLine(file), "// wispen-managed-kilo-plugin:v1");
  std::string text = testutil::ReadFileOrDie(file);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Has(text, "opencode"));
  EXPECT_TRUE(Has(text, "--platform kilo"));
  EXPECT_TRUE(Has(text, " kilo-event\""));

  // A stale copy that reappears is reported by status and removed by
  // uninstall.
  testutil::WriteFileOrDie(stale, "// wispen-managed-kilo-plugin:v1\n");
  KiloStatus status = KiloHookStatus("user", "", true);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.default_plugin_path, stale.string());
  EXPECT_TRUE(Has(status.message, "; a stale Wispen plugin also sits at " + stale.string()));

  struct Pure {
    const char* value;
    bool installed;
  };
  for (const Pure& p : {Pure{"1", false}, Pure{"true", true}}) {
    SetEnv("KILO_PURE", p.value);
    KiloStatus s = KiloHookStatus("user", "", true);
    EXPECT_EQ(s.installed, p.installed) << p.value;
    if (!p.installed) {
      EXPECT_EQ(s.message,
                "Kilo plugin is installed, but KILO_PURE=1 disables all external plugins, so "
                "Kilo will not load it");
    }
  }
  SetEnv("KILO_PURE", std::nullopt);

  auto removed = UninstallKilo("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(
      removed->message,
      "Kilo Code endpoint hooks removed; also removed the Wispen plugin at " + stale.string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(KiloPluginTest, KiloConfigDirThroughALinkToTheDefaultFindsNoStaleCopy) {
  const fs::path default_dir = Home() / ".config" / "kilo";
  fs::create_directories(default_dir);
  fs::create_directory_symlink(default_dir, TempDir() / "kilo-link");
  SetEnv("KILO_CONFIG_DIR", (TempDir() / "kilo-link").string());
  auto installed = InstallKilo("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->default_plugin_path, "");
  EXPECT_EQ(installed->message, "Kilo Code endpoint hooks installed");
  EXPECT_TRUE(fs::exists(default_dir / "plugin" / "wispen.ts"));
  EXPECT_TRUE(KiloHookStatus("user", "", true).installed);
}

TEST_F(KiloPluginTest, KiloRendererNamesTheTextItCannotRebrand) {
  const std::string templ = ExtensionTemplate("opencode");
  ASSERT_TRUE(renderKiloPluginTemplate(templ, "/h", "", ""));
  const std::vector<std::string> texts = {
      "// Wispen endpoint telemetry plugin for opencode.",
      "Symbol(\"wispen.opencode.cleanupSession\")",
      "WISPEN_OPENCODE_DEBUG",
      "service: \"wispen-opencode-plugin\"",
      "opencode: ctx?.app?.version,",
  };
  for (const std::string& t : texts) {
    std::string broken = templ;
    const size_t at = broken.find(t);
    ASSERT_NE(at, std::string::npos) << t;
    broken.erase(at, t.size());
    auto r = renderKiloPluginTemplate(broken, "/h", "", "");
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().Message(),
              "kilo plugin template is missing the " + textquote::Quote(t) + " text to rebrand");
  }
  // A template that still names the runtime after rebranding is refused.
  auto left = renderKiloPluginTemplate(templ + "// OpenCode\n", "/h", "", "");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Message(),
            "kilo plugin template still mentions opencode after rebranding");
  // A handler path that happens to name it is not the template's doing.
  EXPECT_TRUE(renderKiloPluginTemplate(templ, "/home/opencode/hooks", "", ""));
}

}  // namespace
}  // namespace wispen::endpoint::hooks
