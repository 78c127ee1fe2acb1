#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/launchpkg/launchpkg.h"
#include "internal/launchpkg/launchpkg_detail.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::launchpkg {
namespace {

namespace fs = std::filesystem;

// Stand-ins for the public registries' addresses, set for each test.
constexpr const char* kPublicNpm = "https://npm.public.invalid/";
constexpr const char* kPublicPypi = "https://pypi.public.invalid/simple";

class RegistriesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(Home());
    fs::create_directories(TempDir());
  }
  std::string H() const { return Home().string(); }
  Registries Local(const std::vector<std::string>& environ = {}, const std::string& wd = "") {
    return LocalRegistries(H(), wd, environ, false);
  }
  testutil::Override<std::vector<std::string>> public_{
      PublicRegistries, std::vector<std::string>{kPublicNpm, kPublicPypi}};
};

json::Value LaunchOf(std::string command, std::vector<std::string> args) {
  json::Value v = json::Value::Object();
  v.Set("command", json::Value::String(std::move(command)));
  json::Value list = json::Value::Array();
  for (auto& a : args) list.Append(json::Value::String(std::move(a)));
  v.Set("args", std::move(list));
  return v;
}

TEST_F(RegistriesTest, NpmrcFiles) {
  struct Case {
    std::string name;
    std::string npmrc;                // home/.npmrc
    std::vector<std::string> extra;   // further files: path relative to home, then content
    std::vector<std::string> environ;
    bool npm;                         // all npm private
    bool acme;                        // npm:@acme/x private
  };
  const Case cases[] = {
      {"public registry in capitals with a slash", "registry = \"HTTPS://NPM.PUBLIC.INVALID//\"\n",
       {}, {}, false, false},
      {"company registry", "registry=https://npm.corp.invalid\n", {}, {}, true, true},
      {"scoped registry only", "@ACME:registry=https://npm.corp.invalid/\n", {}, {}, false, true},
      {"relative userconfig", "userconfig=other.npmrc\n", {}, {}, true, true},
      {"prefix from an unset variable", "prefix=${NODE_PREFIX}\n", {}, {}, true, true},
      {"prefix from a set variable", "prefix=${NODE_PREFIX}/p\n",
       {"p/etc/npmrc", "registry=https://npm.corp.invalid\n"}, {"NODE_PREFIX=HOMEDIR"}, true, true},
      {"userconfig loop", "userconfig=~/b.npmrc\n",
       {"b.npmrc", "userconfig=~/.npmrc\n@acme:registry=https://npm.corp.invalid\n"}, {}, false, true},
      {"npm_config_userconfig names the user file", "registry=https://npm.corp.invalid\n",
       {"u.npmrc", "@acme:registry=https://npm.corp.invalid\n"},
       {"npm_config_userconfig=~/u.npmrc"}, false, true},
      {"globalconfig that cannot be expanded", "", {}, {"NPM_CONFIG_GLOBALCONFIG=rel/npmrc"}, true, true},
      {"pnpm rc", "", {".config/pnpm/rc", "registry=https://npm.corp.invalid\n"}, {}, true, true},
      {"yarn scopes", "", {".yarnrc.yml", "npmScopes:\n  acme:\n"}, {}, true, true},
      {"yarn public registry", "", {".yarnrc.yml", "npmRegistryServer: \"https://npm.public.invalid\"\n"},
       {}, false, false},
      {"yarn file name with a slash is ignored", "",
       {".yarnrc.yml", "npmRegistryServer: https://npm.corp.invalid\n", "alt.yml", ""},
       {"YARN_RC_FILENAME=sub/alt.yml"}, true, true},
      {"yarn file name from the variable", "",
       {".yarnrc.yml", "npmRegistryServer: https://npm.corp.invalid\n", "alt.yml", ""},
       {"YARN_RC_FILENAME=alt.yml"}, false, false},
      {"bun scopes", "", {".bunfig.toml", "[install.scopes]\nacme = \"x\"\n"}, {}, true, true},
      {"scope variable in capitals", "", {}, {"NPM_CONFIG_@ACME:REGISTRY=https://npm.corp.invalid"},
       false, true},
      {"registry variable set to the public registry", "", {},
       {"npm_config_registry=https://npm.public.invalid"}, false, false},
      {"yarn registry variable", "", {}, {"YARN_NPM_REGISTRY_SERVER=https://npm.corp.invalid"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home());
    fs::create_directories(Home());
    if (!c.npmrc.empty()) testutil::WriteFileOrDie(Home() / ".npmrc", c.npmrc);
    for (size_t i = 0; i + 1 < c.extra.size(); i += 2) {
      testutil::WriteFileOrDie(Home() / c.extra[i], c.extra[i + 1]);
    }
    std::vector<std::string> environ;
    for (std::string e : c.environ) {
      if (auto p = e.find("HOMEDIR"); p != std::string::npos) e.replace(p, 7, H());
      environ.push_back(e);
    }
    Registries r = Local(environ);
    EXPECT_EQ(r.NPM, c.npm);
    EXPECT_EQ(r.Private("npm:@acme/x"), c.acme);
    EXPECT_EQ(r.Private("npm:left-pad"), c.npm);
    EXPECT_FALSE(r.Private("pypi:x"));
    EXPECT_FALSE(r.Private("cargo:x"));
  }
}

TEST_F(RegistriesTest, PythonFilesAndVariables) {
  struct Case {
    std::string name;
    std::string path;  // relative to home; "" for none
    std::string content;
    std::vector<std::string> environ;
    bool pypi;
  };
  const Case cases[] = {
      {"nothing", "", "", {}, false},
      {"pip index", ".config/pip/pip.conf", "[global]\nindex-url = https://pypi.corp.invalid/simple\n", {}, true},
      {"pip public index", ".pip/pip.conf", "[global]\nindex_url: https://pypi.public.invalid/simple/\n", {}, false},
      {"pip find-links", "pip/pip.ini", "[global]\nfind-links = https://pypi.public.invalid/simple\n", {}, true},
      {"pip comment", ".pip/pip.conf", "# index-url = https://pypi.corp.invalid\n", {}, false},
      {"uv index table", ".config/uv/uv.toml", "[[index]]\nurl = \"x\"\n", {}, true},
      {"pip config file variable", "my.conf", "extra-index-url=https://pypi.corp.invalid\n",
       {"PIP_CONFIG_FILE=~/my.conf"}, true},
      {"uv config file variable unexpandable", "", "", {"UV_CONFIG_FILE=${NOPE}/uv.toml"}, true},
      {"virtual environment", "venv/pip.conf", "[global]\nindex = https://pypi.corp.invalid\n",
       {"VIRTUAL_ENV=HOMEDIR/venv"}, true},
      {"xdg config dirs", "xdg/uv/uv.toml", "default-index = \"https://pypi.corp.invalid\"\n",
       {"XDG_CONFIG_DIRS=/nonexistent:HOMEDIR/xdg"}, true},
      {"pip variable public", "", "", {"pip_index_url=https://pypi.public.invalid/simple"}, false},
      {"pip variable private", "", "", {"PIP_INDEX_URL=https://pypi.corp.invalid/simple"}, true},
      {"uv find links", "", "", {"UV_FIND_LINKS=https://pypi.public.invalid/simple"}, false},
      {"uv find links elsewhere", "", "", {"UV_FIND_LINKS=/srv/wheels"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home());
    fs::create_directories(Home());
    if (!c.path.empty()) testutil::WriteFileOrDie(Home() / c.path, c.content);
    std::vector<std::string> environ;
    for (std::string e : c.environ) {
      if (auto p = e.find("HOMEDIR"); p != std::string::npos) e.replace(p, 7, H());
      environ.push_back(e);
    }
    Registries r = Local(environ);
    EXPECT_EQ(r.PyPI, c.pypi);
    EXPECT_EQ(r.Private("pypi:x"), c.pypi);
    EXPECT_FALSE(r.Private("npm:x"));
  }
}

TEST_F(RegistriesTest, ProjectFilesFromTheWorkingDirectoryUp) {
  const fs::path project = TempDir() / "repo";
  fs::create_directories(project / "sub/deeper");
  testutil::WriteFileOrDie(project / "pyproject.toml", "[project]\nname = \"x\"\n\n[[tool.uv.index]]\nurl = \"y\"\n");
  Registries r = Local({}, (project / "sub/deeper").string());
  EXPECT_TRUE(r.PyPI);
  EXPECT_FALSE(r.NPM);
  // A uv.toml with no index line lets pyproject.toml decide; with one it
  // decides alone.
  testutil::WriteFileOrDie(project / "sub/uv.toml", "cache-dir = \"/tmp/x\"\n");
  EXPECT_TRUE(Local({}, (project / "sub/deeper").string()).PyPI);
  fs::remove(project / "pyproject.toml");
  EXPECT_FALSE(Local({}, (project / "sub/deeper").string()).PyPI);
  testutil::WriteFileOrDie(project / ".npmrc", "@acme:registry=https://npm.corp.invalid\n");
  r = Local({}, (project / "sub").string());
  EXPECT_TRUE(r.Private("npm:@acme/tool"));
  EXPECT_FALSE(r.Private("npm:tool"));
}

TEST_F(RegistriesTest, UnreadableFilesMakeTheirFamilyPrivate) {
  // A FIFO is refused without blocking.
  ASSERT_EQ(::mkfifo((Home() / ".npmrc").c_str(), 0600), 0);
  Registries r = Local();
  EXPECT_TRUE(r.NPM);
  EXPECT_FALSE(r.PyPI);
  fs::remove(Home() / ".npmrc");

  // A pip.conf the account may not read, as an ordinary account.
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
  testutil::WriteFileOrDie(Home() / ".config/pip/pip.conf", "[global]\n");
  ASSERT_EQ(::chmod((Home() / ".config/pip/pip.conf").c_str(), 0), 0);
  for (fs::path p = Home() / ".config/pip"; p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0005);
    if (p == fs::temp_directory_path()) break;
  }
  auto as_nobody = [&]() -> int {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(9);
      Registries v = LocalRegistries(H(), "", {}, false);
      _exit((v.PyPI ? 1 : 0) | (v.NPM ? 2 : 0));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(as_nobody(), 1);
  fs::remove(Home() / ".config/pip/pip.conf");
  EXPECT_EQ(as_nobody(), 0);
}

TEST_F(RegistriesTest, NodeInstallationFiles) {
  // node on PATH at <prefix>/bin/node: <prefix>/etc/npmrc counts.
  const fs::path prefix = TempDir() / "node";
  testutil::WriteFileOrDie(prefix / "bin/node", "");
  const std::string path = "PATH=/nonexistent:" + (prefix / "bin").string();
  EXPECT_FALSE(Local({path}).NPM);
  testutil::WriteFileOrDie(prefix / "lib/node_modules/npm/npmrc", "registry=https://npm.corp.invalid\n");
  EXPECT_TRUE(Local({path}).NPM);

  // Through a link, the linked installation's files count too.
  const fs::path real = TempDir() / "real";
  testutil::WriteFileOrDie(real / "bin/node", "");
  testutil::WriteFileOrDie(real / "etc/npmrc", "@acme:registry=https://npm.corp.invalid\n");
  fs::create_directories(TempDir() / "links");
  fs::create_symlink(real / "bin/node", TempDir() / "links/node");
  Registries r = Local({"PATH=" + (TempDir() / "links").string()});
  EXPECT_FALSE(r.NPM);
  EXPECT_TRUE(r.Private("npm:@acme/x"));

  // The first directory holding node decides; a directory named node is
  // passed over.
  fs::create_directories(TempDir() / "dirnode/node");
  r = Local({"PATH=" + (TempDir() / "dirnode").string() + ":" + (TempDir() / "links").string()});
  EXPECT_TRUE(r.Private("npm:@acme/x"));
  r = Local({"PATH=" + (prefix / "bin").string() + ":" + (TempDir() / "links").string()});
  EXPECT_TRUE(r.NPM);
  EXPECT_TRUE(r.NPMScopes.empty());
}

TEST_F(RegistriesTest, ExpandPath) {
  Registries r;
  r.home = "/h";
  r.vars = {{"prefix", "/opt/p"}, {"empty", ""}};
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/abs/file", "/abs/file"},
      {"~", "/h"},
      {"~/x", "/h/x"},
      {"~\\x", "/h\\x"},
      {"~x", std::nullopt},
      {"rel/x", std::nullopt},
      {"${PREFIX}/etc", "/opt/p/etc"},
      {"${Prefix}${prefix}", "/opt/p/opt/p"},
      {"${EMPTY}/x", std::nullopt},
      {"${MISSING}/x", std::nullopt},
      {"$PREFIX/x", std::nullopt},
      {"/a/${PREFIX", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::expandPath(r, c.in), c.want);
  }
  r.home.clear();
  EXPECT_EQ(detail::expandPath(r, "~/x"), std::nullopt);
}

TEST_F(RegistriesTest, RegistryEnvKey) {
  struct Case {
    std::string name;
    bool npm, pypi;
  };
  const Case cases[] = {
      {"NPM_CONFIG_REGISTRY", true, false},  {"npm_config_@x:registry", true, false},
      {" npm_config_prefix ", true, false},  {"BUN_CONFIG_REGISTRY", true, false},
      {"npm_config_cache", false, false},    {"UV_INDEX", false, true},
      {"PIPX_DEFAULT_INDEX_URL", false, true}, {"PIP_FIND_LINKS", false, true},
      {"HOME", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [npm, pypi] = registryEnvKey(c.name);
    EXPECT_EQ(npm, c.npm);
    EXPECT_EQ(pypi, c.pypi);
  }
}

TEST_F(RegistriesTest, ServerViews) {
  // A project with an index of its own, reached through uvx --directory.
  const fs::path project = TempDir() / "proj";
  testutil::WriteFileOrDie(project / "uv.toml", "index-url = \"https://pypi.corp.invalid\"\n");
  const std::string p = project.string();
  std::vector<Query> queries = {
      {LaunchOf("uvx", {"--directory", p, "tool-a"}), {}},
      {LaunchOf("uvx", {"tool-b"}), {}},
      {LaunchOf("uv", {"tool", "run", "--project=" + p, "tool-c"}), {}},
      {LaunchOf("uvx", {"tool-d", "--directory"}), {}},
      {LaunchOf("npx", {"left-pad"}), {}},
  };
  // cwd members count for every launcher.
  json::Value with_cwd = LaunchOf("uvx", {"tool-e"});
  with_cwd.Set("cwd", json::Value::String("  " + p + "  "));
  queries.push_back({with_cwd, {}});
  json::Value unexpandable = LaunchOf("npx", {"tool-f"});
  unexpandable.Set("workingDirectory", json::Value::String("relative/dir"));
  queries.push_back({unexpandable, {}});
  // A registry variable in the launch env is private whatever its value;
  // so is an env file.
  json::Value env_registry = LaunchOf("npx", {"tool-g"});
  json::Value env = json::Value::Object();
  env.Set("NPM_CONFIG_REGISTRY", json::Value::String(kPublicNpm));
  env_registry.Set("env", env);
  queries.push_back({env_registry, {}});
  json::Value env_file = LaunchOf("npx", {"tool-h"});
  env_file.Set("envFile", json::Value::String(".env"));
  queries.push_back({env_file, {}});
  // The launch env's PATH leads to a Node installation with a registry.
  testutil::WriteFileOrDie(TempDir() / "n/bin/node", "");
  testutil::WriteFileOrDie(TempDir() / "n/etc/npmrc", "registry=https://npm.corp.invalid\n");
  json::Value env_path = LaunchOf("npx", {"tool-i"});
  json::Value env2 = json::Value::Object();
  env2.Set("Path", json::Value::String((TempDir() / "n/bin").string()));
  env_path.Set("env", env2);
  queries.push_back({env_path, {}});
  // So does a program given by its path.
  queries.push_back({LaunchOf((TempDir() / "n/bin/npx").string(), {"tool-j"}), {}});
  // A command-line registry option.
  queries.push_back({LaunchOf("npx", {"--registry=https://npm.public.invalid", "tool-k"}), {}});

  auto answers = DefaultResolveAll(RegistryEnv{H(), "", {}, false}, queries);
  ASSERT_EQ(answers.size(), queries.size());
  const std::vector<std::pair<std::string, bool>> want = {
      {"pypi:tool-a", true}, {"pypi:tool-b", false}, {"pypi:tool-c", true},
      {"pypi:tool-d", true}, {"npm:left-pad", false}, {"pypi:tool-e", true},
      {"npm:tool-f", true},  {"npm:tool-g", true},   {"npm:tool-h", true},
      {"npm:tool-i", true},  {"npm:tool-j", true},   {"npm:tool-k", true},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    ASSERT_TRUE(answers[i].OK);
    EXPECT_EQ(answers[i].package.Ref, want[i].first);
    EXPECT_EQ(answers[i].package.Private, want[i].second);
  }

  // The machine-wide verdict is left as it was by every server's view.
  Registries machine = Local();
  Registries view = machine.forServer("uvx", {"--directory", p, "x"}, json::Value::Object(), {});
  EXPECT_TRUE(view.PyPI);
  EXPECT_FALSE(machine.PyPI);
  EXPECT_TRUE(machine.read.size() <= view.read.size());
}

TEST(ProgramTest, Names) {
  EXPECT_EQ(Program(LaunchOf("cmd", {"/c", "C:\\Tools\\Wispen.EXE", "mcp"})), "wispen");
  EXPECT_EQ(Program(LaunchOf("/usr/local/bin/npx", {})), "npx");
  EXPECT_EQ(Program(LaunchOf("  uvx pkg", {})), "uvx");
  EXPECT_EQ(Program(json::Value::Object()), "");
  EXPECT_EQ(Program(json::Value()), "");
}

}  // namespace
}  // namespace wispen::launchpkg
