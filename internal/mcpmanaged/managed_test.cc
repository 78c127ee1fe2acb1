#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/mcpmanaged/managed.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpmanaged {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;
constexpr auto kClaude = runtimes::catalog::Runtime::kClaudeCode;
constexpr auto kCodex = runtimes::catalog::Runtime::kCodexCli;

std::string parseError(std::string_view list) {
  auto r = ParseDeclaration(list);
  return r ? "ok" : r.error().Message();
}

uint32_t fileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ManagedDeclaration, ValidationTable) {
  const std::string n64(64, 'n');
  const std::string n65(65, 'n');
  struct Case {
    std::string list, want;
  } cases[] = {
      {R"({"servers":{}})", "ok"},
      {"{\"servers\":{}}\n\t ", "ok"},
      {R"({})",
       "the server list needs a \"servers\" object (it may be empty, to remove every pushed "
       "server)"},
      {R"({"servers":null})",
       "the server list needs a \"servers\" object (it may be empty, to remove every pushed "
       "server)"},
      {R"({"servers":{}} {})", "the server list is not valid: more than one JSON value"},
      {R"({"servers":{},"extra":1})", "the server list is not valid: unknown field \"extra\""},
      {R"({"servers":{"a":{"url":"https://a.test","token":"x"}}})",
       "the server list is not valid: unknown field \"token\""},
      {R"({"servers":{")" + n64 + R"(":{"url":"https://a.test"}}})", "ok"},
      {R"({"servers":{")" + n65 + R"(":{"url":"https://a.test"}}})",
       "server \"" + n65 + "\": a name is 1 to 64 letters, digits, hyphens or underscores"},
      {R"({"servers":{"a.b":{"url":"https://a.test"}}})",
       "server \"a.b\": a name is 1 to 64 letters, digits, hyphens or underscores"},
      {R"({"servers":{"a":{"url":"HTTPS://a.test/mcp"}}})", "ok"},
      {R"({"servers":{"a":{"url":"http://a.test/mcp"}}})",
       "server \"a\": url must be an https URL (Claude Code refuses anything else for a managed "
       "server)"},
      {R"({"servers":{"a":{"url":"/mcp"}}})",
       "server \"a\": url must be an https URL (Claude Code refuses anything else for a managed "
       "server)"},
      {R"({"servers":{"a":{"url":"https:///mcp"}}})",
       "server \"a\": url must be an https URL (Claude Code refuses anything else for a managed "
       "server)"},
      {R"({"servers":{"a":{"url":"https://a.test/${X}"}}})",
       "server \"a\": url cannot use ${VAR}; managed servers take literal values only"},
      {R"({"servers":{"a":{"url":"https://a.test","headers":{"X-Key":"a\tb"}}}})", "ok"},
      {R"({"servers":{"a":{"url":"https://a.test","headers":{"X-Key":"a\nb"}}}})",
       "server \"a\": header X-Key contains a control character"},
      {R"({"servers":{"a":{"url":"https://a.test","headers":{"X-Key":"${TOKEN}"}}}})",
       "server \"a\": header X-Key cannot use ${VAR}; managed servers take literal values only"},
      {R"({"servers":{"a":{"url":"https://a.test","headers":{"X Key":"v"}}}})",
       "server \"a\": \"X Key\" is not a valid header name"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.list), c.want) << c.list;
}

TEST(ManagedDeclaration, DefaultPathsPerSystem) {
  // The runtimes whose descriptors take managed servers, each with its paths.
  EXPECT_EQ(ManagedRuntimes(), (std::vector<runtimes::catalog::Runtime>{kClaude, kCodex}));
  auto linux = DefaultPaths("linux");
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->size(), 2u);
  EXPECT_EQ(linux->at(kCodex).policy, "/etc/codex/requirements.toml");
  EXPECT_TRUE(linux->at(kClaude).config.starts_with("/etc/claude-code/managed-settings.d/"));
  EXPECT_EQ(linux->at(kCodex).config, "/etc/codex/config.toml");
  EXPECT_EQ(linux->at(kClaude).policy, "");
  auto mac = DefaultPaths("darwin");
  ASSERT_TRUE(mac);
  EXPECT_TRUE(mac->at(kClaude).config.starts_with(
      "/Library/Application Support/ClaudeCode/managed-settings.d/"));
  EXPECT_FALSE(mac->at(kClaude).policy.empty());
  auto win = DefaultPaths("windows");
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error().Message(),
            "pushing managed MCP servers is supported on macOS and Linux, not windows");
}

class ManagedFilesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = TempDir() / "root";
    paths_[kClaude].config = (root_ / "etc/claude-code/managed-settings.d/50-wispen-mcp.json").string();
    paths_[kCodex].config = (root_ / "etc/codex/config.toml").string();
    paths_[kCodex].policy = (root_ / "etc/codex/requirements.toml").string();
  }
  Servers List(std::string_view json) {
    auto s = ParseDeclaration(json);
    EXPECT_TRUE(s);
    return s ? *s : Servers{};
  }
  fs::path root_;
  Paths paths_;
};

// A failed result keeps its runtime and path and drops what it named.
TEST_F(ManagedFilesTest, FailedResultAndUnreadableStatusFile) {
  Result r;
  r.runtime = "demo";
  r.path = "/etc/demo.json";
  r.action = "write";
  r.servers = std::vector<std::string>{"a"};
  r.conflicts = {"org-b"};
  const Result failed = Failed(r, errors::Errorf("disk full"));
  EXPECT_EQ(failed.runtime, "demo");
  EXPECT_EQ(failed.path, "/etc/demo.json");
  EXPECT_EQ(failed.action, "failed");
  EXPECT_FALSE(failed.servers.has_value());
  EXPECT_TRUE(failed.conflicts.empty());
  EXPECT_EQ(failed.detail, "disk full");
  ASSERT_TRUE(failed.Err.has_value());
  EXPECT_EQ(failed.Err->Message(), "disk full");

  const fs::path file = root_ / "demo.json";
  RuntimeStatus absent;
  auto none = ReadStatusFile(absent, "demo", file.string());
  EXPECT_EQ(absent.runtime, "demo");
  EXPECT_EQ(absent.path, file.string());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->exists);
  EXPECT_EQ(absent.error, "");

  WriteFileOrDie(file, "{}\n");
  RuntimeStatus present;
  auto read = ReadStatusFile(present, "demo", file.string());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(read->content, "{}\n");

  // A folder where the file should be is not read.
  fs::create_directories(root_ / "folder.json");
  RuntimeStatus folder;
  EXPECT_FALSE(ReadStatusFile(folder, "demo", (root_ / "folder.json").string()).has_value());
  EXPECT_EQ(folder.path, (root_ / "folder.json").string());
  EXPECT_NE(folder.error, "");
}

constexpr std::string_view kTwo =
    R"({"servers":{"b":{"url":"https://b.test/mcp","headers":{"X-Team":"core"}},"a":{"url":"https://a.test/mcp"}}})";

TEST_F(ManagedFilesTest, ApplyAgainAndRemoveKeepThePersonsBytes) {
  const std::string own = "# my settings\nmodel = \"o3\"\n\n[mcp_servers.mine]\nurl = \"https://mine.test\"\n";
  WriteFileOrDie(paths_[kCodex].config, own);
  auto results = Apply(List(kTwo), paths_, {}, false);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].action, "write");
  EXPECT_EQ(*results[0].servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(results[1].action, "write");
  EXPECT_EQ(*results[1].servers, (std::vector<std::string>{"org-a", "org-b"}));
  // The line that marks a table as Wispen's.
  const std::string marker =
      "# Pushed by `wispen mcp managed`; Wispen replaces this table on every apply.";
  EXPECT_EQ(ReadFileOrDie(paths_[kCodex].config),
            own + "\n[mcp_servers.org-a]\n" + marker + "\nurl = \"https://a.test/mcp\"\n\n" +
                "[mcp_servers.org-b]\n" + marker +
                "\nurl = \"https://b.test/mcp\"\nhttp_headers = { \"X-Team\" = \"core\" }\n");
  EXPECT_EQ(ReadFileOrDie(paths_[kClaude].config),
            "{\n  \"managedMcpServers\": {\n    \"a\": {\n      \"type\": \"http\",\n      \"url\": "
            "\"https://a.test/mcp\"\n    },\n    \"b\": {\n      \"type\": \"http\",\n      "
            "\"url\": \"https://b.test/mcp\",\n      \"headers\": {\n        \"X-Team\": "
            "\"core\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(fileMode(paths_[kClaude].config), 0644u);
  EXPECT_EQ(fileMode(fs::path(paths_[kClaude].config).parent_path()), 0755u);

  for (const auto& r : Apply(List(kTwo), paths_, {}, false)) EXPECT_EQ(r.action, "unchanged");
  auto status = Status(paths_, {});
  ASSERT_EQ(status.size(), 2u);
  ASSERT_EQ(status[1].servers.size(), 2u);
  EXPECT_EQ(status[1].servers[1].name, "org-b");
  EXPECT_EQ(status[1].servers[1].url, "https://b.test/mcp");

  // A dry run reports and writes nothing.
  auto dry = Apply(Servers{}, paths_, {"codex"}, true);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0].action, "remove");
  EXPECT_NE(ReadFileOrDie(paths_[kCodex].config).find("org-a"), std::string::npos);

  auto removed = Apply(Servers{}, paths_, {}, false);
  EXPECT_EQ(removed[0].action, "remove");
  EXPECT_EQ(removed[1].action, "remove");
  EXPECT_FALSE(fs::exists(paths_[kClaude].config));
  EXPECT_EQ(ReadFileOrDie(paths_[kCodex].config), own);
  for (const auto& r : Apply(Servers{}, paths_, {}, false)) EXPECT_EQ(r.action, "absent");
}

TEST_F(ManagedFilesTest, UnmarkedTableLinkAndModes) {
  // A person's own table of the same key is left alone.
  const std::string own = "[mcp_servers.org-a]\nurl = \"https://own.test\"\n";
  WriteFileOrDie(paths_[kCodex].config, own);
  ::chmod(paths_[kCodex].config.c_str(), 0600);
  auto r = Apply(List(R"({"servers":{"a":{"url":"https://a.test/mcp"}}})"), paths_, {"codex"}, false);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].action, "absent");
  EXPECT_EQ(r[0].conflicts, (std::vector<std::string>{"org-a"}));
  EXPECT_EQ(r[0].detail, paths_[kCodex].config +
                             " already has org-a that Wispen did not write; left alone");
  EXPECT_FALSE(r[0].Err);
  EXPECT_EQ(ReadFileOrDie(paths_[kCodex].config), own);
  // An existing 0600 file stays 0600.
  r = Apply(List(R"({"servers":{"c":{"url":"https://c.test/mcp"}}})"), paths_, {"codex"}, false);
  EXPECT_EQ(r[0].action, "write");
  EXPECT_EQ(fileMode(paths_[kCodex].config), 0600u);
  // A link in place of the drop-in is refused and left as it was.
  const fs::path target = TempDir() / "elsewhere.json";
  WriteFileOrDie(target, "{}");
  fs::create_directories(fs::path(paths_[kClaude].config).parent_path());
  fs::create_symlink(target, paths_[kClaude].config);
  r = Apply(List(kTwo), paths_, {"claude", "claude"}, false);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].action, "failed");
  EXPECT_EQ(r[0].detail, paths_[kClaude].config + " is a symlink; Wispen does not write through it");
  EXPECT_TRUE(fs::is_symlink(paths_[kClaude].config));
  EXPECT_EQ(ReadFileOrDie(target), "{}");
}

TEST_F(ManagedFilesTest, SharedFileChangedWhileEditingIsNotOverwritten) {
  WriteFileOrDie(paths_[kCodex].config, "a = 2\n");
  auto st = WriteSystemFile(paths_[kCodex].config, "new = 1\n",
                                    SystemFile{"a = 1\n", true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            paths_[kCodex].config + " changed while Wispen was editing it; nothing was written");
  EXPECT_EQ(ReadFileOrDie(paths_[kCodex].config), "a = 2\n");
  for (const auto& e : fs::directory_iterator(fs::path(paths_[kCodex].config).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".wispen-"), std::string::npos) << e.path();
  }
}

TEST_F(ManagedFilesTest, StatusErrorsAndWarnings) {
  WriteFileOrDie(paths_[kClaude].config, "not json");
  ASSERT_EQ(Apply(List(R"({"servers":{"a":{"url":"https://a.test"}}})"), paths_, {"codex"}, false)[0].action,
            "write");
  WriteFileOrDie(paths_[kCodex].policy, "[mcp_servers.other]\nurl = \"x\"\n");
  auto s = Status(paths_, {});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].error.starts_with(paths_[kClaude].config + " is not valid JSON (")) << s[0].error;
  EXPECT_TRUE(s[0].servers.empty());
  ASSERT_EQ(s[1].warnings.size(), 1u);
  EXPECT_EQ(s[1].warnings[0], paths_[kCodex].policy +
                                  " has an [mcp_servers] allowlist; Codex disables every server it "
                                  "does not list, pushed ones included");
  EXPECT_EQ(EncodeRuntimeStatus(s[0]),
            R"({"runtime":"claude","path":")" + paths_[kClaude].config + R"(","servers":[],"error":")" +
                s[0].error + R"("})");
}

}  // namespace
}  // namespace wispen::mcpmanaged
