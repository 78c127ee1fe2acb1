#include "cmd/mcp/connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/root.h"
#include "internal/mcpconnect/fake_metadata.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace mc = mcpconnect;

// The first aliases of the sixteen targets, as the unknown-harness error lists them.
constexpr std::string_view kKnownHarnesses =
    "antigravity, claude, cline, codex, copilot, cursor, devin-desktop, factory, gemini, hermes, "
    "kimi, kiro, omp, opencode, qwen, vscode";

// Runs the built wispen as an ordinary user (uid 65534 when the suite runs as
// root) with a scratch home and a fake `claude` in bin/.
class McpcBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-mcpc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/bin");
    // Claude Code's own command line, as far as connect uses it: logs its
    // arguments, then writes the entry into ~/.claude.json or fails.
    testutil::WriteFileOrDie(root_ + "/bin/claude",
                             "#!/bin/sh\n"
                             "echo \"$*\" >> \"$HOME/.fake-claude.log\"\n"
                             "if [ -n \"$FAKE_CLAUDE_FAIL\" ]; then echo 'no network' >&2; exit 1; fi\n"
                             "if [ \"$2\" = add ]; then\n"
                             "  printf '{\"numStartups\": 7, \"mcpServers\": {\"wispen-managed\": "
                             "{\"type\": \"http\", \"url\": \"%s\"}}}' \"$8\" > \"$HOME/.claude.json\"\n"
                             "fi\n"
                             "if [ \"$2\" = remove ]; then\n"
                             "  printf '{\"numStartups\": 7}' > \"$HOME/.claude.json\"\n"
                             "fi\n");
    ASSERT_EQ(::chmod((root_ + "/bin/claude").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_ + "/bin").c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::string Home() const { return root_ + "/home"; }

  std::string Line(const std::string& args, const std::string& tag, bool unprivileged,
                   const std::string& env, bool with_claude) {
    std::string prefix;
    if (unprivileged && ::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(Home())) {
        EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      }
      EXPECT_EQ(::lchown(Home().c_str(), 65534, 65534), 0);
      prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const std::string path = with_claude ? root_ + "/bin:/usr/bin:/bin" : "/usr/bin:/bin";
    return fmt::format(
        "{1}env -i PATH={2} HOME={0}/home WISPEN_TELEMETRY=0 {3} {4} mcp {5} >{0}/out{6} "
        "2>{0}/err{6}",
        root_, prefix, path, env, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args, tag);
  }
  std::tuple<int, std::string, std::string> Mcp(const std::string& args, bool unprivileged = true,
                                                const std::string& env = "",
                                                bool with_claude = false) {
    int status =
        std::system(("cd " + root_ + " && " + Line(args, "", unprivileged, env, with_claude)).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string root_;
};

TEST_F(McpcBlackBoxTest, RootIsRefusedEvenForADryRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to show the refusal";
  auto [code, out, err] = Mcp("connect --dry-run --harness codex --url https://mcp.example.test/mcp",
                              false);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Error: wispen mcp connect configures one person's harnesses; run it as that user, not "
            "as root\n");
  EXPECT_TRUE(fs::is_empty(Home()));
}

TEST_F(McpcBlackBoxTest, DryRunPrintsThePlanAndWritesNothing) {
  auto [code, out, err] = Mcp("connect --dry-run --harness codex,Codex --url https://mcp.example.test/mcp/");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out,
            "Wispen Cloud MCP: https://mcp.example.test/mcp (not checked (--dry-run))\n"
            "Server name: wispen-managed\n"
            "Auth: OAuth; Wispen writes only the URL, and each harness signs in on first use\n"
            "\n"
            "HARNESS    FILE                  ACTION  AUTH   NOTE\n"
            "Codex CLI  ~/.codex/config.toml  add     oauth  \n"
            "\n"
            "Dry run: nothing was written.\n");
  EXPECT_TRUE(fs::is_empty(Home()));
}

TEST_F(McpcBlackBoxTest, ConnectAndDisconnectCodex) {
  mc::FakeMetadata fake;
  const std::string url = fake.Base() + "/mcp";
  auto [code, out, err] = Mcp("connect --yes --harness codex --url " + url);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Wispen Cloud MCP: " + url +
                     " (checked)\n"
                     "Server name: wispen-managed\n"
                     "Auth: OAuth; Wispen writes only the URL, and each harness signs in on first "
                     "use\n"
                     "\n"
                     "HARNESS    FILE                  ACTION  AUTH   NOTE\n"
                     "Codex CLI  ~/.codex/config.toml  add     oauth  \n"
                     "\n"
                     "✓ Codex CLI: added to ~/.codex/config.toml\n"
                     "\n"
                     "Next steps:\n"
                     "  Codex CLI: Run `codex mcp login wispen-managed`.\n"
                     "  Restart any harness that is already running so it loads the new server.\n");
  const std::string config = Home() + "/.codex/config.toml";
  const std::string text = testutil::ReadFileOrDie(config);
  EXPECT_EQ(text, "[mcp_servers.wispen-managed]\nurl = \"" + url + "\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string manifest = testutil::ReadFileOrDie(Home() + "/.wispen/mcp/connections.json");
  EXPECT_NE(manifest.find("\"created_file\": true"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"after_sha256\": \"" + mc::detail::digest(text) + "\""),
            std::string::npos);
  EXPECT_EQ(fake.Paths().size(), 1u);

  std::tie(code, out, err) = Mcp("disconnect --harness codex");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "✓ Codex CLI: removed the file Wispen created (~/.codex/config.toml)\n");
  EXPECT_FALSE(fs::exists(config));
  std::tie(code, out, err) = Mcp("disconnect");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Nothing to remove: no Wispen Cloud MCP entry written by Wispen was found.\n");
}

TEST_F(McpcBlackBoxTest, ClaudeCodeThroughItsCommandLine) {
  mc::FakeMetadata fake;
  const std::string url = fake.Base() + "/mcp";
  const std::string state = Home() + "/.claude.json";
  const std::string original = "{\"numStartups\": 7}\n";
  testutil::WriteFileOrDie(state, original);
  auto [code, out, err] =
      Mcp("connect --yes --harness claude --url " + url, true, "FAKE_CLAUDE_FAIL=1", true);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("✗ Claude Code: `claude mcp add` failed: exit status 1: no network\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(err, "Error: could not connect Claude Code\n");
  EXPECT_EQ(testutil::ReadFileOrDie(state), original);

  std::tie(code, out, err) = Mcp("connect --yes --harness claude --url " + url, true, "", true);
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("Claude Code  ~/.claude.json  add     oauth  via claude CLI\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✓ Claude Code: added to ~/.claude.json\n"), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrDie(Home() + "/.fake-claude.log"),
            "mcp add --transport http --scope user wispen-managed " + url + "\n" +
                "mcp add --transport http --scope user wispen-managed " + url + "\n");
  std::tie(code, out, err) = Mcp("disconnect --harness claude", true, "", true);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "✓ Claude Code: removed with `claude mcp remove` (~/.claude.json)\n");
  EXPECT_TRUE(testutil::ReadFileOrDie(Home() + "/.fake-claude.log")
                  .ends_with("mcp remove wispen-managed --scope user\n"));
}

TEST_F(McpcBlackBoxTest, TwoConnectsAtOnceKeepBothRecords) {
  mc::FakeMetadata fake;
  const std::string url = fake.Base() + "/mcp";
  // Both processes start together; the manifest lock keeps either from
  // overwriting the other's record.
  for (int round = 0; round < 3; ++round) {
    const std::string line = "cd " + root_ + " && (" +
                             Line("connect --yes --harness codex --url " + url, "1", true, "", false) +
                             " & " +
                             Line("connect --yes --harness cursor --url " + url, "2", true, "", false) +
                             " & wait)";
    ASSERT_EQ(std::system(line.c_str()), 0);
    auto m = mc::detail::loadManifest(Home());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Records.size(), 2u) << round;
    EXPECT_EQ(m->Records[0].Harness, "codex_cli");
    EXPECT_EQ(m->Records[1].Harness, "cursor");
    auto [code, out, err] = Mcp("disconnect");
    ASSERT_EQ(code, 0) << err;
  }
}

// In-process runs of the three commands with a scratch home.
class McpcCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE",
                          "JENKINS_URL", "TEAMCITY_VERSION", "OPENCODE_CONFIG_DIR", "GEMINI_CLI_HOME",
                          "PI_CONFIG_DIR", "OMP_PROFILE", "PI_PROFILE", "PI_CODING_AGENT_DIR"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("PATH", "/usr/bin:/bin");
  }
  struct Ran {
    std::string out;
    std::string error;
  };
  Ran Run(std::unique_ptr<cli::Command> c, std::vector<std::string> args) {
    c->silence_errors = true;
    cli::StringWriter out, err;
    c->SetOut(&out);
    c->SetErr(&err);
    c->SetIn(-1);
    Status st = c->Execute(args);
    return {out.str(), st ? "" : st.error().Message()};
  }
  std::string HomeFile(const std::string& rel) { return (Home() / rel).string(); }

  testutil::Override<std::function<bool()>> not_root_{isSuperuser, [] { return false; }};
  mc::FakeMetadata fake_;
};

TEST_F(McpcCommandTest, RefusalsBeforeAnythingIsWritten) {
  const std::string tokenMessage =
      "--token-env takes the name of an environment variable (for example WISPEN_MCP_TOKEN), not a "
      "token";
  const std::string url = " --url " + fake_.Base() + "/mcp";
  struct Case {
    std::string args;
    std::string ci;
    std::string want;
  } cases[] = {
      {"--dry-run --harness foo,,claude" + url, "", "unknown harness foo; known: " + std::string(kKnownHarnesses)},
      {"--dry-run --token-env 9ABC" + url, "", tokenMessage},
      {"--dry-run --token-env MY-TOKEN" + url, "", tokenMessage},
      {"--dry-run --token-env Wsp_abc" + url, "", tokenMessage},
      {"--harness codex" + url, "true", "wispen mcp connect does not run in CI without --yes"},
      {"--harness codex --token-env 9ABC" + url, "true",
       "wispen mcp connect does not run in CI without --yes"},
      {"--harness codex" + url, "",
       "wispen mcp connect needs a terminal to confirm the changes; pass --yes to write without "
       "asking, or --dry-run to see the plan"},
      {"--dry-run --harness codex", "",
       "no Wispen Cloud MCP URL: run `wispen endpoint connect` to connect this endpoint to Wispen "
       "Cloud, or pass --url (Wispen Cloud serves MCP at " +
           mc::CloudMCPAddress() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    SetEnv("CI", c.ci.empty() ? std::nullopt : std::optional<std::string>(c.ci));
    std::vector<std::string> args;
    std::istringstream words(c.args);
    for (std::string w; words >> w;) args.push_back(w);
    Ran r = Run(NewMCPConnectCommand(), args);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake_.Paths().empty());
  EXPECT_FALSE(fs::exists(Home() / ".codex"));
  EXPECT_TRUE(validateTokenEnv("_My_Token9"));
  EXPECT_EQ(resolveMCPTargets({"claude", "CLAUDE_CODE", " "})->targets.size(), 1u);
}

TEST_F(McpcCommandTest, ConflictChangesNothingAndForceReplaces) {
  const std::string path = HomeFile(".codex/config.toml");
  const std::string original = "[mcp_servers.wispen-managed]\nurl = \"https://other.test/mcp\"\n";
  testutil::WriteFileOrDie(path, original);
  const std::string url = fake_.Base() + "/mcp";
  Ran r = Run(NewMCPConnectCommand(), {"--yes", "--harness", "codex", "--url", url});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "Wispen Cloud MCP: " + url +
                       " (checked)\n"
                       "Server name: wispen-managed\n"
                       "Auth: OAuth; Wispen writes only the URL, and each harness signs in on "
                       "first use\n"
                       "\n"
                       "HARNESS    FILE                  ACTION    AUTH  NOTE\n"
                       "Codex CLI  ~/.codex/config.toml  conflict  -     an entry named "
                       "wispen-managed points at https://other.test/mcp; left alone (pass --force "
                       "to replace it)\n"
                       "\n"
                       "Nothing to change.\n");
  EXPECT_EQ(testutil::ReadFileOrDie(path), original);
  r = Run(NewMCPConnectCommand(), {"--yes", "--force", "--harness", "codex", "--url", url});
  EXPECT_EQ(r.error, "");
  EXPECT_NE(r.out.find("✓ Codex CLI: replaced in ~/.codex/config.toml\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(testutil::ReadFileOrDie(path), "[mcp_servers.wispen-managed]\nurl = \"" + url + "\"\n");
}

TEST_F(McpcCommandTest, PromptAcceptsOnlyYes) {
  const std::string url = fake_.Base() + "/mcp";
  for (const auto& [answer, written] :
       std::vector<std::pair<std::string, bool>>{{"yess\n", false}, {"\n", false}, {"", false},
                                                 {"  YES \n", true}}) {
    SCOPED_TRACE(answer);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(fds[1]);
    cli::StringWriter out;
    auto st = runConnectCloudMCP(context::Context::Background(), out, fds[0], {"cursor"}, url, "",
                                 false, false, false, false);
    ::close(fds[0]);
    EXPECT_TRUE(st);
    EXPECT_NE(out.str().find("Write 1 change(s)? Each changed file is backed up first. [y/N] "),
              std::string::npos);
    EXPECT_EQ(out.str().find("Nothing was written.\n") == std::string::npos, written);
    EXPECT_EQ(fs::exists(Home() / ".cursor" / "mcp.json"), written);
  }
}

TEST_F(McpcCommandTest, StatusTableAndJSON) {
  const std::string url = fake_.Base() + "/mcp";
  ASSERT_EQ(Run(NewMCPConnectCommand(), {"--yes", "--harness", "cursor", "--url", url}).error, "");
  testutil::WriteFileOrDie(HomeFile(".gemini/settings.json"),
                           R"({"mcpServers":{"wispen-managed":{"url":")" + url +
                               R"(/","headers":{"Authorization":"Bearer abc"}}}})");
  testutil::WriteFileOrDie(HomeFile(".gemini/config/mcp_config.json"),
                           R"({"mcpServers":{"wispen-managed":{"serverUrl":"https://x.test/mcp"}}})");
  const std::vector<std::string> harness{"--harness", "cursor,codex,gemini,antigravity,kiro"};
  std::vector<std::string> args = harness;
  Ran r = Run(NewMCPStatusCommand(), args);
  EXPECT_EQ(r.error, "");
  // The URL column is as wide as the longest URL (the fake's port varies).
  const size_t w = url.size() + 1 + 2;
  auto u = [w](const std::string& cell) { return cell + std::string(w - cell.size(), ' '); };
  EXPECT_EQ(r.out,
            "Server name: wispen-managed\n"
            "Wispen Cloud MCP URL: " + url + "\n"
            "\n"
            "HARNESS          CONFIGURED       " + u("URL") + "AUTH    BY WISPEN  FILE\n"
            "Cursor           yes              " + u(url) + "oauth   yes        ~/.cursor/mcp.json\n"
            "Codex CLI        no               " + u("-") + "-       -          ~/.codex/config.toml\n"
            "Gemini CLI       yes              " + u(url + "/") + "token   no         ~/.gemini/settings.json\n"
            "Antigravity CLI  yes (other URL)  " + u("https://x.test/mcp") + "oauth   no         ~/.gemini/config/mcp_config.json\n"
            "Kiro             unknown          " + u("-") + "manual  -          configured by hand; Wispen does not read this runtime's MCP config\n"
            "\n"
            "Antigravity CLI: configured; sign-in state is not visible to Wispen.\n"
            "Then in Antigravity CLI (agy) run /mcp, select wispen-managed (marked [Auth Needed]), "
            "choose\nAuthenticate, finish the sign-in in the browser and paste the authorization "
            "code into the terminal.\n");
  args.push_back("--json");
  r = Run(NewMCPStatusCommand(), args);
  EXPECT_EQ(r.error, "");
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->Find("server_name")->text(), "wispen-managed");
  EXPECT_EQ(doc->Find("url")->text(), url);
  EXPECT_EQ(doc->Find("check"), nullptr);
  const auto& rows = doc->Find("harnesses")->items();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(json::Encode(rows[0]),
            R"({"auth":"oauth","configured":true,"display_name":"Cursor","harness":"cursor","path":")" +
                HomeFile(".cursor/mcp.json") + R"(","url":")" + url + R"(","written_by_wispen":true})");
  EXPECT_EQ(rows[1].Find("url"), nullptr);
  EXPECT_FALSE(rows[1].Find("configured")->AsBool());
  // No rows: "harnesses" is null; a failed check is reported and fails.
  fs::remove_all(Home() / ".wispen");
  r = Run(NewMCPStatusCommand(), {"--harness", "codex", "--check", "--json"});
  EXPECT_EQ(r.error, "the MCP URL check failed");
  EXPECT_TRUE(r.out.starts_with("{\n  \"server_name\": \"wispen-managed\",\n  \"check\": \"failed: no "
                                "Wispen Cloud MCP URL"))
      << r.out;
}

}  // namespace
}  // namespace wispen::cmd
