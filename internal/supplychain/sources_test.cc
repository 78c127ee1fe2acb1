#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_detail.h"
#include "internal/supplychain/public_test.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::supplychain {
namespace {

namespace fs = std::filesystem;

class SourcesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(Home());
    fs::create_directories(Project());
  }
  fs::path Project() const { return TempDir() / "proj" / "app"; }
  Environment Env(std::vector<std::string> environ = {}) const {
    Environment env;
    env.Registries = {Home().string(), Project().string(), std::move(environ), false};
    return env;
  }
  // "skip reason" or "purl" of each package of the line.
  std::vector<std::string> Outcomes(const std::string& line, const Environment& env) const {
    std::vector<std::string> out;
    for (const Package& p : FromLine(line, env).first) {
      out.push_back(p.Skipped.empty() ? p.PURL : p.Skipped);
    }
    return out;
  }
  void Fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  TestPublic pub_;
};

using Outs = std::vector<std::string>;
constexpr const char* kConfigured = "configured_registry";

TEST_F(SourcesTest, OptionsAndAssignments) {
  struct Row {
    std::string line;
    Outs want;
  } rows[] = {
      {"npm i left-pad@1.3.0 --registry=https://npm.public.invalid/", {"pkg:npm/left-pad@1.3.0"}},
      {"npm i x --registry=https://npm.acme.test", {"private_registry"}},
      {"npm i x --userconfig ./x", {kConfigured}},
      {"npm i x --@acme:registry=https://npm.acme.test", {kConfigured}},
      {"npm i x --config.registry=https://npm.acme.test", {kConfigured}},
      {"npm i x -C ../other", {kConfigured}},
      {"npm i owner/repo ./dir", {"git", "path"}},
      {"pip install requests -f ./w", {kConfigured}},
      {"pip install requests --extra-index-url https://pypi.acme.test", {kConfigured}},
      {"pip install requests==2.1", {"pkg:pypi/requests@2.1"}},
      {"cargo install serde --config x.toml", {kConfigured}},
      {"GOPROXY=direct go install example.test/m@v1.0.0", {kConfigured}},
      {"env GOPROXY=https://goproxy.acme.test go install example.test/m@v1.0.0", {kConfigured}},
      {"GOPROXY=https://goproxy.public.invalid/,direct go install example.test/m@v1.0.0",
       {"pkg:golang/example.test/m@v1.0.0"}},
      {"GOPRIVATE='[bad' go install example.test/m@v1.0.0", {kConfigured}},
      {"GOPRIVATE=github.com/acme go install github.com/acme/r@v1.0.0 github.com/other/r@v1.0.0",
       {kConfigured, "pkg:golang/github.com/other/r@v1.0.0"}},
      {"GOFLAGS=$X go install example.test/m@v1.0.0", {kConfigured}},
      {"GOENV=/elsewhere go install example.test/m@v1.0.0", {kConfigured}},
      {"CARGO_HOME=$X cargo install serde", {kConfigured}},
      {"CARGO_REGISTRIES_CORP_INDEX=x cargo install serde", {kConfigured}},
      {"cd /nonexistent.invalid && npm i x && go install example.test/m@v1.0.0",
       {kConfigured, "pkg:golang/example.test/m@v1.0.0"}},
      {"npm run build", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(Outcomes(row.line, Env()), row.want) << row.line;

  // A working directory that is not known: only Go modules are judged.
  Environment unknown = Env();
  unknown.DirUnknown = true;
  EXPECT_EQ(Outcomes("npm i x; pip install y; cargo install z; go install example.test/m@v1.0.0",
                     unknown),
            (Outs{kConfigured, kConfigured, kConfigured, "pkg:golang/example.test/m@v1.0.0"}));
}

TEST_F(SourcesTest, ConfigurationFiles) {
  // A project .npmrc naming a company registry; a scope-only one spares others.
  testutil::WriteFileOrDie(Project() / ".npmrc", "@acme:registry=https://npm.acme.test\n");
  EXPECT_EQ(Outcomes("npm i @acme/x left-pad", Env()), (Outs{kConfigured, "pkg:npm/left-pad"}));

  // Cargo: a source table in the cargo home, moved away by a literal CARGO_HOME.
  testutil::WriteFileOrDie(Home() / ".cargo" / "config.toml", "[source.crates-io]\nreplace-with = 'x'\n");
  EXPECT_EQ(Outcomes("cargo install serde", Env()), (Outs{kConfigured}));
  const std::string elsewhere = (TempDir() / "cargo-home").string();
  EXPECT_EQ(Outcomes("CARGO_HOME=" + elsewhere + " cargo install serde", Env()),
            (Outs{"pkg:cargo/serde"}));
  fs::remove(Home() / ".cargo" / "config.toml");
  EXPECT_EQ(Outcomes("cargo install serde", Env()), (Outs{"pkg:cargo/serde"}));
  // A FIFO in its place counts as configured and does not block.
  Fifo(Home() / ".cargo" / "config.toml");
  EXPECT_EQ(Outcomes("cargo install serde", Env()), (Outs{kConfigured}));
  fs::remove(Home() / ".cargo" / "config.toml");
  // A parent directory's .cargo/config with a registry default.
  testutil::WriteFileOrDie(Project().parent_path() / ".cargo" / "config", "[registry]\ndefault = \"corp\"\n");
  EXPECT_EQ(Outcomes("cargo install serde", Env()), (Outs{kConfigured}));
  fs::remove(Project().parent_path() / ".cargo" / "config");
  testutil::WriteFileOrDie(Project() / ".cargo" / "config.toml", std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(Outcomes("cargo install serde", Env()), (Outs{kConfigured}));
  fs::remove(Project() / ".cargo" / "config.toml");

  // The Go environment file.
  const fs::path goenv = Home() / ".config" / "go" / "env";
  Environment env = Env();
  env.GoEnvFile = goenv.string();
  const std::string go = "go install example.test/m@v1.0.0";
  EXPECT_EQ(Outcomes(go, env), (Outs{"pkg:golang/example.test/m@v1.0.0"}));  // missing
  testutil::WriteFileOrDie(goenv, "GOPROXY=direct\r\n");
  EXPECT_EQ(Outcomes(go, env), (Outs{kConfigured}));
  // The environment wins over the file.
  EXPECT_EQ(Outcomes("GOPROXY=https://goproxy.public.invalid " + go, env),
            (Outs{"pkg:golang/example.test/m@v1.0.0"}));
  testutil::WriteFileOrDie(goenv, "GONOSUMDB = example.test\n");
  EXPECT_EQ(Outcomes(go, env), (Outs{kConfigured}));
  fs::remove(goenv);
  fs::create_directories(goenv);
  EXPECT_EQ(Outcomes(go, env), (Outs{"pkg:golang/example.test/m@v1.0.0"}));  // a directory
  fs::remove(goenv);
  Fifo(goenv);
  EXPECT_EQ(Outcomes(go, env), (Outs{kConfigured}));
  fs::remove(goenv);
  testutil::WriteFileOrDie(goenv, std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(Outcomes(go, env), (Outs{kConfigured}));
  // A GOENV naming the file in use changes nothing; an empty one differs.
  fs::remove(goenv);
  EXPECT_EQ(Outcomes("GOENV=" + goenv.string() + " " + go, env),
            (Outs{"pkg:golang/example.test/m@v1.0.0"}));
  EXPECT_EQ(Outcomes("GOENV= " + go, env), (Outs{kConfigured}));
}

TEST_F(SourcesTest, ReadLines) {
  testutil::WriteFileOrDie(TempDir() / "f", "a\r\nb\n\nc");
  auto lines = detail::readLines((TempDir() / "f").string());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "", "c"}));
  auto missing = detail::readLines((TempDir() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
  auto dir = detail::readLines(TempDir().string());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->empty());
  Fifo(TempDir() / "fifo");
  auto fifo = detail::readLines((TempDir() / "fifo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "not a regular file");
  testutil::WriteFileOrDie(TempDir() / "big", std::string((1 << 20) + 1, 'x'));
  auto big = detail::readLines((TempDir() / "big").string());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "config file too large");
}

TEST(Sources, GoPatterns) {
  struct Row {
    std::string pattern, text;
    int want;  // 1 match, 0 no match, -1 malformed
  } globs[] = {
      {"a*c", "abbc", 1},      {"a*", "a/b", 0},       {"a?c", "abc", 1},     {"a?c", "a/c", 0},
      {"[a-c]x", "bx", 1},     {"[^a-c]x", "bx", 0},   {"[!a-c]x", "dx", 1},  {"\\*", "*", 1},
      {"\\*", "a", 0},         {"[bad", "b", -1},      {"x[", "y", -1},       {"a\\", "a", -1},
      {"[z-a]", "b", -1},      {"[\\]]", "]", 1},      {"*", "", 1},          {"ab", "abc", 0},
  };
  for (const Row& row : globs) {
    auto m = detail::globMatch(row.pattern, row.text);
    EXPECT_EQ(m ? int(*m) : -1, row.want) << row.pattern << " " << row.text;
  }
  struct Pat {
    std::vector<std::string> lists;
    std::string module;
    bool want;
  } pats[] = {
      {{"github.com/acme"}, "github.com/acme/r/sub", true},
      {{"github.com/acme/"}, "github.com/acme", true},
      {{"github.com/acme/r/x"}, "github.com/acme/r", false},
      {{" , *.corp.test "}, "git.corp.test/r", true},
      {{"other.test", "github.com/ac?e"}, "github.com/acme/r", true},
      {{"github.com/b*"}, "github.com/acme/r", false},
      {{"[bad"}, "example.test/m", true},
      {{"a/b/c/[bad"}, "x", true},
  };
  for (const Pat& p : pats) EXPECT_EQ(detail::matchesGoPatterns(p.lists, p.module), p.want) << p.module;
  EXPECT_TRUE(detail::isCargoRegistryLine("  [registries.corp]"));
  EXPECT_TRUE(detail::isCargoRegistryLine("registry.default = \"corp\""));
  EXPECT_TRUE(detail::isCargoRegistryLine("source.crates-io.replace-with = 'v'"));
  EXPECT_FALSE(detail::isCargoRegistryLine("[build]"));
  EXPECT_FALSE(detail::isCargoRegistryLine("jobs = 4"));
}

}  // namespace
}  // namespace wispen::supplychain
