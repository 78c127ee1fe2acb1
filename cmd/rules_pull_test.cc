#include "cmd/rules_pull.h"

#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "lib/crypto/crypto.h"
#include "lib/http/http.h"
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

}  // namespace
}  // namespace wispen::cmd
