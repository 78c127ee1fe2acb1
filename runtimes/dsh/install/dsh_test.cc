#include "runtimes/dsh/install/dsh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_test.h"
#include "lib/yaml/tree.h"
#include "runtimes/dsh/install/dsh_detail.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

constexpr const char* kBridgePkg = "@deepseek-ai/dsh-hooks-claude-code";
constexpr const char* kProtocolPkg = "@deepseek-ai/dsh-hook-protocol";

class DshTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("DSH_HOME", "  " + DshHome().string() + " ");
    fs::create_directories(TempDir() / "emptybin");
    SetEnv("PATH", (TempDir() / "emptybin").string());
  }
  fs::path DshHome() const { return TempDir() / "dh"; }
  fs::path HooksFile() const { return DshHome() / "wispen-endpoint-hooks.json"; }
  fs::path Patch() const { return DshHome() / "cordis.patch.yml"; }
  fs::path Skill() const { return DshHome() / "skills" / "wispen-endpoint" / "SKILL.md"; }
  fs::path DshPackage() const {
    return TempDir() / "global" / "lib" / "node_modules" / "@deepseek-ai" / "dsh";
  }

  static void Package(const fs::path& dir, const std::string& name, const std::string& version,
                      bool with_peer = false) {
    fs::create_directories(dir);
    testutil::WriteFileOrDie(
        dir / "package.json",
        "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"" +
            (with_peer ? ",\"peerDependencies\":{\"" + std::string(kProtocolPkg) +
                             "\":\"*\",\"@deepseek-ai/dsh-core\":\"*\"}"
                       : "") +
            "}");
  }
  // A bridge and protocol in node_modules under `base`.
  static void Bridge(const fs::path& base, const std::string& version,
                     const std::string& protocol_version) {
    Package(base / "node_modules" / kBridgePkg, kBridgePkg, version, true);
    Package(base / "node_modules" / kProtocolPkg, kProtocolPkg, protocol_version);
    Package(base / "node_modules" / "@deepseek-ai" / "dsh-core", "@deepseek-ai/dsh-core", version);
  }
  // dsh installed as a global package whose launcher on PATH links to
  // lib/bin.js; running it would leave a marker file.
  void InstallDshPackage(bool ships_bridge) {
    Package(DshPackage(), "@deepseek-ai/dsh", "1.3.0");
    if (ships_bridge) Bridge(DshPackage(), "1.3.0", "1.3.0");
    fs::create_directories(DshPackage() / "lib");
    testutil::WriteFileOrDie(DshPackage() / "lib" / "bin.js",
                             "#!/bin/sh\ntouch '" + (TempDir() / "ran").string() + "'\n");
    fs::permissions(DshPackage() / "lib" / "bin.js", fs::perms::owner_all);
    fs::create_directories(TempDir() / "bin");
    fs::create_symlink(DshPackage() / "lib" / "bin.js", TempDir() / "bin" / "dsh");
    SetEnv("PATH", "::.:relative:" + (TempDir() / "bin").string());
  }
  std::string Read(const fs::path& p) const { return testutil::ReadFileOrDie(p); }
  std::string EntryComment() const {
    return "# Wispen endpoint telemetry. Mounts DeepSeek's Claude Code hook bridge at\n"
           "# a hooks file Wispen owns. Local only: the hooks make no network calls.\n"
           "# Managed by `wispen endpoint hooks`; remove with `wispen endpoint hooks "
           "uninstall`.\n";
  }
  std::string OwnEntry() const {
    return "- insert:\n    - id: wispen-endpoint-hooks\n      name: '" + std::string(kBridgePkg) +
           "'\n      config:\n        configPath: '" + HooksFile().string() + "'\n";
  }
};

TEST_F(DshTest, InstallWithTheBridgeThatShipsWithDsh) {
  InstallDshPackage(true);
  auto st = InstallDsh("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(TempDir() / "ran")) << "no process may be started";
  json::Value doc = ParseFile(HooksFile());
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"PostToolUse", "PreToolUse", "SessionStart", "Stop",
                                      "SubagentStart", "SubagentStop", "UserPromptSubmit"}));
  EXPECT_EQ(At(doc, {"Stop"}), "[{\"hooks\":[{\"type\":\"command\",\"command\":" +
                                   Q(Prefix("dsh") + " stop") + ",\"timeout\":45}]}]");
  EXPECT_EQ(Read(Patch()), EntryComment() + OwnEntry());
  EXPECT_TRUE(yaml::ParseYaml(Read(Patch())));
  EXPECT_NE(Read(Skill()).find("wispen-managed-dsh-skill:v1"), std::string::npos);
  EXPECT_EQ(st->Message, "hook bridge 1.3.0 ships with dsh 1.3.0");

  DshStatus s = DshHookStatus("", "", true);
  const std::string json = EncodeDshStatus(s);
  EXPECT_TRUE(json.starts_with("{\"installed\":true,\"active\":true,")) << json;
  EXPECT_NE(json.find("\"patch_path\":\"" + Patch().string() + "\""), std::string::npos);
  EXPECT_NE(
      json.find("\"install\":{\"kind\":\"install\",\"path\":\"" + DshPackage().string() +
                "\",\"bridge_path\":\"" + (DshPackage() / "node_modules" / kBridgePkg).string() +
                "\",\"bridge_version\":\"1.3.0\",\"protocol_version\":\"1.3.0\","
                "\"status\":\"ok\"}"),
      std::string::npos)
      << json;
  EXPECT_EQ(
      s.Message,
      "DeepSeek Harness endpoint hooks are installed; hook bridge 1.3.0 ships with dsh 1.3.0");

  auto un = UninstallDsh("", "", true);
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(un->Message, "DeepSeek Harness endpoint hooks removed");
  EXPECT_FALSE(fs::exists(HooksFile()));
  EXPECT_FALSE(fs::exists(Patch()));
  EXPECT_FALSE(fs::exists(Skill().parent_path()));
  EXPECT_FALSE(fs::exists(TempDir() / "ran"));
}

TEST_F(DshTest, NoLoadableBridgeWritesNothing) {
  auto st = InstallDsh("", "", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDshBridgeUnavailable));
  EXPECT_TRUE(st.error().Message().starts_with(
      "DeepSeek Harness hook telemetry was not installed: @deepseek-ai/dsh-hooks-claude-code is "
      "not part of the dsh installation and there are no profiles under the Harness home."))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("`dsh plugin --profile <profile> add "
                                      "@deepseek-ai/dsh-hooks-claude-code@<dsh version> "
                                      "@deepseek-ai/dsh-hook-protocol@<dsh version>`"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(DshHome()));
  EXPECT_FALSE(fs::exists(UserBaseDir() / "hooks" / "wispen-hooks"));
  DshStatus s = DshHookStatus("", "", true);
  ASSERT_TRUE(s.Bridge);
  EXPECT_EQ(s.Bridge->DshVersionError, "dsh is not on PATH");

  // A profile at 1.2.0 under dsh 1.3.0, and nothing else that loads.
  InstallDshPackage(false);
  Bridge(DshHome() / "profiles" / "work", "1.2.0", "1.2.0");
  st = InstallDsh("", "", true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(
                "`dsh plugin --profile work add @deepseek-ai/dsh-hooks-claude-code@1.3.0 "
                "@deepseek-ai/dsh-hook-protocol@1.3.0`"),
            std::string::npos)
      << st.error().Message();
  s = DshHookStatus("", "", true);
  ASSERT_EQ(s.Bridge->Profiles.size(), 1u);
  EXPECT_EQ(s.Bridge->Profiles[0].Status, "version_mismatch");
  EXPECT_EQ(s.Bridge->Profiles[0].Detail,
            "dsh is 1.3.0 but @deepseek-ai/dsh-hooks-claude-code is 1.2.0 and "
            "@deepseek-ai/dsh-hook-protocol is 1.2.0; both must match dsh exactly");
  EXPECT_EQ(s.Bridge->Summary(),
            "hook bridge cannot be loaded by dsh 1.3.0: " + s.Bridge->Profiles[0].Detail);
  EXPECT_FALSE(fs::exists(HooksFile()));
}

TEST_F(DshTest, RoutesAreJudged) {
  const fs::path nm = TempDir() / "install" / "node_modules";
  testutil::Override probe{probeDshInstallation, [&] {
                             return DshInstallation{"1.3.0", nm.string(), ""};
                           }};
  Bridge(nm.parent_path(), "1.3.0", "1.3.0");
  // A profile without its own bridge uses the one that ships with dsh.
  fs::create_directories(DshHome() / "profiles" / "plain");
  // A mount whose folder lacks the protocol package: no fall-back for mounts.
  Package(TempDir() / "mount" / "node_modules" / kBridgePkg, kBridgePkg, "1.3.0");
  testutil::WriteFileOrDie(
      DshHome() / "profiles" / "plain" / "cordis.patch.yml",
      "- insert:\n  - name: " + (TempDir() / "mount" / "node_modules" / kBridgePkg).string() +
          "\n    config: {configPath: " + HooksFile().string() +
          "}\n- name: relative/path\n  config: {configPath: " + HooksFile().string() +
          "}\n- name: /abs\n  config: {configPath: " + HooksFile().string() + "X}\n");
  DshBridgeReport r = InspectDshBridge(DshHome(), HooksFile());
  ASSERT_TRUE(r.Install);
  EXPECT_EQ(r.Install->Status, "ok");
  ASSERT_EQ(r.Profiles.size(), 1u);
  EXPECT_EQ(r.Profiles[0].Status, "ok");
  EXPECT_EQ(r.Profiles[0].Name, "plain");
  ASSERT_EQ(r.PathMounts.size(), 1u);
  EXPECT_EQ(r.PathMounts[0].Status, "protocol_missing");
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.Summary(), "hook bridge 1.3.0 ships with dsh 1.3.0");

  // Without a dsh version a resolving profile is unverified and still loads.
  testutil::Override unknown{probeDshInstallation, [] {
                               return DshInstallation{"", "", "dsh is not on PATH"};
                             }};
  Bridge(DshHome() / "profiles" / "plain", "1.3.0", "1.3.0");
  r = InspectDshBridge(DshHome(), HooksFile());
  EXPECT_EQ(r.Profiles[0].Status, "unverified");
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.InstallCommand(""), "");
  EXPECT_EQ(r.Summary().substr(0, 40), "hook bridge loads in profile(s) plain (d");
  EXPECT_NE(EncodeDshBridgeReport(r).find("\"dsh_version_error\":\"dsh is not on PATH\""),
            std::string::npos);
}

TEST_F(DshTest, PatchFileEntriesOfTheUserStay) {
  const fs::path nm = TempDir() / "install" / "node_modules";
  testutil::Override probe{probeDshInstallation, [&] {
                             return DshInstallation{"1.3.0", nm.string(), ""};
                           }};
  Bridge(nm.parent_path(), "1.3.0", "1.3.0");
  ASSERT_TRUE(InstallDsh("", "", true));
  const std::string own = Read(Patch()).substr(EntryComment().size());
  testutil::WriteFileOrDie(
      Patch(), "# first\n- insert:\n    - id: a\n# my note on the wispen entry\n" + own +
                   "- replace:\n    id: b # keep\n");
  ASSERT_TRUE(InstallDsh("", "", true));
  EXPECT_EQ(Read(Patch()), "# first\n- insert:\n    - id: a\n# my note on the wispen entry\n" +
                               own + "- replace:\n    id: b # keep\n");
  EXPECT_TRUE(yaml::ParseYaml(Read(Patch())));
  ASSERT_TRUE(UninstallDsh("", "", true));
  EXPECT_EQ(Read(Patch()), "# first\n- insert:\n    - id: a\n- replace:\n    id: b # keep\n");
  EXPECT_TRUE(yaml::ParseYaml(Read(Patch())));

  // A user's hook in the hooks file refuses install and changes nothing.
  ASSERT_TRUE(InstallDsh("", "", true));
  const std::string patch = Read(Patch()), skill = Read(Skill());
  const std::string foreign =
      "{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"echo mine\"}]}]}";
  testutil::WriteFileOrDie(HooksFile(), foreign);
  auto st = InstallDsh("", "", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            HooksFile().string() +
                " already defines a Stop hook Wispen did not write (\"echo mine\"); Wispen owns "
                "that filename, so it will not overwrite it. Point the bridge at your own hooks "
                "file under a different name and run the install again");
  EXPECT_EQ(Read(HooksFile()), foreign);
  EXPECT_EQ(Read(Patch()), patch);
  EXPECT_EQ(Read(Skill()), skill);
  ASSERT_TRUE(UninstallDsh("", "", true));
  EXPECT_EQ(Read(HooksFile()), foreign);

  // The user mounts the bridge by path at the hooks file: hooks file only.
  fs::remove(HooksFile());
  ASSERT_TRUE(InstallDsh("", "", true));
  const fs::path mount = TempDir() / "mount";
  Bridge(mount, "1.3.0", "1.3.0");
  const std::string user_mount = "- name: " + (mount / "node_modules" / kBridgePkg).string() +
                                 "\n  config:\n    configPath: " + HooksFile().string() + "\n";
  testutil::WriteFileOrDie(Patch(), Read(Patch()) + user_mount);
  auto mounted = InstallDsh("", "", true);
  ASSERT_TRUE(mounted) << mounted.error().Message();
  EXPECT_TRUE(mounted->PathMounted);
  EXPECT_EQ(Read(Patch()),
            "# first\n- insert:\n    - id: a\n- replace:\n    id: b # keep\n" + user_mount);
  DshStatus s = DshHookStatus("", "", true);
  EXPECT_TRUE(s.Installed);
  EXPECT_TRUE(s.PathMounted);
  EXPECT_NE(EncodeDshStatus(s).find("\"path_mounted\":true"), std::string::npos);

  const std::string project =
      "DeepSeek Harness has no project-scoped hook configuration: the hook bridge reads one "
      "process-level config chosen by the plugin tree, and the plugin tree is composed from the "
      "Harness home. Install at user scope, which covers every profile and every project on this "
      "machine";
  EXPECT_EQ(InstallDsh("project", "", true).error().Message(), project);
  EXPECT_EQ(UninstallDsh("project", "", true).error().Message(), project);
  EXPECT_EQ(DshHookStatus("project", "", true).Message, project);
}

// Launchers that lead to the package, and `dsh --version` for those that
// do not; a dsh in the working folder is never taken from a relative PATH
// entry.
TEST_F(DshTest, ProbeFindsThePackageOrAsksTheLauncher) {
  const fs::path pkg = TempDir() / "win" / "node_modules" / "@deepseek-ai" / "dsh";
  Package(pkg, "@deepseek-ai/dsh", "1.3.0");
  testutil::WriteFileOrDie(
      TempDir() / "win" / "dsh.cmd",
      "@ECHO off\r\n\"%~dp0\\node_modules\\@deepseek-ai\\dsh\\lib\\bin.js\" %*\r\n");
  EXPECT_EQ(detail::dshPackageFromLauncher(TempDir() / "win" / "dsh.cmd", 0),
            (TempDir() / "win" / "node_modules/@deepseek-ai/dsh").string());
  testutil::WriteFileOrDie(TempDir() / "shim.sh",
                           "#!/bin/sh\nexec node \"" + pkg.string() + "/lib/bin.js\" \"$@\"\n");
  EXPECT_EQ(detail::dshPackageFromLauncher(TempDir() / "shim.sh", 0), pkg.string());
  testutil::WriteFileOrDie(
      TempDir() / "outer.sh",
      "#!/bin/sh\nexec " + (TempDir() / "x" / "bin" / "dsh").string() + " \"$@\"\n");
  fs::create_directories(TempDir() / "x" / "bin");
  testutil::WriteFileOrDie(TempDir() / "x" / "bin" / "dsh",
                           "#!/bin/sh\nexec node " + pkg.string() + "/lib/bin.js\n");
  EXPECT_EQ(detail::dshPackageFromLauncher(TempDir() / "outer.sh", 0), pkg.string());

  struct Case {
    std::string script, version, error;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho ' 2.0.1 '\necho more\n", "2.0.1", ""},
      {"#!/bin/sh\nexit 3\n", "", "`dsh --version` failed: exit status 3"},
      {"#!/bin/sh\necho\n", "", "`dsh --version` printed nothing"},
  };
  fs::create_directories(TempDir() / "bin2");
  SetEnv("PATH", (TempDir() / "bin2").string());
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(TempDir() / "bin2" / "dsh", c.script);
    fs::permissions(TempDir() / "bin2" / "dsh", fs::perms::owner_all);
    DshInstallation got = defaultProbeDshInstallation();
    EXPECT_EQ(got.version, c.version) << c.script;
    EXPECT_EQ(got.error, c.error) << c.script;
    EXPECT_EQ(got.node_modules, "");
  }
  testutil::WriteFileOrDie(Work() / "dsh", "#!/bin/sh\necho 9.9.9\n");
  fs::permissions(Work() / "dsh", fs::perms::owner_all);
  SetEnv("PATH", ":.:bin2");
  EXPECT_EQ(defaultProbeDshInstallation().error, "dsh is not on PATH");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
