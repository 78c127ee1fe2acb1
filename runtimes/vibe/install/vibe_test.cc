#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/toml_hooks_test.h"
#include "lib/toml/toml.h"
#include "runtimes/vibe/install/vibe.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class VibeHooksTest : public TomlHookFileTest {
 protected:
  void SetUp() override {
    TomlHookFileTest::SetUp();
    SetEnv("VIBE_HOME", (TempDir() / "vb").string());
  }
  fs::path Vibe() const { return TempDir() / "vb" / "hooks.toml"; }
};

TEST_F(VibeHooksTest, VibeBlocksKeepTrailingNotesAndLeaveAnEmptyFile) {
  ASSERT_TRUE(InstallVibe("", "", true));
  const std::string text = testutil::ReadFileOrDie(Vibe());
  auto data = toml::Decode(text);
  ASSERT_TRUE(data);
  const json::Value& hooks = *data->Find("hooks");
  ASSERT_EQ(hooks.size(), 8u);
  const char* types[] = {"session_start", "session_end", "pre_agent", "post_agent",
                         "pre_tool",      "post_tool",   "post_llm",  "notification"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(hooks.items()[i].Find("name")->text(), std::string("wispen-endpoint-") + types[i]);
    EXPECT_EQ(hooks.items()[i].Find("type")->text(), types[i]);
    EXPECT_EQ(hooks.items()[i].Find("command")->text(), Prefix("mistral_vibe") + " vibe-event");
  }
  EXPECT_EQ(text.find("[[hooks]]\nname = 'wispen-endpoint-session_start'\ntype = 'session_start'\n"
                      "command = \"" +
                      Prefix("mistral_vibe") + " vibe-event\"\ntimeout = 10\n"),
            text.find('\n') + 1);
  EXPECT_TRUE(VibeHookStatus("", "", true).installed);
  // A note after the last own block survives its removal.
  testutil::WriteFileOrDie(Vibe(), text + "# my note\n\n");
  auto un = UninstallVibe("", "", true);
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(Vibe()), "# my note\n");
  // Removing the only content leaves an empty file.
  testutil::WriteFileOrDie(Vibe(), text);
  ASSERT_TRUE(UninstallVibe("", "", true));
  EXPECT_TRUE(fs::exists(Vibe()));
  EXPECT_EQ(testutil::ReadFileOrDie(Vibe()), "");
  EXPECT_FALSE(VibeHookStatus("", "", true).installed);
  // A blank home variable counts as unset.
  SetEnv("VIBE_HOME", "  ");
  auto path = vibeConfigPath("");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, Home() / ".vibe" / "hooks.toml");
}

TEST_F(VibeHooksTest, RefusalsWriteNothing) {
  fs::create_directories(Vibe().parent_path());
  const std::string multi =
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"\"\"\nnotify-send done\"\"\"\n";
  struct Case {
    std::string name;
    std::string text, want;  // "" for a successful install
  };
  const Case cases[] = {
      {"inline array", "hooks = [{type = \"x\"}]\n",
       Vibe().string() +
           " defines `hooks` as an inline array, and TOML does not allow [[hooks]] entries to be "
           "added after one -- appending would leave a hooks file Vibe refuses to load. Rewrite "
           "the existing hooks as [[hooks]] blocks and run the install again"},
      {"not toml", "[x\n", Vibe().string() + " is not valid TOML (toml: line "},
      {"multi-line foreign command", multi, ""},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(Vibe(), c.text);
    auto r = InstallVibe("", "", true);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(Entries(Vibe()), 9u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(testutil::ReadFileOrDie(Vibe()), c.text) << c.name;
  }
  // The not-TOML message ends with the way out.
  testutil::WriteFileOrDie(Vibe(), "[x\n");
  auto bad = InstallVibe("", "", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().ends_with(
      "). Vibe refuses to load a hooks file it cannot parse, so Wispen will not write into one "
      "-- fix the file and run the install again"));

  for (const char* level : {"project", "team"}) {
    auto v = InstallVibe(level, "", true);
    ASSERT_FALSE(v);
    if (std::string_view(level) == "team") {
      EXPECT_EQ(v.error().Message(), "unknown hook level \"team\"");
      continue;
    }
    EXPECT_EQ(v.error().Message(),
              "Mistral Vibe has no project-scoped hook configuration: it reads one user-level "
              "hooks.toml. Install at user scope, which covers every project on this machine, or "
              "point VIBE_HOME at a per-project data root and install again under it");
    EXPECT_EQ(VibeHookStatus(level, "", true).message, v.error().Message());
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
