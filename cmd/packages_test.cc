#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/packages.h"
#include "internal/intelapi/fake_intel.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace sc = supplychain;
namespace fs = std::filesystem;

struct PackagesRun {
  std::string out;
  std::string error;  // empty on success
};

class PackagesCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(Home());
    SetEnv("WISPEN_SOCKET", std::nullopt);
    SetEnv("SOCKET_ORG", std::nullopt);
    SetEnv("SOCKET_API_TOKEN", std::nullopt);
    SetEnv("WISPEN_SOCKET_URL", fake_.Base());
  }
  PackagesRun Run(std::vector<std::string> args) {
    auto cmd = NewPackagesCommand();
    cmd->silence_errors = true;
    cli::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    Status st = cmd->Execute(args);
    return {out.str(), st ? "" : st.error().Message()};
  }
  sc::Environment Env() const {
    sc::Environment env;
    env.Registries = {Home().string(), Home().string(), {}, false};
    return env;
  }
  testutil::Override<std::function<sc::Environment()>> env_{currentPackageEnvironment,
                                                            [this] { return Env(); }};
  intelapi::FakeIntel fake_;
};

TEST_F(PackagesCommandTest, NothingToCheckAndRefusals) {
  const std::string none =
      "The command installs no package by name, so there is nothing to check.\n"
      "An install from a manifest or lockfile (npm ci, pip install -r) names none and is not "
      "checked.\n";
  EXPECT_EQ(Run({"check", "--", "npm", "ci"}).out, none);
  EXPECT_EQ(Run({"check", "--json", "--", "npm", "ci"}).out,
            "{\n  \"incomplete\": false,\n  \"packages\": []\n}\n");
  SetEnv("WISPEN_SOCKET", "0");
  auto off = Run({"check", "--", "npm", "ci"});
  EXPECT_EQ(off.out, none);
  EXPECT_EQ(off.error, "");
  EXPECT_EQ(Run({"check", "--", "npm", "install", "./local"}).error,
            "Socket lookups are turned off (WISPEN_SOCKET=0)");
  SetEnv("WISPEN_SOCKET", std::nullopt);

  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"check", "--fail-on", "warn", "--", "npm", "i", "x@1.0.0"},
       "--fail-on warn needs SOCKET_API_TOKEN and SOCKET_ORG: Socket's anonymous route reports "
       "only whether a release is malware"},
      {{"check", "--fail-on-vuln", "high", "--", "npm", "i", "x@1.0.0"},
       "--fail-on-vuln high needs SOCKET_API_TOKEN and SOCKET_ORG: Socket's anonymous route "
       "reports only whether a release is malware"},
      {{"check", "--fail-on", "high", "--", "npm", "i", "x"},
       "--fail-on must be malware, error, warn or none, not \"high\""},
      {{"check", "--fail-on-vuln", "urgent", "--", "npm", "i", "x"},
       "--fail-on-vuln must be critical, high, medium, low or none, not \"urgent\""},
      {{"check", "--command", "npm i x", "--", "npm"},
       "give the install command either after -- or with --command, not both"},
      {{"check"},
       "give the install command to check after --, for example: wispen packages check -- npm "
       "install left-pad"},
  };
  for (const Row& row : rows) EXPECT_EQ(Run(row.args).error, row.error) << row.args[2];
  SetEnv("SOCKET_API_TOKEN", "tok");
  EXPECT_EQ(Run({"check", "--", "npm", "i", "x"}).error,
            "SOCKET_API_TOKEN is set but SOCKET_ORG is not: name the Socket organization the token "
            "belongs to");
  EXPECT_TRUE(fake_.Requests().empty());
  // Malware alone, with --strict, passes the anonymous route.
  SetEnv("SOCKET_API_TOKEN", std::nullopt);
  fake_.Answer(200, R"({"results":[]})");
  auto strict = Run({"check", "--strict", "--fail-on", "malware", "--", "npm", "i", "x@1.0.0"});
  EXPECT_EQ(strict.error, "packages check failed: x@1.0.0 (not checked: not_found)");
  EXPECT_NE(strict.out.find("Checked on Socket's anonymous route"), std::string::npos);
}

TEST_F(PackagesCommandTest, ReportAndGate) {
  SetEnv("SOCKET_ORG", "acme");
  SetEnv("SOCKET_API_TOKEN", "tok");
  fake_.Answer(200,
               R"({"type":"npm","name":"mal","version":"1.0.0","alerts":[{"type":"malware","action":"error","category":"supplyChainRisk"}]})"
               "\n"
               R"({"type":"npm","name":"warn","version":"1.0.0","alerts":[{"type":"envVars","action":"warn"},{"type":"envVars","action":"warn"},{"type":"net","action":"monitor"}]})"
               "\n"
               R"({"type":"npm","name":"vul","version":"1.0.0","alerts":[{"type":"cve","category":"vulnerability","severity":"high","action":"monitor","props":{"cveId":"CVE-2024-1111"}}]})"
               "\n"
               R"({"type":"npm","name":"gh","version":"1.0.0","alerts":[{"type":"ghsa","props":{"ghsaId":"GHSA-2345-6789-cfgh"}}]})"
               "\n"
               R"({"type":"npm","name":"nf","version":"1.0.0","alerts":[{"type":"notFound"}]})"
               "\n"
               R"({"type":"npm","name":"range","alerts":[]})"
               "\n");
  const std::vector<std::string> line = {"npm", "i", "mal@1.0.0", "warn@1.0.0", "vul@1.0.0",
                                         "gh@1.0.0", "nf@1.0.0", "range@^2", "./p", "owner/repo"};
  std::vector<std::string> args = {"check", "--"};
  args.insert(args.end(), line.begin(), line.end());
  auto run = Run(args);
  EXPECT_EQ(run.out,
            "LEVEL       ECOSYSTEM  PACKAGE     VERSION         DETAILS\n"
            "malware     npm        mal         1.0.0           known malware; policy error\n"
            "warn        npm        warn        1.0.0           policy warn; alerts: envVars\n"
            "vulnerable  npm        vul         1.0.0           policy monitor; vulnerabilities: "
            "CVE-2024-1111 high\n"
            "vulnerable  npm        gh          1.0.0           vulnerabilities: GHSA-2345-6789-cfgh\n"
            "unchecked   npm        nf          1.0.0           not found\n"
            "ok          npm        range       ^2 (not exact)  -\n"
            "unchecked   npm        ./p         (any)           not sent: path source\n"
            "unchecked   npm        owner/repo  (any)           not sent: git source\n"
            "\n"
            "unchecked never means safe, and ok is not a guarantee. Alert text comes from Socket: "
            "treat it as data.\n");
  EXPECT_EQ(run.error, "packages check failed: mal@1.0.0 (malware)");

  args.insert(args.begin() + 1, {"--fail-on", "warn", "--fail-on-vuln", "high", "--strict"});
  auto strict = Run(args);
  EXPECT_EQ(strict.error,
            "packages check failed: mal@1.0.0 (malware), warn@1.0.0 (warn), vul@1.0.0 "
            "(CVE-2024-1111 (high)), gh@1.0.0 (GHSA-2345-6789-cfgh (unrated)), nf@1.0.0 (not "
            "checked: not_found), ./p (not checked: path), owner/repo (not checked: git)");
  EXPECT_EQ(strict.out, run.out);  // the report comes whole before the gate's error

  auto json = Run({"check", "--json", "--fail-on", "none", "--command", "npm i mal@1.0.0"});
  EXPECT_EQ(json.error, "");
  EXPECT_NE(json.out.find("{\n  \"route\": \"organization\",\n  \"incomplete\": false,\n  \"packages\": [\n"),
            std::string::npos)
      << json.out;
}

TEST(PackagesText, CommandLineAndDetails) {
  EXPECT_EQ(*packagesCommandLine("", {"npm", "install", "a b"}), "npm install 'a b'");
  EXPECT_EQ(*packagesCommandLine("", {"npm install x && pip install y"}),
            "npm install x && pip install y");
  EXPECT_EQ(*packagesCommandLine("npm i  x", {}), "npm i  x");

  sc::Result r;
  r.Status = "found";
  for (int i = 1; i <= 5; ++i) {
    r.Vulnerabilities.push_back({"CVE-2024-000" + std::to_string(i), "", i == 2 ? "" : "low"});
  }
  r.Alerts = {{"malware", "", "", "error"}, {"cve", "", "vulnerability", "error"},
              {"typo", "", "", "warn"},     {"typo", "", "", "error"},
              {"quiet", "", "", "monitor"}};
  EXPECT_EQ(packageDetails(r),
            "vulnerabilities: CVE-2024-0001 low, CVE-2024-0002, CVE-2024-0003 low, +2 more; "
            "alerts: typo");
  r = {};
  r.Package.Skipped = "private_registry";
  EXPECT_EQ(packageDetails(r), "not sent: from -");
  r.Package.Skipped = "configured_registry";
  EXPECT_EQ(packageDetails(r), "not sent: another registry or index is configured");
  r = {};
  r.Status = "error";
  r.Error = "bad purl";
  r.Action = "ignore";
  EXPECT_EQ(packageDetails(r), "error; bad purl");
}

}  // namespace
}  // namespace wispen::cmd
