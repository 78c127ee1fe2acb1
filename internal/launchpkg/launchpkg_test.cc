#include "internal/launchpkg/launchpkg.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::launchpkg {
namespace {

TEST(FromCommandTest, Launchers) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string ref;  // "" names nothing
    std::string version;
    bool registry;
  };
  const Case cases[] = {
      {"npx", {"-y", "@Scope/Pkg@latest"}, "npm:@scope/pkg", "latest", false},
      {"npx", {"--package=foo", "bar"}, "npm:foo", "", false},
      {"npx", {"foo", "--registry", "somewhere"}, "npm:foo", "", false},
      {"npx", {"--registry", "somewhere", "foo"}, "npm:foo", "", true},
      {"npx", {"--verbose", "foo"}, "", "", false},
      {"npm", {"exec", "--", "foo"}, "npm:foo", "", false},
      {"npm", {"exec", "foo", "--bar"}, "", "", false},
      {"npm", {"exec", "foo", "--", "--bar"}, "npm:foo", "", false},
      {"npm", {"install", "foo"}, "", "", false},
      {"pnpm", {"dlx", "foo"}, "npm:foo", "", false},
      {"bun", {"x", "foo"}, "npm:foo", "", false},
      {"yarn", {"dlx", "foo"}, "npm:foo", "", false},
      {"bunx", {"foo"}, "npm:foo", "", false},
      {"cmd", {"/c", "npx", "-y", "foo"}, "npm:foo", "", false},
      {"cmd", {"/C", "npx -y foo"}, "npm:foo", "", false},
      {"C:\\Program Files\\nodejs\\NPX.CMD", {"foo"}, "npm:foo", "", false},
      {"npx -y foo", {}, "npm:foo", "", false},
      {"npx", {"github:user/repo"}, "", "", false},
      {"npx", {"./local"}, "", "", false},
      {"npx", {"foo@file:../x"}, "", "", false},
      {"npx", {"pkg.tgz"}, "", "", false},
      {"uvx", {"mcp-server-fetch==2024.1"}, "pypi:mcp-server-fetch", "==2024.1", false},
      {"uvx", {"--from", "Pkg[extra]>=1.0", "tool"}, "pypi:pkg", ">=1.0", false},
      {"uvx", {"pkg@2"}, "pypi:pkg", "2", false},
      {"uvx", {"--index-url", "somewhere", "pkg"}, "pypi:pkg", "", true},
      {"uv", {"tool", "run", "pkg"}, "pypi:pkg", "", false},
      {"uv", {"run", "pkg"}, "", "", false},
      {"pipx", {"run", "pkg"}, "pypi:pkg", "", false},
      {"uvx", {"git+https://example.invalid/x"}, "", "", false},
      {"uvx", {"pkg-1.0-py3-none-any.whl"}, "", "", false},
      {"node", {"server.js"}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + (c.args.empty() ? "" : c.args.back()));
    auto got = DefaultFromCommand(c.command, c.args);
    if (c.ref.empty()) {
      EXPECT_FALSE(got.has_value()) << got->Ref;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Ref, c.ref);
    EXPECT_EQ(got->Version, c.version);
    EXPECT_EQ(got->Private, c.registry);
  }
}

json::Value Launch(std::string command, std::vector<std::string> args) {
  json::Value v = json::Value::Object();
  v.Set("command", json::Value::String(std::move(command)));
  json::Value list = json::Value::Array();
  for (auto& a : args) list.Append(json::Value::String(std::move(a)));
  v.Set("args", std::move(list));
  return v;
}

class ResolveAllTest : public testutil::TempHomeTest {};

TEST_F(ResolveAllTest, RegistrySettings) {
  const std::string home = Home().string();
  const std::string project = (TempDir() / "project").string();
  struct Case {
    std::string name;
    std::string home_npmrc;
    std::string project_npmrc;
    std::string pip_conf;
    std::vector<std::string> environ;
    std::vector<bool> want_private;  // for npx @scope/fs, npx plain, uvx tool
  };
  const Case cases[] = {
      {"nothing configured", "", "", "", {}, {false, false, false}},
      {"scope registry in home", "@scope:registry=https://npm.corp.invalid/\n", "", "", {}, {true, false, false}},
      {"default registry in project", "", "registry = \"https://npm.corp.invalid\"\n", "", {}, {true, true, false}},
      {"pip index", "", "", "[global]\nindex-url = https://pypi.corp.invalid/simple\n", {}, {false, false, true}},
      {"npm variable", "", "", "", {"NPM_CONFIG_REGISTRY=https://npm.corp.invalid"}, {true, true, false}},
      {"scope variable", "", "", "", {"npm_config_@scope:registry=https://npm.corp.invalid"}, {true, false, false}},
      {"pip variable", "", "", "", {"PIP_INDEX_URL=https://pypi.corp.invalid"}, {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Home() / ".npmrc");
    std::filesystem::remove_all(project);
    std::filesystem::remove_all(Home() / ".config");
    std::filesystem::create_directories(project);
    if (!c.home_npmrc.empty()) testutil::WriteFileOrDie(Home() / ".npmrc", c.home_npmrc);
    if (!c.project_npmrc.empty()) testutil::WriteFileOrDie(project + "/.npmrc", c.project_npmrc);
    if (!c.pip_conf.empty()) testutil::WriteFileOrDie(Home() / ".config/pip/pip.conf", c.pip_conf);
    RegistryEnv env{home, "", c.environ, false};
    std::vector<Query> queries = {{Launch("npx", {"-y", "@scope/fs"}), {project}},
                                  {Launch("npx", {"plain"}), {project}},
                                  {Launch("uvx", {"tool"}), {}},
                                  {Launch("node", {"x.js"}), {}}};
    auto answers = DefaultResolveAll(env, queries);
    ASSERT_EQ(answers.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(answers[i].OK) << i;
      EXPECT_EQ(answers[i].package.Private, c.want_private[i]) << i;
    }
    EXPECT_FALSE(answers[3].OK);
  }
  EXPECT_TRUE(DefaultResolveAll(RegistryEnv{home, "", {}, false}, {}).empty());
}

TEST_F(ResolveAllTest, UnreadableConfigurationIsPrivateAndPublicListApplies) {
  const std::string home = Home().string();
  std::filesystem::create_directories(Home());
  ASSERT_EQ(::mkfifo((Home() / ".npmrc").c_str(), 0600), 0);
  auto answers = DefaultResolveAll(RegistryEnv{home, "", {}, false},
                                   {{Launch("npx", {"foo"}), {}}, {Launch("uvx", {"bar"}), {}}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].package.Private);
  EXPECT_FALSE(answers[1].package.Private);

  std::filesystem::remove(Home() / ".npmrc");
  testutil::WriteFileOrDie(Home() / ".npmrc", "registry=https://mirror.invalid/\n");
  testutil::Override public_list{PublicRegistries, std::vector<std::string>{"HTTPS://mirror.invalid"}};
  answers = DefaultResolveAll(RegistryEnv{home, "", {}, false}, {{Launch("npx", {"foo"}), {}}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].package.Private);
}

}  // namespace
}  // namespace wispen::launchpkg
