#include "cmd/rules/pull.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "cmd/commands.h"
#include "lib/crypto/crypto.h"
#include "lib/http/http.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/rulestore/pull.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace rulestore = morvellanobserve::rulestore;

const std::string kRule = "id: demo\n";

class RulesPullCommandTest : public testutil::TempHomeTest {
 protected:
  // Runs "rules pull ARGS" in a small tree of its own.
  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    cli::Command root("wispen");
    auto& rules = root.AddCommand(std::make_unique<cli::Command>("rules"));
    rules.AddCommand(NewRulesPullCommand());
    root.SetOut(&out_);
    root.SetErr(&err_);
    args.insert(args.begin(), {"rules", "pull"});
    return root.Execute(args);
  }

  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(RulesPullCommandTest, HandsTheDownloadToTheInstallStep) {
  http::Request sent;
  testutil::Override get{
      rulestore::RulesPullGet, [&](const http::Request& r) -> Result<http::Response> {
        sent = r;
        return http::Response{.status = 200, .declared_length = kRule.size(), .body = kRule};
      }};
  struct Call {
    std::string file;
    bool user_mode;
    bool force;
  };
  std::vector<Call> calls;
  testutil::Override install{
      RulesPullInstall,
      [&](const fs::path& path, bool user_mode, bool force, cli::Writer& out, cli::Writer& err) {
        calls.push_back(
            {testutil::ReadFileOrDie(path) + " " + path.filename().string(), user_mode, force});
        err.Write("warning: skipped nothing\n");
        out.Print("installed demo -> {}\n", path.filename().string());
        return Status{};
      }};

  std::string digest = crypto::Sha256Hex(kRule);
  auto st =
      Run({"--sha256", "SHA256:" + digest, "https://u:p@rules.example/r/demo.rule.yaml?sig=abc"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "Fetching https://xxxxx@rules.example/r/demo.rule.yaml?sig=xxxxx (network)\u2026\n"
            "Verified sha256 " +
                digest + "\ninstalled demo -> demo.rule.yaml\n");
  EXPECT_EQ(err_.str(), "warning: skipped nothing\n");
  EXPECT_TRUE(sent.user_agent.starts_with("wispen/")) << sent.user_agent;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, kRule + " demo.rule.yaml");
  EXPECT_TRUE(calls[0].user_mode);
  EXPECT_FALSE(calls[0].force);

  // The mode and the force flag reach the install step.
  for (const auto& flags : std::vector<std::vector<std::string>>{{"--system", "--force"},
                                                                 {"--user=false", "--force"}}) {
    calls.clear();
    auto args = flags;
    args.push_back("https://rules.example/r/demo.rule.yaml");
    st = Run(args);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].user_mode);
    EXPECT_TRUE(calls[0].force);
  }
}

TEST_F(RulesPullCommandTest, Errors) {
  testutil::Override get{rulestore::RulesPullGet,
                         [&](const http::Request&) -> Result<http::Response> {
                           return http::Response{.status = 200, .body = kRule};
                         }};
  bool installed = false;
  testutil::Override install{RulesPullInstall,
                             [&](const fs::path&, bool, bool, cli::Writer&, cli::Writer&) {
                               installed = true;
                               return Status{};
                             }};
  auto st = Run({"--sha256", std::string(64, 'f'), "https://rules.example/demo.rule.yaml"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sha256 mismatch: downloaded " + crypto::Sha256Hex(kRule) +
                                      ", expected " + std::string(64, 'f') +
                                      "; nothing was installed");
  st = Run({"http://rules.example/demo.rule.yaml"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "url must use https:// (plain http:// is accepted only for a loopback host such as "
            "127.0.0.1)");
  st = Run({});
  ASSERT_FALSE(st);
  EXPECT_FALSE(installed);
}

// The default install step: a pull from a plain-http server on 127.0.0.1
// lands in the mode's store and is reported as `rules add` reports it.
TEST_F(RulesPullCommandTest, InstallsIntoTheStoreFromALoopbackServer) {
  const std::string rule =
      "id: pulled\nversion: 1\ntitle: T\nseverity: high\nstatus: experimental\n"
      "posture: detect\nmatch: 'true'\nemit: {reason: r}\n"
      "tests: [{name: t, verdict: match, events: [{}]}]\n";
  const std::string later = "id: later\nspec: threat-rules/v9.0\nversion: 1\n";
  httplib::Server server;
  server.Get("/pulled.rule.yaml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(rule, "application/octet-stream");
  });
  server.Get("/later.rule.yaml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(later, "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, thread};
  auto url = [&](const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  };

  fs::path dest = UserBaseDir() / "rules" / "pulled.rule.yaml";
  auto st = Run({url("/pulled.rule.yaml")});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "Fetching " + url("/pulled.rule.yaml") + " (network)\u2026\nDownloaded " +
                            std::to_string(rule.size()) + " bytes, sha256 " +
                            crypto::Sha256Hex(rule) +
                            " (pass --sha256 to verify)\ninstalled pulled -> " + dest.string() +
                            "\n1 rule(s) installed.\n");
  EXPECT_EQ(testutil::ReadFileOrDie(dest), rule);
  EXPECT_TRUE(fs::exists(dest.parent_path() / ".excerpt-plan-2.json"));

  // Again without --force: the store's refusal, the file as it was.
  st = Run({url("/pulled.rule.yaml")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rule \"pulled\" already installed (use --force to overwrite)");
  EXPECT_TRUE(Run({"--force", url("/pulled.rule.yaml")}));

  // A file that needs a newer engine is a warning, and nothing is installed.
  st = Run({url("/later.rule.yaml")});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(err_.str().find("warning: skipped "), std::string::npos) << err_.str();
  EXPECT_TRUE(out_.str().ends_with("\n0 rule(s) installed.\n")) << out_.str();
  EXPECT_FALSE(fs::exists(dest.parent_path() / "later.rule.yaml"));
}

}  // namespace
}  // namespace wispen::cmd
