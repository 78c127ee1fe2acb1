#include "internal/endpoint/hooks/extensions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/endpoint/hooks/hookfiles_test.h"
#include "runtimes/amp/install/amp.h"
#include "runtimes/omp/install/omp.h"
#include "runtimes/pi/install/pi.h"
#include "runtimes/prime/install/prime.h"
#include "runtimes/senpi/install/senpi.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class ExtensionTest : public HookFileTest {
 protected:
  void TearDown() override {
    embedded::detail::ResetHookBinary();
    HookFileTest::TearDown();
  }
  fs::path Handler() const { return UserBaseDir() / "hooks" / "wispen-hooks"; }
  std::string FirstLine(const fs::path& p) const {
    std::string text = testutil::ReadFileOrDie(p);
    return text.substr(0, text.find('\n'));
  }
};

TEST_F(ExtensionTest, PiInstallStatusAndRefusals) {
  const fs::path agent = TempDir() / "pi";
  SetEnv("PI_CODING_AGENT_DIR", agent.string());
  const fs::path file = agent / "extensions" / "wispen.ts";
  const std::string log = (UserBaseDir() / "logs" / "runtime.jsonl").string();
  const std::string config = (UserBaseDir() / "config.json").string();

  auto status = InstallPi("user", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(EncodeHookFileStatus(*status, kPiPathKey),
            "{\"installed\":true,\"binary_path\":" + Q(Handler().string()) +
                ",\"extension_path\":" + Q(file.string()) +
                ",\"message\":\"Pi endpoint hooks installed\"}");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(FirstLine(file), "// wispen-managed-pi-extension:v1");
  const std::string text = testutil::ReadFileOrDie(file);
  const std::string argv = "[" + Q(Handler().string()) + ",\"--platform\",\"pi\",\"--log\"," +
                           Q(log) + ",\"--config\"," + Q(config) + ",\"pi-event\"]";
  EXPECT_NE(text.find(argv), std::string::npos) << text.substr(0, 800);
  EXPECT_EQ(text.find("__WISPEN_"), std::string::npos);
  EXPECT_TRUE(PiHookStatus("user", "", true).installed);

  // A file of the system's own that names another handler.
  std::string other = text;
  other.replace(other.find(Handler().string()), Handler().string().size(), "/elsewhere/hooks");
  testutil::WriteFileOrDie(file, other);
  PiStatus stale = PiHookStatus("user", "", true);
  EXPECT_FALSE(stale.installed);
  EXPECT_EQ(stale.message, "Pi extension at " + file.string() +
                               " does not reference the active Wispen hook binary");

  // The handler deleted: the intact file is reported, not trusted.
  ASSERT_TRUE(InstallPi("user", "", true));
  fs::remove(Handler());
  PiStatus missing = PiHookStatus("user", "", true);
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.binary_path, Handler().string());
  EXPECT_EQ(missing.path, file.string());
  EXPECT_EQ(missing.message, "Pi extension is installed, but Wispen hook binary is missing at " +
                                 Handler().string());

  // Uninstall removes the own file and leaves the folder.
  auto removed = UninstallPi("user", "", true);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->message, "Pi endpoint hooks removed");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(file.parent_path()));

  // A file without the marker is never overwritten or removed.
  const std::string foreign = "// my own extension\nexport default () => {};\n";
  testutil::WriteFileOrDie(file, foreign);
  auto refused = InstallPi("user", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to overwrite unmanaged Pi extension at " + file.string());
  auto absent = UninstallPi("user", "", true);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->message, "Pi endpoint hooks were not present");
  EXPECT_FALSE(absent->installed);
  EXPECT_EQ(testutil::ReadFileOrDie(file), foreign);
  EXPECT_FALSE(PiHookStatus("user", "", true).installed);

  // A handler path with "&" is written escaped and still counts as named.
  const fs::path amp_home = TempDir() / "a&b";
  fs::create_directories(amp_home);
  SetEnv("HOME", amp_home.string());
  SetEnv("PI_CODING_AGENT_DIR", (TempDir() / "pi2").string());
  auto escaped = InstallPi("user", "", true);
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_TRUE(escaped->installed) << escaped->message;
  EXPECT_NE(testutil::ReadFileOrDie(escaped->path).find("a\\u0026b/.wispen/endpoint/hooks"),
            std::string::npos);
  EXPECT_TRUE(PiHookStatus("user", "", true).installed);
}

TEST_F(ExtensionTest, RenderArgumentVectorAndPlaceholders) {
  struct Case {
    const char* name;
    std::string templ;
    std::string log, config;
    std::string want;  // the whole text, or the error
    bool fails = false;
  };
  const std::string head = "// __WISPEN_MANAGED_MARKER__\nconst argv = ";
  const Case cases[] = {
      {"all flags", head + "[\"__WISPEN_ARGV__\"];\n", "/l/r.jsonl", "/c.json",
       "// wispen-managed-pi-extension:v1\nconst argv = "
       "[\"/h/a\\u0026b\\u003cc\\u003e\",\"--platform\",\"pi\",\"--log\",\"/l/r.jsonl\","
       "\"--config\",\"/c.json\",\"pi-event\"];\n"},
      {"no log, no config", head + "[\"__WISPEN_ARGV__\"]; // [\"__WISPEN_ARGV__\"]\n", "", "",
       "// wispen-managed-pi-extension:v1\nconst argv = "
       "[\"/h/a\\u0026b\\u003cc\\u003e\",\"--platform\",\"pi\",\"pi-event\"]; // "
       "[\"/h/a\\u0026b\\u003cc\\u003e\",\"--platform\",\"pi\",\"pi-event\"]\n"},
      {"space after the bracket", head + "[ \"__WISPEN_ARGV__\"];\n", "", "",
       "pi extension template is missing the [\"__WISPEN_ARGV__\"] placeholder", true},
      {"stray placeholder", head + "[\"__WISPEN_ARGV__\"]; const x = \"__WISPEN_X\";\n", "", "",
       "pi extension template contains unresolved Wispen placeholders", true},
  };
  const fs::path handler = "/h/a&b<c>";
  for (const Case& c : cases) {
    managedExtension ext = PiExtension();
    ext.templateText = c.templ;
    auto text = ext.render(handler, c.log, c.config);
    if (c.fails) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().Message(), c.want) << c.name;
      // Nothing is written when rendering fails.
      const fs::path file = TempDir() / c.name / "wispen.ts";
      fs::create_directories(file.parent_path());
      EXPECT_FALSE(ext.install(file, handler, c.log, c.config)) << c.name;
      EXPECT_FALSE(fs::exists(file)) << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
    EXPECT_TRUE(extensionReferencesBinary(*text, handler.string())) << c.name;
    EXPECT_FALSE(extensionReferencesBinary(*text, "/h/other")) << c.name;
    EXPECT_FALSE(extensionReferencesBinary(*text, "")) << c.name;
  }

  // The carried templates: marker, title, managing command, nothing left over.
  struct Carried {
    const managedExtension& ext;
    std::string title;
  };
  const Carried carried[] = {
      {AmpExtension(), "// Wispen endpoint telemetry plugin for Amp."},
      {OmoExtension(),
       "// Wispen endpoint telemetry extension for Senpi (the standalone edition of "
       "oh-my-openagent)."},
      {OmpExtension(), "// Wispen endpoint telemetry extension for Oh My Pi."},
      {PiExtension(), "// Wispen endpoint telemetry extension for Pi."},
      {PrimeExtension(), "// Wispen endpoint telemetry extension for Prime Agent."},
  };
  for (const Carried& c : carried) {
    auto text = c.ext.render("/h/wispen-hooks", "/l", "/c");
    ASSERT_TRUE(text) << c.ext.platform << ": " << text.error().Message();
    EXPECT_TRUE(text->starts_with("// " + c.ext.marker + "\n" + c.title +
                                  "\n// Managed by wispen endpoint hooks install --harness " +
                                  c.ext.platform + ".\n"))
        << text->substr(0, 300);
    EXPECT_NE(text->find("export async function sendToWispen"), std::string::npos);
  }
  EXPECT_TRUE(ExtensionTemplate("cline").starts_with(
      "// __WISPEN_MANAGED_MARKER__\n// Wispen endpoint telemetry plugin for Cline.\n"));
  EXPECT_EQ(ExtensionTemplate("shared"), "");
  EXPECT_EQ(ExtensionTemplate("nope"), "");
}

TEST_F(ExtensionTest, FoldersPerLevel) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::string home = Home().string();
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* name;
    Result<fs::path> (*path)(const Level&);
    Level level;
    Env env;
    std::string want;  // path or error
    bool fails = false;
  };
  const Case cases[] = {
      {"amp xdg absolute", AmpPluginPath, "user", {{"XDG_CONFIG_HOME", "/xdg"}},
       "/xdg/amp/plugins/wispen.ts"},
      {"amp xdg tilde", AmpPluginPath, "", {{"XDG_CONFIG_HOME", "~/cfg"}},
       home + "/cfg/amp/plugins/wispen.ts"},
      {"amp xdg relative", AmpPluginPath, "user", {{"XDG_CONFIG_HOME", "rel/cfg"}},
       home + "/.config/amp/plugins/wispen.ts"},
      {"amp project", AmpPluginPath, "project", {}, ".amp/plugins/wispen.ts"},
      {"amp unknown level", AmpPluginPath, "global", {}, "unknown hook level \"global\"", true},
      {"senpi empty first variable ends the search", OmoExtensionPath, "user",
       {{"OMO_CODING_AGENT_DIR", ""}, {"PI_CODING_AGENT_DIR", "/pi/agent"}},
       home + "/.omo/agent/extensions/wispen.ts"},
      {"senpi second variable", OmoExtensionPath, "user",
       {{"SENPI_CODING_AGENT_DIR", "~/senpi"}, {"PI_CODING_AGENT_DIR", "/pi/agent"}},
       home + "/senpi/extensions/wispen.ts"},
      {"senpi pi variable", OmoExtensionPath, "user", {{"PI_CODING_AGENT_DIR", "/pi/agent"}},
       "/pi/agent/extensions/wispen.ts"},
      {"senpi project", OmoExtensionPath, "project", {}, ".omo/agent/extensions/wispen.ts"},
      {"omp default", OmpExtensionPath, "user", {}, home + "/.omp/agent/extensions/wispen.ts"},
      {"omp default profile overrides a reflected PI_PROFILE", OmpExtensionPath, "user",
       {{"OMP_PROFILE", "default"},
        {"PI_PROFILE", "work"},
        {"PI_CODING_AGENT_DIR", home + "/.omp/profiles/work/agent"}},
       home + "/.omp/agent/extensions/wispen.ts"},
      {"omp PI_PROFILE", OmpExtensionPath, "user", {{"PI_PROFILE", " work "}},
       home + "/.omp/profiles/work/agent/extensions/wispen.ts"},
      {"omp own agent dir", OmpExtensionPath, "user",
       {{"OMP_PROFILE", ""}, {"PI_PROFILE", "work"}, {"PI_CODING_AGENT_DIR", "/other/agent/"}},
       "/other/agent/extensions/wispen.ts"},
      {"omp relative agent dir made absolute", OmpExtensionPath, "user",
       {{"PI_CODING_AGENT_DIR", "rel/agent"}}, cwd + "/rel/agent/extensions/wispen.ts"},
      {"omp config dir and profile", OmpExtensionPath, "user",
       {{"PI_CONFIG_DIR", ".pix"}, {"OMP_PROFILE", "a.b_c-1"}},
       home + "/.pix/profiles/a.b_c-1/agent/extensions/wispen.ts"},
      {"omp capital letter", OmpExtensionPath, "user", {{"OMP_PROFILE", "Bad"}},
       "Oh My Pi profile \"Bad\" is not a valid profile name", true},
      {"omp device name", OmpExtensionPath, "user", {{"OMP_PROFILE", "con.txt"}},
       "Oh My Pi profile \"con.txt\" is not a valid profile name", true},
      {"omp trailing dot", OmpExtensionPath, "user", {{"PI_PROFILE", "a."}},
       "Oh My Pi profile \"a.\" is not a valid profile name", true},
      {"omp project", OmpExtensionPath, "project", {{"OMP_PROFILE", "Bad"}},
       ".omp/extensions/wispen.ts"},
      {"pi default", PiExtensionPath, "user", {}, home + "/.pi/agent/extensions/wispen.ts"},
      {"pi variable", PiExtensionPath, "user", {{"PI_CODING_AGENT_DIR", "~/p"}},
       home + "/p/extensions/wispen.ts"},
      {"pi project", PiExtensionPath, "project", {}, ".pi/extensions/wispen.ts"},
      {"prime default", PrimeExtensionPath, "user", {},
       home + "/.prime/agent/extensions/wispen.ts"},
      {"prime variable", PrimeExtensionPath, "user",
       {{"PRIME_AGENT_CODING_AGENT_DIR", "~/prime"}}, home + "/prime/extensions/wispen.ts"},
      {"prime project", PrimeExtensionPath, "project", {}, ".prime/agent/extensions/wispen.ts"},
  };
  const char* vars[] = {"XDG_CONFIG_HOME",       "OMO_CODING_AGENT_DIR",
                        "SENPI_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR",
                        "PI_CONFIG_DIR",          "OMP_PROFILE",
                        "PI_PROFILE",             "PRIME_AGENT_CODING_AGENT_DIR"};
  for (const Case& c : cases) {
    for (const char* v : vars) {
      auto it = c.env.find(v);
      SetEnv(v, it == c.env.end() ? std::nullopt : it->second);
    }
    auto got = c.path(c.level);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->string(), c.want) << c.name;
  }

  // Without a home: the project level goes on, the user level fails.
  testutil::Override no_home{UserHomeDir,
                             []() -> Result<std::string> { return errors::New("no home"); }};
  for (const char* v : vars) SetEnv(v, std::nullopt);
  auto project = PrimeExtensionPath("project");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->string(), ".prime/agent/extensions/wispen.ts");
  auto user = AmpPluginPath("user");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "no home");
  struct HomeCase {
    Result<fs::path> got;
    std::string want;
  };
  const HomeCase empty_home[] = {
      {AmpPluginPathForHome("", "user"),
       "home directory is required to resolve the Amp plugin path"},
      {OmoExtensionPathForHome("", "user"),
       "home directory is required to resolve the Senpi extension path"},
      {OmpExtensionPathForHome("", "user"),
       "home directory is required to resolve the Oh My Pi agent directory"},
      {PiExtensionPathForHome(""), "resolve the Pi extension path: home directory is empty"},
      {PrimeExtensionPathForHome("", "user"),
       "home directory is required to resolve the Prime Agent extension path"},
  };
  for (const HomeCase& c : empty_home) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST_F(ExtensionTest, ProjectInstallForEveryMember) {
  struct Member {
    Result<HookFileStatus> (*install)(const Level&, const std::string&, bool);
    Result<HookFileStatus> (*uninstall)(const Level&, const std::string&, bool);
    std::string file, marker, message;
  };
  const Member members[] = {
      {InstallAmp, UninstallAmp, ".amp/plugins/wispen.ts", "wispen-managed-amp-plugin:v1",
       "Amp endpoint hooks installed"},
      {InstallOmo, UninstallOmo, ".omo/agent/extensions/wispen.ts",
       "wispen-managed-omo-extension:v1", "Senpi endpoint hooks installed"},
      {InstallOmp, UninstallOmp, ".omp/extensions/wispen.ts", "wispen-managed-omp-extension:v1",
       "Oh My Pi endpoint hooks installed"},
      {InstallPi, UninstallPi, ".pi/extensions/wispen.ts", "wispen-managed-pi-extension:v1",
       "Pi endpoint hooks installed"},
      {InstallPrime, UninstallPrime, ".prime/agent/extensions/wispen.ts",
       "wispen-managed-prime-extension:v1", "Prime Agent endpoint hooks installed"},
  };
  for (const Member& m : members) {
    auto status = m.install("project", "", true);
    ASSERT_TRUE(status) << m.file << ": " << status.error().Message();
    EXPECT_TRUE(status->installed) << m.file;
    EXPECT_EQ(status->path, m.file);
    EXPECT_EQ(status->message, m.message);
    EXPECT_EQ(FirstLine(Work() / m.file), "// " + m.marker);
    // A reinstall rewrites the own file in place.
    ASSERT_TRUE(m.install("project", "/tmp/other.jsonl", true)) << m.file;
    EXPECT_NE(testutil::ReadFileOrDie(Work() / m.file).find("/tmp/other.jsonl"),
              std::string::npos);
    auto removed = m.uninstall("project", "", true);
    ASSERT_TRUE(removed) << m.file;
    EXPECT_FALSE(fs::exists(Work() / m.file)) << m.file;
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
