// The devkit's hook subcommands, in process and through the built tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunHooks(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunHookcmd(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

struct Outcome {
  Status status;
  std::string out;
};

Outcome Call(Status (*run)(std::span<const std::string>, std::istream&, std::ostream&),
             std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out;
  Status s = run(args, in, out);
  return {std::move(s), out.str()};
}

class DevkitHooksTest : public testutil::TempHomeTest {};

TEST_F(DevkitHooksTest, InstallStatusUninstallPrintOneLine) {
  const std::string handler = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  const std::string settings = (Home() / ".claude" / "settings.json").string();
  Outcome r = Call(RunHooks, {"install", "--harness", "claude"});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "{\"installed\":true,\"binary_path\":\"" + handler + "\",\"settings_path\":\"" +
                       settings + "\",\"message\":\"Claude Code endpoint hooks installed\"}\n");
  EXPECT_TRUE(testutil::ReadFileOrDie(handler) ==
              testutil::ReadFileOrDie(std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks"));

  r = Call(RunHooks, {"status", "--harness", "claude", "--level", "user"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "{\"installed\":true,\"binary_path\":\"" + handler + "\",\"settings_path\":\"" +
                       settings + "\",\"message\":\"Claude Code endpoint hooks are installed\"}\n");

  r = Call(RunHooks, {"uninstall", "--harness", "claude"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "{\"installed\":false,\"settings_path\":\"" + settings +
                       "\",\"message\":\"Claude Code endpoint hooks removed\"}\n");

  r = Call(RunHooks, {"status", "--harness", "claude", "--level", "global"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "{\"installed\":false,\"message\":\"unknown hook level \\\"global\\\"\"}\n");

  // System mode names the system base directory's handler.
  r = Call(RunHooks, {"install", "--harness", "claude", "--system", "--log-path",
                      (TempDir() / "l.jsonl").string()});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_TRUE(fs::exists(ProgramData() / "Wispen" / "Endpoint" / "hooks" / "wispen-hooks"));
}

TEST_F(DevkitHooksTest, ErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"install", "--harness", "claude", "--level", "global"}, "unknown hook level \"global\""},
      {{"install", "--harness", "nosuch"}, "unknown hook target \"nosuch\""},
      {{"install"}, "--harness is required"},
  };
  for (const Case& c : cases) {
    Outcome r = Call(RunHooks, c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(r.out, "");
  }
  // Through the built tool: nothing on standard output, exit status 1.
  const fs::path out = TempDir() / "out";
  const fs::path err = TempDir() / "err";
  fs::create_directories(TempDir());
  const std::string line = "'" + std::string(WISPEN_BINARY_DIR) +
                           "/tools/wispen-devkit' hooks install --harness claude --level global >'" +
                           out.string() + "' 2>'" + err.string() + "'";
  int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(testutil::ReadFileOrDie(out), "");
  EXPECT_EQ(testutil::ReadFileOrDie(err),
            "wispen-devkit hooks: unknown hook level \"global\"\n");
  EXPECT_FALSE(fs::exists(Home() / ".claude"));
}

// An ordinary user installs into a home of their own: the settings file keeps
// its mode and stays theirs, and the handler is theirs too (root keeps a
// file's owner by giving it back; an ordinary user never needs to).
TEST(DevkitHooksAsUser, InstallsIntoTheirOwnHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user with setpriv";
  char tmpl[] = "/tmp/wispen-hooks-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path home = root / "home";
  testutil::WriteFileOrDie(home / ".claude" / "settings.json", "{\"model\": \"x\"}");
  ASSERT_EQ(::chmod((home / ".claude" / "settings.json").c_str(), 0644), 0);
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
  const std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=" +
      home.string() + " ProgramData=" + (root / "pd").string() + " '" +
      std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit' hooks install --harness claude >'" +
      (root / "out").string() + "' 2>&1";
  int status = std::system(line.c_str());
  const std::string out = testutil::ReadFileOrDie(root / "out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("\"message\":\"Claude Code endpoint hooks installed\"}"), std::string::npos)
      << out;
  struct stat st;
  ASSERT_EQ(::stat((home / ".claude" / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((home / ".wispen" / "endpoint" / "hooks" / "wispen-hooks").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST_F(DevkitHooksTest, HookcmdPrintsTheRecognition) {
  Outcome r = Call(RunHookcmd, {"--platform", "claude", "--word", "stop", "--",
                                "'/h/it'\\''s/wispen-hooks' --platform claude --log '' stop"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "{\"fields\":[\"/h/it's/wispen-hooks\",\"--platform\",\"claude\",\"--log\",\"\","
            "\"stop\"],\"executable\":\"/h/it's/wispen-hooks\",\"own\":true,\"runs\":true}\n");
  r = Call(RunHookcmd, {"--", "& 'C:\\w\\wispen-hooks.exe' --platform cortex --log 'l' stop; exit 1"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "{\"fields\":[\"\\u0026\",\"C:\\\\w\\\\wispen-hooks.exe\",\"--platform\",\"cortex\","
            "\"--log\",\"l\",\"stop\"],\"executable\":\"C:\\\\w\\\\wispen-hooks.exe\",\"own\":true,"
            "\"runs\":false}\n");
  EXPECT_FALSE(Call(RunHookcmd, {"--platform", "claude", "x"}).status);
}


TEST_F(DevkitHooksTest, SettingsFileRuntimesNameTheirFileUnderTheirOwnKey) {
  struct Case {
    const char* harness;
    const char* key;
    fs::path file;
    const char* name;
    // What the install says beyond "installed": Codex runs a new hook only
    // once the user trusts it.
    const char* installed = " endpoint hooks installed";
  };
  const Case cases[] = {
      {"codex", "hooks_path", Home() / ".codex" / "hooks.json", "Codex CLI",
       " endpoint hooks are installed, not trusted. Codex runs no hook until you trust it: open "
       "Codex, type /hooks and trust the Wispen hooks"},
      {"auggie", "settings_path", Home() / ".augment" / "settings.json", "Auggie CLI"},
      {"cortex", "hooks_path", Home() / ".snowflake" / "cortex" / "hooks.json", "Cortex Code"},
      {"factory", "settings_path", Home() / ".factory" / "settings.json", "Factory"},
      {"junie", "config_path", Home() / ".junie" / "config.json", "Junie CLI"},
      {"qwen", "settings_path", Home() / ".qwen" / "settings.json", "Qwen Code"},
  };
  const std::string handler = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  for (const Case& c : cases) {
    Outcome r = Call(RunHooks, {"install", "--harness", c.harness});
    ASSERT_TRUE(r.status) << c.harness << ": " << r.status.error().Message();
    EXPECT_EQ(r.out, "{\"installed\":true,\"binary_path\":\"" + handler + "\",\"" + c.key +
                         "\":\"" + c.file.string() + "\",\"message\":\"" + c.name +
                         c.installed + "\"}\n");
    r = Call(RunHooks, {"uninstall", "--harness", c.harness});
    ASSERT_TRUE(r.status) << c.harness;
    EXPECT_EQ(r.out, "{\"installed\":false,\"" + std::string(c.key) + "\":\"" +
                         c.file.string() + "\",\"message\":\"" + c.name +
                         " endpoint hooks removed\"}\n");
  }
  Outcome r = Call(RunHooks, {"install", "--harness", "junie", "--level", "project"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(),
            "Junie ignores hooks in a project's .junie/config.json as untrusted, so a "
            "project-scoped install would never run. Install at user scope, which covers every "
            "project on this machine");
}

}  // namespace
}  // namespace wispen::devkit
