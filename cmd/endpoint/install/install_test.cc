#include "cmd/endpoint/install/install.h"

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "cmd/account/account.h"
#include "cmd/commands.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/install/onboarding.h"
#include "cmd/root.h"
#include "cmd/skills/skills.h"
#include "internal/agentskills/agentskills.h"
#include "internal/onboarding/profile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "lib/testutil/tmux.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = endpoint::lifecycle;
using testutil::Override;

struct Captured {
  std::string event;
  std::string props;
};

class EndpointInstallTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "JENKINS_URL",
                          "TEAMCITY_VERSION", "CONTINUOUS_INTEGRATION", "WISPEN_ONBOARDING",
                          "WISPEN_ONBOARDING_EMAIL", "WISPEN_ONBOARDING_USAGE", "WISPEN_EMAIL",
                          "WISPEN_INSTALL_SOURCE", "CLAUDECODE", "CODEX_SANDBOX", "SSH_TTY",
                          "SSH_CONNECTION", "WISPEN_SIGNUP_ENDPOINT"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("WISPEN_BACKFILL", "0");
    SetEnv("PATH", (TempDir() / "bin").string());
    fs::create_directories(TempDir() / "bin");
  }

  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewEndpointCommand());
    root->AddCommand(NewSkillsCommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    return root->Execute(args);
  }

  // The lifecycle result a successful install reports.
  lifecycle::EndpointInstallResult InstalledResult() const {
    lifecycle::EndpointInstallResult r;
    fs::path base = UserBaseDir();
    r.ConfigPath = (base / "config.json").string();
    r.CollectorConfigPath = (base / "otelcol.yaml").string();
    r.UnitPath = (base / "collector.pid").string();
    r.ManifestPath = (base / "install-manifest.json").string();
    r.LogPath = (base / "logs" / "runtime.jsonl").string();
    r.InventoryJobProblem = "no scheduler";
    r.SessionSyncJobUnit = "wispen-session-sync.timer";
    return r;
  }

  std::string Events() const {
    std::string s;
    for (const auto& c : captured_) s += c.event + " " + c.props + "\n";
    return s;
  }

  cli::StringWriter out_, err_;
  std::vector<Captured> captured_;
  int installs_ = 0;
  std::optional<Error> install_error_;
  Override<std::function<bool()>> root_{isSuperuser, [] { return false; }};
  Override<std::function<bool()>> tty_{onboardingIsTTY, [] { return false; }};
  Override<std::function<void(std::string_view, json::Value)>> capture_{
      installCapture, [this](std::string_view e, json::Value v) {
        captured_.push_back({std::string(e), json::Encode(v)});
      }};
  Override<std::function<bool()>> before_{installedBefore, [] { return false; }};
  Override<std::function<bool(std::chrono::system_clock::time_point)>> recorded_{
      recordInstalled, [](std::chrono::system_clock::time_point) { return true; }};
  Override<sys::Clock> clock_{installClock, [] {
                                return std::chrono::system_clock::time_point(
                                    std::chrono::seconds(1800000000));
                              }};
  Override<sys::Clock> onboarding_clock_{onboardingNow, [] {
                                           return std::chrono::system_clock::time_point(
                                               std::chrono::seconds(1800000000));
                                         }};
  Override<std::function<Status()>> display_{onboardingDisplayCheck,
                                             [] { return Status(Error("no display")); }};
  Override<std::function<Result<lifecycle::EndpointInstallResult>(
      const lifecycle::EndpointInstallOptions&)>>
      install_{endpointInstall,
               [this](const lifecycle::EndpointInstallOptions&)
                   -> wispen::Result<lifecycle::EndpointInstallResult> {
                 ++installs_;
                 if (install_error_) return *install_error_;
                 return InstalledResult();
               }};
};

TEST_F(EndpointInstallTest, FlagsAreCheckedBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--metadata-hash", "bogus"},
       "--metadata-hash: metadata hash mode must be plain, keyed or omit, not \"bogus\""},
      {{"--session-sync", "--no-session-sync"},
       "--session-sync and --no-session-sync cannot be combined"},
      {{"--dashboard", "disabled"},
       "--dashboard disabled applies to a system install; add --system (it is the "
       "administrator's switch for every account)"},
      {{"--harness", "auto,claude"}, "unsupported harness \"auto\""},
      {{"--dry-run", "--email", "a@x..io"}, "--email: "},
      {{"--dry-run", "--email", "a@host.local"}, "--email: "},
      // Several wrong: the service kind comes first, then the forward, the
      // session sync pair, the dashboard switch, the e-mail, the hash mode.
      {{"--service", "bogus", "--session-sync", "--no-session-sync", "--metadata-hash", "x"},
       "unsupported service kind \"bogus\""},
      {{"--no-otlp-forward", "--otlp-forward-endpoint", "h:1", "--session-sync",
        "--no-session-sync"},
       "--no-otlp-forward cannot be combined with --otlp-forward-endpoint"},
      {{"--dashboard", "disabled", "--email", "a@@b.io", "--metadata-hash", "x"},
       "--dashboard disabled applies"},
      {{"--email", "a@@b.io", "--metadata-hash", "x"}, "--email: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"endpoint", "install", "--service", "none", "--harness="};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto st = Run(args);
    ASSERT_FALSE(st) << c.error;
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
  }
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
  EXPECT_TRUE(captured_.empty()) << Events();
  EXPECT_EQ(installs_, 0);
}

TEST_F(EndpointInstallTest, DryRunWithDetectedRuntimes) {
  for (const char* name : {"claude", "copilot"}) {
    testutil::WriteFileOrDie(TempDir() / "bin" / name, "#!/bin/sh\necho 1.0.0\n");
    ::chmod((TempDir() / "bin" / name).c_str(), 0755);
  }
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--dry-run"}));
  const std::string want_head =
      "Automatically configuring detected runtimes: claude, copilot\n"
      "write_file ";
  EXPECT_TRUE(out_.str().starts_with(want_head)) << out_.str();
  EXPECT_NE(out_.str().find("configure_harness claude\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
  EXPECT_TRUE(captured_.empty());
  EXPECT_EQ(installs_, 0);
}

TEST_F(EndpointInstallTest, ReportsWhatWasWrittenAndFunnelEvents) {
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--no-start"}));
  fs::path base = UserBaseDir();
  EXPECT_EQ(out_.str(),
            "No automatically installable runtimes were detected; no runtime integrations will be "
            "configured.\n"
            "Endpoint config written to " + (base / "config.json").string() + "\n" +
                "Collector config written to " + (base / "otelcol.yaml").string() + "\n" +
                "Service definition written to " + (base / "collector.pid").string() + "\n" +
                "Install manifest written to " + (base / "install-manifest.json").string() +
                "\n" + "Runtime log: " + (base / "logs" / "runtime.jsonl").string() + "\n" +
                "Scheduled inventory job not installed: no scheduler\n"
                "Scheduled session sync job: wispen-session-sync.timer\n"
                "Next step: run `wispen status` to see what is being recorded.\n");
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(Events(),
            "cli_install_started {\"detected_harnesses\":[],\"is_first_for_device\":true,"
            "\"setup_path\":\"noninteractive\"}\n"
            "cli_install_completed {\"backfill_session_count\":0,\"cloud_connect\":\"none\","
            "\"destination\":\"local\",\"duration_ms\":0,\"harnesses_configured\":[],"
            "\"is_first_for_device\":true}\n");

  // --metadata-hash keyed without a connection warns and installs.
  captured_.clear();
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--metadata-hash", "keyed"}));
  EXPECT_NE(err_.str().find("wispen: --metadata-hash applies to Wispen Cloud forwarding, which "
                            "this install does not connect; pass it to `wispen endpoint "
                            "connect`.\n"),
            std::string::npos);
  EXPECT_EQ(installs_, 2);

  // A failing lifecycle install ends the command with its error and sends no
  // completion.
  captured_.clear();
  install_error_ = Error("collector did not start");
  auto st = Run({"endpoint", "install", "--service", "none"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collector did not start");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].event, "cli_install_started");
  EXPECT_EQ(out_.str().find("written to"), std::string::npos);
}

TEST_F(EndpointInstallTest, HookFailuresAreWarnings) {
  Override hooks{installHookTarget,
                 [](const std::string& target, const std::string&, const std::string&,
                    bool) -> wispen::Result<HookInstallRecord> {
                   if (target == "cursor") {
                     HookInstallRecord rec;
                     rec.Path = "/c/hooks.json";
                     return rec;
                   }
                   return Error("parse settings: unexpected end of input");
                 }};
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--harness",
                   "junie,cursor,auggie"}));
  EXPECT_EQ(err_.str(),
            "Warning: junie hooks were not installed: parse settings: unexpected end of input\n"
            "Warning: auggie hooks were not installed: parse settings: unexpected end of input\n"
            "The endpoint is installed without them. Retry with: wispen endpoint hooks install "
            "--harness junie,auggie\n");
  EXPECT_EQ(out_.str().find("Automatically configuring"), std::string::npos);
  EXPECT_NE(out_.str().find("/c/hooks.json"), std::string::npos) << out_.str();
  EXPECT_NE(Events().find("\"harnesses_configured\":[\"auggie\",\"cursor\",\"junie\"]"),
            std::string::npos)
      << Events();
}

TEST_F(EndpointInstallTest, SkillsAreOnlyRefreshed) {
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_FALSE(fs::exists(Home() / ".agents"));
  fs::path root = Home() / ".agents" / "skills";
  agentskills::apply({root.string()}, false);
  for (const auto& name : agentskills::Names()) {
    if (name != "wispen-standup") fs::remove_all(root / name);
  }
  testutil::WriteFileOrDie(root / "wispen-standup" / "SKILL.md", "edited");
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_NE(testutil::ReadFileOrDie(root / "wispen-standup" / "SKILL.md"), "edited");
  EXPECT_FALSE(fs::exists(root / "wispen-feedback"));
}

TEST_F(EndpointInstallTest, MissingForwardHeadersWarning) {
  runtimelog::config::Config cfg = runtimelog::config::Default(true, "");
  runtimelog::config::OTLPForward f;
  f.enabled = true;
  f.endpoint = "otel.example.test:24317";
  f.protocol = "grpc";
  f.harnesses = runtimelog::config::DefaultOTLPForwardHarnesses();
  f.header_names = {"a", "b"};
  f.headers = {{"a", "1"}, {"b", "2"}};
  cfg.destinations = runtimelog::config::Destinations{};
  cfg.destinations->otlp_forward = f;
  ASSERT_TRUE(runtimelog::config::Save(cfg));
  fs::remove(runtimelog::config::OTLPForwardSecretsPath(true));
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--harness=", "--dry-run"}));
  EXPECT_EQ(err_.str(),
            "Warning: the OTLP forward to otel.example.test:24317 names headers (a, b) whose "
            "values are missing (" +
                runtimelog::config::OTLPForwardSecretsPath(true).string() +
                " was removed), so it sends without them. Set the forward again with all its "
                "flags:\n  --otlp-forward-endpoint otel.example.test:24317 --otlp-forward-header "
                "'a=<value>' --otlp-forward-header 'b=<value>'\n");
  // A forward given on this run replaces the recorded one: no warning.
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--harness=", "--dry-run",
                   "--no-otlp-forward"}));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(EndpointInstallTest, SetupPathAndFirstInstall) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    bool completed;
    std::string setup_path;
  };
  const std::vector<Case> cases = {
      {{{"WISPEN_INSTALL_SOURCE", " Package "}, {"CI", "true"}}, false, false, "package"},
      {{{"CI", "1"}}, false, false, "ci"},
      {{{"CLAUDECODE", "1"}}, false, true, "agent"},
      {{{"CLAUDECODE", "1"}}, true, true, "noninteractive"},
      {{}, true, false, "wizard"},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) SetEnv(k.c_str(), v);
    Override tty{onboardingIsTTY, [&c] { return c.tty; }};
    onboarding::Profile p;
    if (c.completed) {
      p.onboarding.completed_at = "2027-01-01T00:00:00Z";
      p.onboarding.destination = "local";
    }
    EXPECT_EQ(installSetupPath(p, true), c.setup_path) << c.setup_path;
    EXPECT_EQ(firstInstallForDevice(p, true), !c.completed);
    for (const auto& [k, v] : c.env) SetEnv(k.c_str(), std::nullopt);
  }
  // A manifest on disk, even a damaged one, means an earlier install.
  testutil::WriteFileOrDie(UserBaseDir() / "install-manifest.json", "{");
  EXPECT_FALSE(firstInstallForDevice(onboarding::Profile{}, true));
}

// The onboarding wizard through the install, with the wizard itself faked.
class InstallWizardTest : public EndpointInstallTest {
 protected:
  static onboarding::WizardResult Answer(std::string destination, std::string privacy,
                                         std::string signed_in, bool without_account,
                                         bool cloud_mcp, bool skills) {
    onboarding::WizardResult r;
    r.completed = true;
    r.destination = std::move(destination);
    r.privacy_mode = std::move(privacy);
    r.signed_in_email = std::move(signed_in);
    r.without_account = without_account;
    r.connect_cloud_mcp = cloud_mcp;
    r.install_skills = skills;
    return r;
  }
  onboarding::WizardOptions seen_;
  int wizard_runs_ = 0;
  wispen::Result<onboarding::WizardResult> answer_ = onboarding::WizardResult{};
  Override<std::function<bool()>> tty_on_{onboardingIsTTY, [] { return true; }};
  Override<std::function<wispen::Result<onboarding::WizardResult>(int, int,
                                                                  onboarding::WizardOptions)>>
      wizard_{runOnboardingWizard,
              [this](int, int, onboarding::WizardOptions o) {
                ++wizard_runs_;
                seen_ = std::move(o);
                return answer_;
              }};
};

TEST_F(InstallWizardTest, CancelledWizardInstallsNothing) {
  answer_ = Error("onboarding cancelled");
  auto st = Run({"endpoint", "install", "--service", "none"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "setup cancelled; nothing was installed. Run `wispen endpoint install` again when you "
            "are ready, or set WISPEN_ONBOARDING=0 to install without the guided setup");
  EXPECT_EQ(installs_, 0);
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].event, "cli_install_started");
  EXPECT_NE(captured_[0].props.find("\"setup_path\":\"wizard\""), std::string::npos);
  // An incomplete result is a cancellation too.
  answer_ = onboarding::WizardResult{};
  ASSERT_FALSE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_EQ(installs_, 0);
}

TEST_F(InstallWizardTest, LocalPathRecordsTheProfile) {
  answer_ = Answer("local", "", "", true, false, false);
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_TRUE(seen_.ask_email);
  EXPECT_TRUE(seen_.offer_agent_tools);
  EXPECT_FALSE(seen_.destination_only);
  EXPECT_EQ(seen_.backfill_days, 0);
  EXPECT_TRUE(seen_.no_display);
  EXPECT_NE(out_.str().find("Local-only telemetry selected. Open it with `wispen traces`.\n"),
            std::string::npos);
  onboarding::Profile p = onboarding::Load();
  EXPECT_EQ(p.onboarding.outcome, "skipped");
  EXPECT_EQ(p.onboarding.destination, "local");
  EXPECT_EQ(p.onboarding.agent_skills, "declined");
  EXPECT_EQ(p.onboarding.cloud_mcp, "");
  EXPECT_EQ(p.install_id.size(), 32u);
  EXPECT_FALSE(p.onboarding.completed_at.empty());
  // The next install asks nothing.
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_EQ(wizard_runs_, 1);
  EXPECT_NE(Events().find("\"is_first_for_device\":false"), std::string::npos);
}

TEST_F(InstallWizardTest, CloudChoiceWithFailingConnect) {
  answer_ = Answer("morvellan", "standard", "dev@acme-corp.io", false, true, false);
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_EQ(out_.str(),
            "No automatically installable runtimes were detected; no runtime integrations will be "
            "configured.\n"
            "Installing Wispen and connecting to Wispen Cloud...\n"
            "\n"
            "Wispen is installed on this machine, but it is not connected to Wispen Cloud yet.\n");
  EXPECT_NE(err_.str().find("wispen: managed ingest was not connected (Wispen account sign-in is "
                            "required: run `wispen login` first: not signed in). Run `wispen "
                            "endpoint connect` to try again.\n"),
            std::string::npos)
      << err_.str();
  EXPECT_NE(err_.str().find("wispen: Wispen Cloud MCP was not registered either; run `wispen mcp "
                            "connect` once the endpoint is connected.\n"),
            std::string::npos);
  onboarding::Profile p = onboarding::Load();
  EXPECT_EQ(p.onboarding.outcome, "authenticated");
  EXPECT_EQ(p.onboarding.destination, "");
  EXPECT_EQ(p.onboarding.cloud_mcp, "installed");
  // The destination is asked again on the next interactive install.
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_EQ(wizard_runs_, 2);
  EXPECT_TRUE(seen_.destination_only);
}

TEST_F(InstallWizardTest, CloudChoiceWithSuccessfulConnect) {
  answer_ = Answer("morvellan", "metadata-only", "dev@acme-corp.io", false, false, false);
  bool connected = false;
  Override connect{connectEndpoint, [&](cli::Command&, bool, const std::string&, bool,
                                        cloudSummary* s) -> Status {
                     EXPECT_NE(s, nullptr);
                     s->dashboardURL = "https://cloud.test/dashboard";
                     s->uploading = 3;
                     connected = true;
                     return {};
                   }};
  Override asked{destinationAskable, [&](bool) { return !connected; }};
  std::vector<std::string> opened;
  Override open{openDashboardBrowser, [&](const std::string& u) -> Status {
                  opened.push_back(u);
                  return {};
                }};
  Override display{onboardingDisplayCheck, [] { return Status(); }};
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_NE(out_.str().find("Dashboard: https://cloud.test/dashboard (your recent sessions appear "
                            "within a minute)\n"
                            "To let your agents search this history through Wispen Cloud MCP, run "
                            "`wispen mcp connect`.\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(opened, std::vector<std::string>{"https://cloud.test/dashboard"});
  onboarding::Profile p = onboarding::Load();
  EXPECT_EQ(p.onboarding.destination, "morvellan");
  EXPECT_EQ(p.onboarding.privacy_mode, "metadata_only");
  EXPECT_NE(Events().find("\"cloud_connect\":\"new\",\"destination\":\"cloud\""),
            std::string::npos)
      << Events();
}

TEST_F(InstallWizardTest, SkillsAndCloudForAnAlreadyConnectedEndpoint) {
  answer_ = Answer("morvellan", "", "dev@acme-corp.io", false, true, true);
  Override asked{destinationAskable, [](bool) { return false; }};
  int mcp = 0;
  bool quiet = true;
  Override register_mcp{connectCloudMCP,
                        [&](const context::Context&, cli::Writer&, const std::vector<std::string>&,
                            const std::string&, const std::string&, bool, bool yes, bool,
                            bool q) -> Status {
                          ++mcp;
                          quiet = q;
                          EXPECT_TRUE(yes);
                          return {};
                        }};
  Override root{isSuperuser, [] { return false; }};
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_EQ(seen_.preset_destination, "morvellan");
  EXPECT_NE(out_.str().find("Wispen Cloud with Standard privacy. This endpoint is already "
                            "connected.\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find("Endpoint config written to "), std::string::npos);
  EXPECT_NE(out_.str().find("Wispen agent skills: 8 installed in ~/.agents/skills\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(mcp, 1);
  EXPECT_FALSE(quiet);
  onboarding::Profile p = onboarding::Load();
  EXPECT_EQ(p.onboarding.destination, "morvellan");
  EXPECT_EQ(p.onboarding.cloud_mcp, "installed");
  EXPECT_EQ(p.onboarding.agent_skills, "installed");
  EXPECT_NE(Events().find("\"cloud_connect\":\"existing\",\"destination\":\"cloud\""),
            std::string::npos)
      << Events();
}

TEST_F(EndpointInstallTest, ConnectFlagKeepsTheFullReport) {
  SetEnv("WISPEN_ONBOARDING", "0");
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--connect"}));
  EXPECT_NE(out_.str().find("Endpoint config written to "), std::string::npos);
  EXPECT_TRUE(out_.str().ends_with("\n\n")) << out_.str();
  EXPECT_EQ(err_.str(),
            "wispen: managed ingest was not connected (Wispen account sign-in is required: run "
            "`wispen login` first: not signed in). Run `wispen endpoint connect` to try again.\n");
}

// Onboarding answers given in the environment, and the onboarding command.
class OnboardingTest : public EndpointInstallTest {
 protected:
  std::vector<onboarding::Submission> sent_;
  std::vector<std::string> outcomes_ = {"pending", "submitted"};
  Override<std::function<onboarding::SubmitResult(const context::Context&,
                                                  const onboarding::Submission&)>>
      submit_{submitSignup, [this](const context::Context&, const onboarding::Submission& s) {
                sent_.push_back(s);
                std::string o = outcomes_.empty() ? "submitted" : outcomes_.front();
                if (!outcomes_.empty()) outcomes_.erase(outcomes_.begin());
                onboarding::SubmitResult r{o, std::nullopt};
                if (o == "pending") r.error = Error("signup endpoint returned 503");
                return r;
              }};
};

TEST_F(OnboardingTest, EnvironmentAnswersAndResend) {
  SetEnv("WISPEN_ONBOARDING_EMAIL", " <Dev@Acme-Corp.IO> ");
  SetEnv("WISPEN_ONBOARDING_USAGE", " Evaluation ");
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none", "--no-start"}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].email, "dev@acme-corp.io");
  EXPECT_EQ(sent_[0].usage, "evaluating");
  EXPECT_EQ(sent_[0].email_domain_kind, "corporate");
  EXPECT_EQ(sent_[0].install_mode, "user");
  EXPECT_TRUE(sent_[0].detected_runtimes.empty());
  onboarding::Profile p = onboarding::Load();
  EXPECT_EQ(p.install_id.size(), 32u);
  EXPECT_EQ(sent_[0].install_id, p.install_id);
  EXPECT_EQ(p.onboarding.outcome, "pending");
  ASSERT_TRUE(p.pending_submission);
  struct stat st;
  ASSERT_EQ(::stat(onboarding::Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(Run({"endpoint", "onboarding", "--resend"}));
  EXPECT_EQ(out_.str(), "Resend attempted. Outcome: submitted\n");
  EXPECT_FALSE(onboarding::Load().pending_submission);
  ASSERT_TRUE(Run({"endpoint", "onboarding", "--resend"}));
  EXPECT_EQ(out_.str(), "No pending signup to resend.\n");
}

TEST_F(OnboardingTest, UnknownUsageIsIgnored) {
  SetEnv("WISPEN_ONBOARDING_EMAIL", "dev@acme-corp.io");
  SetEnv("WISPEN_ONBOARDING_USAGE", "4");
  ASSERT_TRUE(Run({"endpoint", "install", "--service", "none"}));
  EXPECT_NE(err_.str().find("wispen: ignoring WISPEN_ONBOARDING_USAGE=\"4\": expected one of "
                            "work, personal, evaluating\n"),
            std::string::npos)
      << err_.str();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(OnboardingTest, ShowAndReset) {
  SetEnv("WISPEN_ONBOARDING", "off");
  const std::string profile = (Home() / ".wispen" / "profile.json").string();
  ASSERT_TRUE(Run({"endpoint", "onboarding"}));
  EXPECT_EQ(out_.str(), "Onboarding: not yet completed\nWould skip because: opted_out\n"
                        "Install ID: \nProfile: " + profile +
                            "\nLegacy signup endpoint: " + onboarding::Endpoint() + "\n");
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
  SetEnv("WISPEN_ONBOARDING", std::nullopt);
  {
    Override root{isSuperuser, [] { return true; }};
    ASSERT_TRUE(Run({"endpoint", "onboarding", "--json"}));
    EXPECT_EQ(out_.str(), "{\"prompted\":false,\"pending_submission\":false,\"skip_reason\":"
                          "\"system_install\",\"profile_path\":\"" + profile +
                              "\",\"endpoint\":\"" + onboarding::Endpoint() + "\"}\n");
  }
  onboarding::Profile p;
  p.onboarding.completed_at = "2027-01-02T03:04:05Z";
  p.onboarding.outcome = "authenticated";
  p.onboarding.email = "dev@acme-corp.io";
  p.onboarding.destination = "own_infra";
  p.onboarding.privacy_mode = "metadata_only";
  p.onboarding.agent_skills = "installed";
  ASSERT_TRUE(onboarding::Save(p));
  const std::string id = onboarding::Load().install_id;
  ASSERT_TRUE(Run({"endpoint", "onboarding"}));
  EXPECT_EQ(out_.str(), "Onboarding: completed 2027-01-02T03:04:05Z (authenticated)\n"
                        "Email: dev@acme-corp.io\n"
                        "Telemetry destination: own infrastructure (forwarding pack)\n"
                        "Managed privacy: Metadata only\n"
                        "Wispen agent skills: installed\n"
                        "Install ID: " + id + "\nProfile: " + profile + "\n");
  ASSERT_TRUE(Run({"endpoint", "onboarding", "--reset", "--json"}));
  EXPECT_EQ(out_.str(), "Onboarding record cleared: " + profile + "\n");
  EXPECT_FALSE(fs::exists(profile));
  ASSERT_TRUE(Run({"endpoint", "onboarding", "--reset"}));
}

TEST_F(OnboardingTest, SkipReasons) {
  onboarding::Profile empty;
  onboarding::Profile done;
  done.onboarding.completed_at = "2027-01-01T00:00:00Z";
  EXPECT_EQ(onboardingSkipReason(done, true), "already_completed");
  EXPECT_EQ(onboardingSkipReason(empty, false), "system_install");
  EXPECT_EQ(onboardingSkipReason(empty, true), "not_a_terminal");
  {
    Override tty{onboardingIsTTY, [] { return true; }};
    EXPECT_EQ(onboardingSkipReason(empty, true), "");
    Override asked{destinationAskable, [](bool) { return false; }};
    EXPECT_EQ(destinationSkipReason(done, true), "already_connected");
    SetEnv("CI", "1");
    EXPECT_EQ(onboardingSkipReason(empty, true), "ci");
    EXPECT_EQ(destinationSkipReason(done, true), "ci");
  }
}

}  // namespace
}  // namespace wispen::cmd

namespace wispen::cmd {
namespace {

// The built executable with the fake collector and a loopback sign-up
// service, as a user runs it.
class InstallBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/bin");
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Starts the sign-up stand-in answering `statuses`; returns its address.
  std::string StartSignup(const std::string& statuses) {
    std::string port_file = root_ + "/port";
    // The system interpreter when there is one: a version manager's shim
    // can take seconds to start on a loaded machine.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, std::string(WISPEN_TESTDATA_DIR) +
                                                    "/signup_server.py",
                                     port_file, statuses, root_ + "/bodies"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    server_ = ::fork();
    if (server_ == 0) {
      ::execvp(python.c_str(), args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 6000 && !fs::exists(port_file); ++i) ::usleep(10000);
    EXPECT_TRUE(fs::exists(port_file)) << "the sign-up stand-in did not start";
    return "http://127.0.0.1:" + testutil::ReadFileOrDie(port_file) + "/s";
  }
  std::tuple<int, std::string, std::string> Wispen(const std::string& env,
                                                   const std::string& args) {
    std::string line = fmt::format(
        "cd {0} && env -i PATH={0}/bin HOME={0}/home WISPEN_TELEMETRY=0 WISPEN_BACKFILL=0 {1} "
        "{2} {3} >{0}/out 2>{0}/err </dev/null",
        root_, env, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string Install() const {
    return "endpoint install --service none --collector " + std::string(WISPEN_BINARY_DIR) +
           "/testbin/fake-otelcol/wispen-otelcol --harness= --no-start";
  }
  std::string root_;
  pid_t server_ = -1;
};

TEST_F(InstallBlackBoxTest, EnvironmentAnswersWithASignupThatRecovers) {
  std::string url = StartSignup("503,204");
  auto [code, out, err] =
      Wispen("WISPEN_SIGNUP_ENDPOINT=" + url +
                 " WISPEN_ONBOARDING_EMAIL=' <Dev@Acme-Corp.IO> ' WISPEN_ONBOARDING_USAGE=' "
                 "Evaluation '",
             Install());
  ASSERT_EQ(code, 0) << err;
  const std::string base = root_ + "/home/.wispen/endpoint";
  EXPECT_TRUE(out.starts_with("Endpoint config written to " + base + "/config.json\n" +
                              "Collector config written to " + base + "/otelcol.yaml\n" +
                              "Service definition written to "))
      << out;
  EXPECT_NE(out.find("Install manifest written to " + base + "/install-manifest.json\nRuntime "
                     "log: " + base + "/logs/runtime.jsonl\n"),
            std::string::npos)
      << out;
  std::string bodies = testutil::ReadFileOrDie(root_ + "/bodies");
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), '\n'), 1);
  for (const char* part :
       {"\"email\":\"dev@acme-corp.io\"", "\"usage\":\"evaluating\"",
        "\"email_domain_kind\":\"corporate\"", "\"install_mode\":\"user\"",
        "\"detected_runtimes\":[]"}) {
    EXPECT_NE(bodies.find(part), std::string::npos) << part << " in " << bodies;
  }
  const std::string profile = testutil::ReadFileOrDie(root_ + "/home/.wispen/profile.json");
  EXPECT_NE(profile.find("\"outcome\": \"pending\""), std::string::npos) << profile;
  EXPECT_NE(profile.find("\"pending_submission\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/home/.wispen/profile.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::tie(code, out, err) =
      Wispen("WISPEN_SIGNUP_ENDPOINT=" + url, "endpoint onboarding --resend");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Resend attempted. Outcome: submitted\n");
}


TEST_F(InstallBlackBoxTest, UnparsableHookSettingsAreWarningsAndFailTheInstall) {
  testutil::WriteFileOrDie(root_ + "/home/.junie/config.json", "{bad");
  testutil::WriteFileOrDie(root_ + "/home/.augment/settings.json", "{bad");
  std::string args = Install();
  args.replace(args.find("--harness="), 10, "--harness junie,cursor,auggie");
  auto [code, out, err] = Wispen("WISPEN_ONBOARDING=0", args);
  // The others are installed; the runtimes left out fail the command.
  EXPECT_EQ(code, 1) << err;
  const std::string parse =
      " could not be parsed and was left unchanged: line 1 column 2: invalid character 'b' "
      "looking for beginning of object key string\n";
  EXPECT_EQ(err, "Warning: junie hooks were not installed: Junie CLI config " + root_ +
                     "/home/.junie/config.json" + parse +
                     "Warning: auggie hooks were not installed: Auggie CLI config " + root_ +
                     "/home/.augment/settings.json" + parse +
                     "The endpoint is installed without them. Retry with: wispen endpoint hooks "
                     "install --harness junie,auggie\n"
                     "Error: junie, auggie not configured: their settings files were left "
                     "unchanged (see the warnings above); fix them and run the command again\n");
  EXPECT_NE(out.find("Cursor hooks installed: " + root_ + "/home/.cursor/hooks.json\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(testutil::ReadFileOrDie(root_ + "/home/.junie/config.json"), "{bad");
}

// The real wizard through `endpoint install` in a terminal, as an ordinary
// account without a display.
class InstallWizardTmuxTest : public InstallBlackBoxTest {
 protected:
  void SetUp() override {
    InstallBlackBoxTest::SetUp();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/o");
  }
  void TearDown() override {
    tmux_.reset();
    InstallBlackBoxTest::TearDown();
  }
  std::string Tmux(const std::string& args) { return tmux_ ? tmux_->Run(args) : std::string(); }
  bool WaitFor(const std::string& text) {
    return tmux_.has_value() && tmux_->WaitFor(text, std::chrono::seconds(30));
  }
  // Starts the install in a fresh session; the exit status goes to o/rc.
  void Start() {
    fs::remove(root_ + "/o/rc");
    if (::geteuid() == 0) {
      for (const auto& dir : {root_ + "/home", root_ + "/o"}) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
          EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
      }
    }
    std::string prefix =
        ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    std::string script = root_ + "/run.sh";
    testutil::WriteFileOrDie(
        script, fmt::format("cd {0} && env -i PATH={0}/bin HOME={0}/home TERM=xterm "
                            "WISPEN_TELEMETRY=0 WISPEN_BACKFILL=0 {1} {2} 2>{0}/o/err; "
                            "echo $? >{0}/o/rc; sleep 30\n",
                            root_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", Install()));
    ::chmod(script.c_str(), 0755);
    // A fresh server for each run: a new session on a server that is still
    // shutting down would be lost with it.
    tmux_.reset();
    tmux_.emplace(fmt::format("wispen-install-{}-{}", ::getpid(), ++starts_), "capture-pane -p -J");
    Tmux(fmt::format("new-session -d -x 120 -y 40 \"{}sh {}\"", prefix, script));
  }
  std::string Finished() {
    for (int i = 0; i < 1200 && !fs::exists(root_ + "/o/rc"); ++i) ::usleep(50000);
    ::usleep(50000);
    return fs::exists(root_ + "/o/rc") ? testutil::ReadFileOrDie(root_ + "/o/rc") : "";
  }
  std::optional<testutil::TmuxServer> tmux_;
  int starts_ = 0;
};

TEST_F(InstallWizardTmuxTest, EscapeCancelsAndTheLocalPathInstalls) {
  Start();
  ASSERT_TRUE(WaitFor("Welcome to Wispen"));
  Tmux("send-keys Escape");
  EXPECT_EQ(Finished(), "1\n");
  EXPECT_EQ(testutil::ReadFileOrDie(root_ + "/o/err"),
            "Error: setup cancelled; nothing was installed. Run `wispen endpoint install` again "
            "when you are ready, or set WISPEN_ONBOARDING=0 to install without the guided "
            "setup\n");
  EXPECT_FALSE(fs::exists(root_ + "/home/.wispen"));

  Start();
  ASSERT_TRUE(WaitFor("Welcome to Wispen"));
  for (const auto& [key, next] : std::vector<std::pair<std::string, std::string>>{
           {"Enter", "No browser on this machine"},
           {"Enter", "Your email (optional)"},
           {"Enter", "Set up your agents"},
           {"Space", "[ ] Wispen agent skills"},
           {"Enter", "Ready to set up Wispen"}}) {
    Tmux("send-keys " + key);
    ASSERT_TRUE(WaitFor(next));
  }
  Tmux("send-keys Enter");
  EXPECT_EQ(Finished(), "0\n") << testutil::ReadFileOrDie(root_ + "/o/err");
  const std::string profile = testutil::ReadFileOrDie(root_ + "/home/.wispen/profile.json");
  for (const char* part : {"\"outcome\": \"skipped\"", "\"destination\": \"local\"",
                           "\"agent_skills\": \"declined\""}) {
    EXPECT_NE(profile.find(part), std::string::npos) << part << " in " << profile;
  }
  EXPECT_TRUE(fs::exists(root_ + "/home/.wispen/endpoint/install-manifest.json"));
  EXPECT_FALSE(fs::exists(root_ + "/home/.agents"));
}

}  // namespace
}  // namespace wispen::cmd
