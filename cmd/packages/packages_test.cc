#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/packages/packages.h"
#include "internal/intelapi/fake_intel.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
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

namespace wispen::cmd {
namespace {

// Runs `packages run` in this process against the stand-in package manager
// linked as npm (and pip) in a folder of the test's own PATH.
class PackagesRunTest : public PackagesCommandTest {
 protected:
  void SetUp() override {
    PackagesCommandTest::SetUp();
    fs::create_directories(Bin());
    for (const char* name : {"npm", "pip"}) {
      fs::create_symlink(std::string(WISPEN_BINARY_DIR) + "/testbin/fake_package_manager",
                         Bin() / name);
    }
    SetEnv("PATH", Bin().string() + ":/usr/bin:/bin");
    SetEnv("FAKE_PM_OUT", Log().string());
    SetEnv("FAKE_PM_STATUS", "3");
    SetEnv("WISPEN_PACKAGES_WRAP", "1");
  }
  fs::path Bin() const { return TempDir() / "bin"; }
  fs::path Log() const { return TempDir() / "pm.log"; }
  std::string Ran() const { return fs::exists(Log()) ? testutil::ReadFileOrDie(Log()) : ""; }
  struct Outcome {
    std::string err, error;
    std::optional<int> exit;
  };
  Outcome RunPM(std::vector<std::string> args) {
    fs::remove(Log());
    auto cmd = NewPackagesCommand();
    cmd->silence_errors = true;
    cli::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    args.insert(args.begin(), "run");
    Status st = cmd->Execute(args);
    Outcome o{err.str(), "", std::nullopt};
    if (!st) {
      o.exit = errors::ExitStatusOf(st.error());
      if (!o.exit) o.error = st.error().Message();
    }
    return o;
  }
};

TEST_F(PackagesRunTest, RunsChecksAndPassesTheStatus) {
  auto ci = RunPM({"--", "npm", "ci"});
  EXPECT_EQ(ci.err, "wispen: this command installs no package by name, so nothing was checked.\n");
  EXPECT_EQ(ci.exit, 3);
  EXPECT_EQ(Ran(), "npm ci WRAP=0\n");

  auto exec = RunPM({"--", "npm", "exec", "x"});
  EXPECT_EQ(exec.error,
            "\"npm exec x\" is not an install wispen packages run checks: it runs only npm, pnpm, "
            "yarn, bun, pip, python -m pip, uv, poetry, pipx, cargo or go, named in lower case, with "
            "a subcommand that installs (npm install, pip install, cargo add, go get and the like)");
  EXPECT_EQ(Ran(), "");
  EXPECT_EQ(RunPM({"--pass-others", "--", "npm", "exec", "x"}).exit, 3);
  EXPECT_EQ(Ran(), "npm exec x WRAP=0\n");
  for (const std::string& first : std::vector<std::string>{"NPM", (Bin() / "npm").string()}) {
    auto other = RunPM({"--pass-others", "--", first, "exec", "x"});
    EXPECT_TRUE(other.error.ends_with("is not an install wispen packages run checks: it runs only "
                                      "npm, pnpm, yarn, bun, pip, python -m pip, uv, poetry, pipx, "
                                      "cargo or go, named in lower case, with a subcommand that "
                                      "installs (npm install, pip install, cargo add, go get and "
                                      "the like)"))
        << other.error;
  }

  SetEnv("WISPEN_SOCKET", "0");
  auto off = RunPM({"--", "npm", "install", "left-pad"});
  EXPECT_EQ(off.error,
            "the command was not run: Socket could not be asked (Socket lookups are turned off "
            "(WISPEN_SOCKET=0)); pass --allow-unchecked to run it anyway");
  EXPECT_EQ(Ran(), "");
  auto allowed = RunPM({"--allow-unchecked", "--", "npm", "install", "left-pad"});
  EXPECT_EQ(allowed.err,
            "wispen: WARNING: running without a check (--allow-unchecked): Socket could not be "
            "asked (Socket lookups are turned off (WISPEN_SOCKET=0))\n");
  EXPECT_EQ(allowed.exit, 3);
  EXPECT_EQ(Ran(), "npm install left-pad WRAP=0\n");
  // Only paths: no Socket needed.
  EXPECT_EQ(RunPM({"--", "npm", "install", "./local"}).exit, 3);
  SetEnv("WISPEN_SOCKET", std::nullopt);

  auto refused = RunPM({"--allow-unchecked", "--fail-on", "warn", "--", "npm", "install", "x@1.0.0"});
  EXPECT_EQ(refused.error,
            "the command was not run: --fail-on warn needs SOCKET_API_TOKEN and SOCKET_ORG: "
            "Socket's anonymous route reports only whether a release is malware");
  fake_.Answer(200, R"({"results":[{"index":0,"inputPurl":"pkg:npm/x@1.0.0","status":"confirmed_malware"}]})");
  auto malware = RunPM({"--", "npm", "install", "x@1.0.0"});
  EXPECT_EQ(malware.error, "the command was not run: packages check failed: x@1.0.0 (malware)");
  EXPECT_NE(malware.err.find("known malware"), std::string::npos) << malware.err;
  EXPECT_EQ(Ran(), "");
  SetEnv("FAKE_PM_STATUS", "0");
  fake_.Answer(200, R"({"results":[{"index":0,"inputPurl":"pkg:npm/x@1.0.0","status":"no_known_malware"}]})");
  auto clean = RunPM({"--", "npm", "install", "x@1.0.0"});
  EXPECT_EQ(clean.error, "");
  EXPECT_EQ(clean.exit, std::nullopt);
  EXPECT_EQ(Ran(), "npm install x@1.0.0 WRAP=0\n");
  EXPECT_EQ(RunPM({}).error,
            "give the install command to run after --, for example: wispen packages run -- npm "
            "install left-pad");
}

TEST_F(PackagesRunTest, ShellInit) {
  auto tcsh = packagesShellInit("tcsh");
  ASSERT_FALSE(tcsh);
  EXPECT_EQ(tcsh.error().Message(), "shell must be bash, zsh or fish, not \"tcsh\"");
  auto bash = packagesShellInit("bash");
  ASSERT_TRUE(bash);
  EXPECT_TRUE(bash->starts_with(
      "# wispen packages shell-init bash: installs go through `wispen packages run`.\n"
      "# Skip once with `command <program> ...` or WISPEN_PACKAGES_WRAP=0. Only an interactive "
      "shell\n"
      "# checks: scripts and agents that load these functions run the real program.\nnpm() {\n"));
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto text = packagesShellInit(shell);
    ASSERT_TRUE(text);
    const fs::path file = TempDir() / (std::string("init.") + shell);
    testutil::WriteFileOrDie(file, *text);
    const std::string check = std::string(shell) + (std::string(shell) == "fish" ? " --no-execute '" : " -n '") +
                              file.string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << shell;
  }
  // A stand-in wispen that logs how the wrapper called it.
  const fs::path wispen = Bin() / "wispen";
  testutil::WriteFileOrDie(wispen, "#!/bin/sh\necho \"wispen $*\" >> \"$FAKE_PM_OUT\"\n");
  fs::permissions(wispen, fs::perms::owner_all);
  SetEnv("FAKE_PM_STATUS", "0");
  const fs::path init = TempDir() / "init.bash";
  const std::string load = "HOME='" + Home().string() + "' bash --norc --noprofile ";
  auto run = [&](const std::string& flags, const std::string& body) {
    fs::remove(Log());
    const std::string line = load + flags + " -c '. " + init.string() + "; " + body + "' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return Ran();
  };
  EXPECT_EQ(run("-i", "npm install x"), "wispen packages run --pass-others -- npm install x\n");
  EXPECT_EQ(run("-i", "npm run build"), "npm run build WRAP=1\n");
  EXPECT_EQ(run("", "npm install x"), "npm install x WRAP=1\n");
  EXPECT_EQ(run("-i", "WISPEN_PACKAGES_WRAP=0 npm install x"), "npm install x WRAP=0\n");
}

}  // namespace
}  // namespace wispen::cmd

namespace wispen::cmd {
namespace {

// One runtime-log line with a command.
std::string CommandEvent(const std::string& action, int64_t second, const std::string& session,
                         const std::string& command, const std::string& call = "",
                         const std::string& extra = "") {
  const time_t t = 1767225600 + second;  // 2026-01-01T00:00:00Z
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string("{\"timestamp\":\"") + stamp +
                     "\",\"vendor\":\"wispen\",\"product\":\"endpoint-agent\",\"schema_version\":\"1.0\","
                     "\"event\":{\"kind\":\"agent_runtime\",\"action\":\"" + action +
                     "\"},\"harness\":{\"name\":\"claude_code\"},\"session\":{\"id\":\"" + session +
                     "\",\"working_directory\":\"/\"},\"command\":{\"command\":\"" + command + "\"}";
  if (!call.empty()) line += ",\"gen_ai\":{\"tool\":{\"call\":{\"id\":\"" + call + "\"}}}";
  line += extra + "}\n";
  return line;
}

class PackagesScanTest : public PackagesCommandTest {
 protected:
  std::string Log() const { return (TempDir() / "runtime.jsonl").string(); }
  void WriteLog(const std::string& text) { testutil::WriteFileOrDie(Log(), text); }
  PackagesRun Scan(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "--log-path", Log()});
    return Run(args);
  }
  testutil::Override<sys::Clock> clock_{
      sys::Now, sys::Clock([] { return std::chrono::system_clock::from_time_t(1767225600 + 86400); })};
};

TEST_F(PackagesScanTest, DenialsAndCounts) {
  WriteLog(CommandEvent("command.executed", 0, "s1", "npm i denied@1.0.0", "c1") +
           CommandEvent("approval.denied", 5, "s1", "npm i denied@1.0.0", "c1"));
  SetEnv("WISPEN_SOCKET", "0");
  auto none = Scan({});
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.out,
            "No recorded command installed a package by name (0 commands read).\n"
            "An install from a manifest or lockfile (npm ci, pip install -r) names none and is not "
            "checked.\n");
  SetEnv("WISPEN_SOCKET", std::nullopt);

  WriteLog(CommandEvent("command.executed", 100, "s2", "npm i late@1.0.0") +
           CommandEvent("approval.denied", 161, "s2", "npm i late@1.0.0") +
           CommandEvent("command.executed", 200, "s2", "npm i soon@1.0.0") +
           CommandEvent("approval.requested", 230, "s2", "npm i soon@1.0.0", "",
                        ",\"approval\":{\"decision\":\"Rejected\"}") +
           CommandEvent("command.executed", 300, "s2", "npm i before@1.0.0") +
           CommandEvent("policy.blocked", 299, "s2", "npm i before@1.0.0") +
           CommandEvent("approval.allowed", 310, "s2", "npm i allowed@1.0.0") +
           CommandEvent("command.executed", 400, "s3", "npm i twice@1.0.0", "c9") +
           CommandEvent("command.executed", 401, "s3", "npm i twice@1.0.0", "c9"));
  fake_.Answer(200, R"({"results":[]})");
  auto run = Scan({"--json"});
  ASSERT_EQ(run.error, "");
  auto v = json::Parse(run.out);
  ASSERT_TRUE(v) << run.out;
  EXPECT_EQ(v->Find("route")->text(), "malware");
  EXPECT_EQ(v->Find("commands")->text(), "3");
  std::vector<std::string> specs;
  for (const json::Value& p : v->Find("packages")->items()) {
    specs.push_back(p.Find("spec")->text() + "@" + p.Find("installs")->text());
  }
  EXPECT_EQ(specs, (std::vector<std::string>{"twice@1.0.0@1", "before@1.0.0@1", "late@1.0.0@1"}));
  const json::Value& first = v->Find("packages")->items()[0];
  EXPECT_EQ(first.Find("last_seen")->Find("time")->text(), "2026-01-01T00:06:41Z");
  EXPECT_EQ(first.Find("last_seen")->Find("session")->text(), "s3");

  auto text = Scan({});
  EXPECT_NE(text.out.find("INSTALLS  LAST INSTALLED    HARNESS      SESSION  DETAILS\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("3 distinct packages from 3 recorded commands in " + Log() + ".\n"),
            std::string::npos);

  EXPECT_EQ(Scan({"--until", "later"}).error,
            "invalid --until \"later\": use a duration such as 24h or 7d, a date YYYY-MM-DD, or "
            "RFC3339");
  auto recent = Scan({"--json", "--since", "86150s"});  // from 250 seconds after midnight
  ASSERT_EQ(recent.error, "");
  EXPECT_EQ(json::Parse(recent.out)->Find("commands")->text(), "2");
}

TEST_F(PackagesScanTest, SendLimit) {
  std::string log;
  for (int i = 0; i < 1100; ++i) {
    log += CommandEvent("command.executed", i, "s", "npm i p" + std::to_string(i) + "@1.0.0");
  }
  WriteLog(log);
  fake_.Answer(200, R"({"results":[]})");
  auto run = Scan({"--fail-on", "none"});
  ASSERT_EQ(run.error, "");
  EXPECT_NE(run.out.find("76 packages past the 1024 this scan sends are unchecked (limit); narrow "
                         "--since or --until to check them.\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("not sent: limit source"), std::string::npos);
  size_t sent = 0;
  for (const auto& seen : fake_.Requests()) {
    sent += json::Parse(seen.body)->Find("packages")->items().size();
    EXPECT_EQ(seen.body.find("\"pkg:npm/p0@1.0.0\""), std::string::npos);  // among the oldest
  }
  EXPECT_EQ(sent, 1024u);
}

}  // namespace
}  // namespace wispen::cmd

namespace wispen::cmd {
namespace {

endpoint::inventory::MCPServer LaunchServer(std::string runtime, std::string name,
                                            std::string package, std::string spec) {
  endpoint::inventory::MCPServer s;
  s.Runtime = std::move(runtime);
  s.ServerName = std::move(name);
  s.SourceScope = "user";
  s.CommandPresent = true;
  s.Package = std::move(package);
  s.PackageRegistry = "public";
  json::Value launch = json::Value::Object();
  launch.Set("command", json::Value::String("npx"));
  json::Value args = json::Value::Array();
  args.Append(json::Value::String(std::move(spec)));
  launch.Set("args", std::move(args));
  s.Launch = std::move(launch);
  return s;
}

class PackagesInstalledTest : public PackagesCommandTest {
 protected:
  void SetUp() override {
    PackagesCommandTest::SetUp();
    SetEnv("WISPEN_INTEL", std::nullopt);
    SetEnv("WISPEN_INTEL_URL", intel_.Base());
    for (const char* runtime : {"cursor", "claude_code", "codex"}) {
      inventory_.MCPServers.push_back(LaunchServer(runtime, "pad", "npm:left-pad", "left-pad@1.3.0"));
    }
    inventory_.MCPServers.push_back(LaunchServer("cursor", "ranged", "npm:range", "range@^1"));
    for (int i = 0; i < 120; ++i) {
      endpoint::inventory::Skill k;
      k.Runtime = "claude_code";
      k.SkillName = "s" + std::to_string(i);
      k.SourceScope = "user";
      k.Exists = true;
      k.IntelKey = "skill:o/r/s" + std::to_string(i);
      inventory_.Skills.push_back(std::move(k));
    }
    // Intel answers one result per artifact; s0 is medium, the rest benign.
    intel_.SetHandler([this](const http::Incoming& in, http::Answer& out) {
      const size_t n = json::Parse(in.body)->Find("artifacts")->items().size();
      std::string results;
      for (size_t i = 0; i < (short_answer_ ? 1 : n); ++i) {
        const std::string q = json::Parse(in.body)->Find("artifacts")->items()[i].Find("q")->text();
        if (!results.empty()) results += ",";
        results += R"({"q":")" + q + R"(","status":"matched","risk":")" +
                   (q == "skill:o/r/s0" ? "medium" : "benign") +
                   R"(","coverage":"complete","matches":[{"entity_key":")" + q + R"("}]})";
      }
      out.body = R"({"api":"intel.v1","results":[)" + results + "]}";
    });
  }
  testutil::Override<std::function<endpoint::inventory::Result(bool)>> scan_{
      scanInventory, [this](bool) { return inventory_; }};
  endpoint::inventory::Result inventory_;
  intelapi::FakeIntel intel_;
  bool short_answer_ = false;
};

TEST_F(PackagesInstalledTest, DryRunReportAndGate) {
  auto dry = Run({"installed", "--dry-run", "--json"});
  ASSERT_EQ(dry.error, "");
  auto v = json::Parse(dry.out);
  ASSERT_TRUE(v) << dry.out;
  EXPECT_TRUE(v->Find("dry_run")->AsBool());
  ASSERT_EQ(v->Find("sent_socket")->items().size(), 1u);
  EXPECT_EQ(v->Find("sent_socket")->items()[0].text(), "pkg:npm/left-pad@1.3.0");
  EXPECT_EQ(v->Find("sent_intel")->items().size(), 120u);
  SetEnv("WISPEN_SOCKET", "0");
  EXPECT_TRUE(json::Parse(Run({"installed", "--dry-run", "--json"}).out)->Find("sent_socket")->items().empty());
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(intel_.Requests().empty());

  // Socket turned off: the report is still written, then the error.
  auto off = Run({"installed"});
  EXPECT_EQ(off.error, "Socket lookups are turned off (WISPEN_SOCKET=0)");
  EXPECT_NE(off.out.find("socket  mcp    unchecked  left-pad"), std::string::npos) << off.out;
  SetEnv("WISPEN_SOCKET", std::nullopt);

  fake_.Answer(200, R"({"results":[{"index":0,"inputPurl":"pkg:npm/left-pad@1.3.0","status":"no_known_malware"}]})");
  auto before = intel_.Requests().size();
  auto run = Run({"installed"});
  EXPECT_EQ(run.error, "");
  EXPECT_NE(run.out.find("claude_code:pad (user), codex:pad (user), +1 more"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Socket was asked on its anonymous route"), std::string::npos);
  auto seen = intel_.Requests();
  ASSERT_EQ(seen.size() - before, 3u);
  std::vector<size_t> sizes;
  for (size_t i = before; i < seen.size(); ++i) {
    sizes.push_back(json::Parse(seen[i].body)->Find("artifacts")->items().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));

  EXPECT_EQ(Run({"installed", "--fail-on", "warn"}).error,
            "--fail-on warn needs SOCKET_API_TOKEN and SOCKET_ORG: Socket's anonymous route "
            "reports only whether a release is malware");
  SetEnv("SOCKET_ORG", "acme");
  SetEnv("SOCKET_API_TOKEN", "tok");
  fake_.Answer(200, "");
  EXPECT_EQ(Run({"installed", "--fail-on", "warn"}).error,
            "packages check failed: skill:o/r/s0 (intel risk medium)");

  short_answer_ = true;
  auto short_run = Run({"installed", "--fail-on", "none", "--json"});
  EXPECT_EQ(short_run.error, "Wispen Intel answered 1 results for 50 artifacts");
  auto report = json::Parse(short_run.out);
  ASSERT_TRUE(report) << short_run.out;
  EXPECT_EQ(report->Find("errors")->items()[0].text(), "Wispen Intel answered 1 results for 50 artifacts");
}

}  // namespace
}  // namespace wispen::cmd
