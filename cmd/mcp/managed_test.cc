#include "cmd/mcp/managed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class McpManagedCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = TempDir() / "root";
    paths_[runtimes::catalog::Runtime::kClaudeCode].config = (root_ / "etc/claude-code/managed-settings.d/50-wispen-mcp.json").string();
    paths_[runtimes::catalog::Runtime::kCodexCli].config = (root_ / "etc/codex/config.toml").string();
  }
  struct Ran {
    std::string out, error;
  };
  Ran Managed(std::vector<std::string> args, const std::string& stdin_text = "",
              bool privileged = true) {
    mcpManagedEnv env{[this] { return errors::Result<mcpmanaged::Paths>(paths_); },
                      [privileged] { return privileged; }};
    auto c = NewMCPManagedCommand(env);
    c->silence_errors = true;
    cli::StringWriter out, err;
    c->SetOut(&out);
    c->SetErr(&err);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], stdin_text.data(), stdin_text.size()),
              static_cast<ssize_t>(stdin_text.size()));
    ::close(fds[1]);
    c->SetIn(fds[0]);
    Status st = c->Execute(args);
    ::close(fds[0]);
    return {out.str(), st ? "" : st.error().Message()};
  }
  fs::path root_;
  mcpmanaged::Paths paths_;
};

TEST_F(McpManagedCommandTest, ListRefusals) {
  const std::string big = TempDir() / "big.json";
  std::string exact = R"({"servers":{}})";
  exact += std::string(1048576 - exact.size(), ' ');
  testutil::WriteFileOrDie(big, exact + " ");
  testutil::WriteFileOrDie(TempDir() / "exact.json", exact);
  struct Case {
    std::vector<std::string> args;
    std::string list, want;
  } cases[] = {
      {{"apply", "--dry-run"}, "", "--file is required: a JSON server list, or - for standard input"},
      {{"apply", "--dry-run", "--file", "-"}, R"({"servers":{"a":{"url":"http://a.test"}}})",
       "server \"a\": url must be an https URL (Claude Code refuses anything else for a managed "
       "server)"},
      {{"apply", "--dry-run", "--file", "-"}, R"({"servers":{"a.b":{"url":"https://a.test"}}})",
       "server \"a.b\": a name is 1 to 64 letters, digits, hyphens or underscores"},
      {{"apply", "--dry-run", "--file", "-"}, "{\"servers\":{}}\n{\"servers\":{}}\n",
       "the server list is not valid: more than one JSON value"},
      {{"apply", "--dry-run", "--file", "-"},
       R"({"servers":{"a":{"url":"https://a.test","headers":{"X":"a\nb"}}}})",
       "server \"a\": header X contains a control character"},
      {{"apply", "--dry-run", "--file", "-", "--harness", "cursor"}, R"({"servers":{}})",
       "unsupported --harness \"cursor\"; managed MCP servers are pushed to claude and codex"},
      {{"apply", "--dry-run", "--file", big}, "", "the server list is larger than 1 MiB"},
      {{"apply", "--file", "-"}, R"({"servers":{}})",
       "pushing MCP servers writes machine-wide configuration; run this as root (for example with "
       "sudo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Ran r = Managed(c.args, c.list, false);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(root_));
  Ran ok = Managed({"apply", "--dry-run", "--file", (TempDir() / "exact.json").string()}, "", false);
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(ok.out.starts_with("Dry run: nothing was written.\nRUNTIME"));
}

TEST_F(McpManagedCommandTest, ApplyTableStatusAndConflictNotice) {
  const std::string list =
      R"({"servers":{"b":{"url":"https://b.test/mcp"},"a":{"url":"https://a.test/mcp"}}})";
  Ran r = Managed({"apply", "--file", "-", "--harness", " Claude-Code ,codex"}, list);
  ASSERT_EQ(r.error, "");
  const std::string c = paths_[runtimes::catalog::Runtime::kClaudeCode].config;
  const std::string x = paths_[runtimes::catalog::Runtime::kCodexCli].config;
  EXPECT_EQ(r.out, "RUNTIME      ACTION  SERVERS      PATH\n"
                   "Claude Code  write   a,b          " + c + "\n"
                   "Codex CLI    write   org-a,org-b  " + x + "\n");
  r = Managed({"apply", "--file", "-"}, list);
  EXPECT_EQ(r.out, "RUNTIME      ACTION     SERVERS      PATH\n"
                   "Claude Code  unchanged  a,b          " + c + "\n"
                   "Codex CLI    unchanged  org-a,org-b  " + x + "\n");
  r = Managed({"status"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "Claude Code (" + c + ")\n  a  https://a.test/mcp\n  b  https://b.test/mcp\n\n"
                   "Codex CLI (" + x + ")\n  org-a  https://a.test/mcp\n  org-b  https://b.test/mcp\n");
  // A person's own org-c table is left alone; the notice follows the table.
  testutil::WriteFileOrDie(x, testutil::ReadFileOrDie(x) + "\n[mcp_servers.org-c]\nurl = \"https://own.test\"\n");
  r = Managed({"apply", "--file", "-", "--harness", "codex,codex"},
              R"({"servers":{"c":{"url":"https://c.test/mcp"}}})");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "RUNTIME    ACTION  SERVERS  PATH\n"
                   "Codex CLI  remove  -        " + x + "\n"
                   "Codex CLI: " + x + " already has org-c that Wispen did not write; left alone\n");
  EXPECT_EQ(testutil::ReadFileOrDie(x), "[mcp_servers.org-c]\nurl = \"https://own.test\"\n");
  r = Managed({"remove", "--json"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "{\n  \"dry_run\": false,\n  \"results\": [\n    {\n      \"runtime\": \"claude\",\n"
                   "      \"path\": \"" + c + "\",\n      \"action\": \"remove\",\n      \"servers\": []\n"
                   "    },\n    {\n      \"runtime\": \"codex\",\n      \"path\": \"" + x + "\",\n"
                   "      \"action\": \"absent\",\n      \"servers\": []\n    }\n  ]\n}\n");
}

TEST(McpManagedBlackBox, OrdinaryUserNeedsPrivilegesExceptForADryRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as an ordinary user";
  char tmpl[] = "/tmp/wispen-mcpm-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  testutil::WriteFileOrDie(root + "/list.json", R"({"servers":{}})");
  ASSERT_EQ(::chmod((root + "/list.json").c_str(), 0644), 0);
  auto run = [&](const std::string& extra) {
    const std::string line = fmt::format(
        "cd {0} && setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "
        "HOME={0} WISPEN_TELEMETRY=0 {1} mcp managed apply --file {0}/list.json {2} >{0}/out "
        "2>{0}/err",
        root, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", extra);
    int status = std::system(line.c_str());
    return std::tuple{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                      testutil::ReadFileOrDie(root + "/out"), testutil::ReadFileOrDie(root + "/err")};
  };
  auto [code, out, err] = run("");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Error: pushing MCP servers writes machine-wide configuration; run this as root (for "
            "example with sudo)\n");
  std::tie(code, out, err) = run("--dry-run");
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(out.starts_with("Dry run: nothing was written.\n")) << out;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace wispen::cmd
