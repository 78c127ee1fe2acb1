// The root command, the process entry and exit, and the persistent pre-run.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "cmd/account/account.h"
#include "cmd/ci/ci.h"
#include "cmd/cloud/cloud.h"
#include "cmd/commands.h"
#include "cmd/end_process.h"
#include "cmd/feedback/feedback.h"
#include "cmd/help/examples.h"
#include "cmd/intel/intel.h"
#include "cmd/lenses/lenses.h"
#include "cmd/mcp/mcp.h"
#include "cmd/packages/packages.h"
#include "cmd/root.h"
#include "cmd/share/share.h"
#include "cmd/skills/skills.h"
#include "cmd/version.h"
#include "internal/account/account.h"
#include "internal/account/share.h"
#include "internal/endpoint/service/service.h"
#include "internal/telemetry/telemetry.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace {

// The product name in block letters (six lines).
constexpr std::string_view kBanner =
    "██╗    ██╗██╗███████╗██████╗ ███████╗███╗   ██╗\n"
    "██║    ██║██║██╔════╝██╔══██╗██╔════╝████╗  ██║\n"
    "██║ █╗ ██║██║███████╗██████╔╝█████╗  ██╔██╗ ██║\n"
    "██║███╗██║██║╚════██║██╔═══╝ ██╔══╝  ██║╚██╗██║\n"
    "╚███╔███╔╝██║███████║██║     ███████╗██║ ╚████║\n"
    " ╚══╝╚══╝ ╚═╝╚══════╝╚═╝     ╚══════╝╚═╝  ╚═══╝\n";

constexpr std::string_view kSplashLines =
    "Self-improving memory for coding agents.\n"
    "\n"
    "Start with:\n"
    "  wispen endpoint install\n"
    "  wispen traces\n"
    "  wispen endpoint status\n"
    "  wispen endpoint wazuh print-config\n"
    "\n";

bool FlagIsTrue(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Value() == "true";
}

bool IsGitHook(const cli::Command& cmd) {
  for (const cli::Command* c = &cmd; c; c = c->Parent()) {
    const cli::Command* parent = c->Parent();
    if (c->Name() == "hook" && parent && parent->Name() == "git" && parent->Parent() &&
        !parent->Parent()->HasParent()) {
      return true;
    }
  }
  return false;
}

bool EnvNonEmpty(const char* name) {
  auto v = sys::Getenv(name);
  return v && !v->empty();
}

// A top-level command built when a command line or a walk of the tree first
// reaches it: a start builds only the part of the tree that it runs, and
// the root's help lists these from their name and short help alone (which
// the built command must match; see cli::Command::AddLazyCommand).
struct LazyTopCommand {
  std::string_view name;
  std::string_view short_help;
  std::unique_ptr<cli::Command> (*build)();
};

constexpr LazyTopCommand kVersion{"version", "Display the version of the Wispen CLI",
                                  NewVersionCommand};
constexpr LazyTopCommand kDocs{"docs", "Generate command reference markdown", NewDocsCommand};
constexpr LazyTopCommand kLogout{"logout", "Sign out and remove the local Wispen session",
                                 NewLogoutCommand};
constexpr LazyTopCommand kWhoami{"whoami", "Show the current Wispen account", NewWhoamiCommand};
constexpr LazyTopCommand kScan{"scan", "Run threat-detection rules over local agent telemetry",
                               NewScanCommand};
constexpr LazyTopCommand kRules{"rules", "Manage and author Wispen threat-detection rules",
                                NewRulesCommand};
constexpr LazyTopCommand kEndpoint{"endpoint", "Manage the local Wispen endpoint agent",
                                   NewEndpointCommand};
constexpr LazyTopCommand kDoctor{"doctor", "Alias for wispen endpoint doctor",
                                 NewDoctorShortcutCommand};
constexpr LazyTopCommand kStatus{"status", "Alias for wispen endpoint status",
                                 NewStatusShortcutCommand};
constexpr LazyTopCommand kInventory{"inventory", "Alias for wispen endpoint inventory",
                                    NewInventoryShortcutCommand};
constexpr LazyTopCommand kTraces{"traces", "Browse local endpoint traces in the terminal",
                                 NewTracesShortcutCommand};
constexpr LazyTopCommand kPricing{
    "pricing", "Inspect the price list behind token cost estimates, and your overrides",
    NewPricingCommand};
constexpr LazyTopCommand kHandoff{
    "handoff", "Pick up a local agent session again, in the same runtime or another one",
    NewHandoffCommand};
constexpr LazyTopCommand kFeedback{"feedback", "Send the Wispen team a bug report or feedback",
                                   NewFeedbackCommand};
constexpr LazyTopCommand kTokenUsage{
    "token-usage", "Report token usage and attribution from Wispen runtime logs",
    NewTokenUsageCommand};
constexpr LazyTopCommand kMemory{"memory", "Evaluate and review cross-harness agent memory",
                                 NewMemoryCommand};
constexpr LazyTopCommand kSkills{"skills", "Install the Wispen Agent Skills for every project",
                                 NewSkillsCommand};
constexpr LazyTopCommand kLenses{
    "lenses", "Manage lenses: single-file views of a trace in the local dashboard",
    NewLensesCommand};
constexpr LazyTopCommand kMCP{"mcp", "Expose Wispen activity through MCP", NewMCPCommand};
constexpr LazyTopCommand kIntel{"intel", "Check MCP servers and skills against Wispen Intel",
                                NewIntelCommand};
constexpr LazyTopCommand kPackages{
    "packages", "Check install commands and installed MCP servers and skills against Socket",
    NewPackagesCommand};
constexpr LazyTopCommand kGit{"git", "Link git commits to the agent sessions that wrote them",
                              NewGitCommand};
constexpr LazyTopCommand kCI{"ci", "Run ephemeral AI runtime telemetry collection in CI",
                             NewCICommand};
constexpr LazyTopCommand kCloud{
    "cloud", "Configure Wispen telemetry for provider-managed cloud agents", NewCloudCommand};

// Adds `top` to the root built on first use, with its help examples then;
// `lazy_names` collects the names, whose examples the root leaves to them.
void AddLazy(cli::Command& root, const LazyTopCommand& top, std::string short_help,
             std::vector<std::string_view>& lazy_names) {
  auto build = top.build;
  root.AddLazyCommand(std::make_unique<cli::Command>(std::string(top.name), std::move(short_help)),
                      [build] {
                        auto cmd = build();
                        AddGroupHelpExamples(*cmd);
                        return cmd;
                      });
  lazy_names.push_back(top.name);
}

void AddLazy(cli::Command& root, const LazyTopCommand& top,
             std::vector<std::string_view>& lazy_names) {
  AddLazy(root, top, std::string(top.short_help), lazy_names);
}

Status runRoot(cli::Command& cmd, const std::vector<std::string>&) {
  cli::Writer& out = cmd.OutOrStdout();
  if (isTerminal(cmd.InFd()) && isTerminal(out.Fd())) {
    showCachedUpdateNotice(out, shouldUseColor(out));
  }
  printRootSplash(cmd);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("wispen",
                                             "Wispen Endpoint Agent - local AI runtime telemetry");
  root->long_help =
      "Wispen Endpoint Agent discovers local AI agent runtimes, configures\n"
      "local telemetry, and writes Wazuh-compatible JSON logs without requiring a\n"
      "Wispen-hosted backend.";
  root->version = kBuildVersion;
  root->version_template = "wispen version {version}\n";
  root->Flags().Bool("version", 'v', false, "Print the version number");
  root->persistent_pre_run = startTelemetry;
  root->run = runRoot;

  std::vector<std::string_view> lazy;
  AddLazy(*root, kVersion, lazy);
  root->AddCommand(NewCompletionCommand());
  AddLazy(*root, kDocs, lazy);
  AddLazy(*root, kScan, lazy);
  AddLazy(*root, kRules, lazy);
  AddLazy(*root, kEndpoint, lazy);
  AddLazy(*root, kDoctor, lazy);
  AddLazy(*root, kStatus, lazy);
  AddLazy(*root, kInventory, lazy);
  AddLazy(*root, kTraces, lazy);
  AddLazy(*root, kPricing, lazy);
  AddLazy(*root, kHandoff, lazy);
  // The login command's short help names the host it signs in through.
  AddLazy(*root, {"login", "", NewLoginCommand},
          "Sign in to Wispen through " + std::string(account::SignInHostName()), lazy);
  AddLazy(*root, kLogout, lazy);
  AddLazy(*root, kWhoami, lazy);
  // The share command's short help names the site it shares to.
  AddLazy(*root, {"share", "", NewShareCommand},
          "Share a local agent session as a trace on " + std::string(account::SiteHostName()),
          lazy);
  AddLazy(*root, kFeedback, lazy);
  AddLazy(*root, kTokenUsage, lazy);
  AddLazy(*root, kMemory, lazy);
  AddLazy(*root, kSkills, lazy);
  AddLazy(*root, kLenses, lazy);
  AddLazy(*root, kMCP, lazy);
  AddLazy(*root, kIntel, lazy);
  AddLazy(*root, kPackages, lazy);
  AddLazy(*root, kGit, lazy);
  AddLazy(*root, kCI, lazy);
  AddLazy(*root, kCloud, lazy);
  AddHelpExamples(*root, lazy);
  return root;
}

void printRootSplash(cli::Command& cmd) {
  if (!cmd.HasOwnOut()) cmd.SetOut(&cli::Stdout());
  cli::Writer& out = cmd.OutOrStdout();
  bool color = shouldUseColor(out);
  std::string text;
  if (color) text += "\x1b[38;5;141m";
  text += kBanner;
  if (color) text += "\x1b[0m";
  text += kSplashLines;
  text += cmd.UsageString();
  out.Write(text);
}

void defaultExitProcess(int code) {
  analyticsClose();
  endProcess(code);
}

void endProcess(int code) {
  // The standard streams write through to stdio (they stay synchronised).
  std::fflush(nullptr);
  ::_exit(code);
}

void executeRoot(cli::Command& root, const std::vector<std::string>& args) {
  Status st = root.Execute(args);
  if (!st) {
    exitProcess(errors::ExitStatusOf(st.error()).value_or(1));
    return;  // only reached when exitProcess is replaced
  }
  analyticsClose();
}

void Execute(int argc, char** argv) {
  startDebugStackTimer(cli::Stderr());
  // The tree stays until the process ends: taking its commands and flags
  // apart again cost a short command as much as building them.
  cli::Command& root = *NewRootCommand().release();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  executeRoot(root, args);
}

Status startTelemetry(cli::Command& cmd, const std::vector<std::string>&) {
  applyScheduledJobEnv(cmd);
  if (!telemetryApplies(cmd)) return {};
  AnalyticsInitOptions opts;
  opts.version = kBuildVersion;
  opts.install_mode = telemetryInstallMode(cmd);
  opts.lookup_env = [](const std::string& name) { return sys::Getenv(name.c_str()); };
  // No environment list: the analytics client copies the process's own only
  // once it records, which a start it turns off (a development build, an
  // opt-out, no home) never does.
  opts.now = sys::Now;
  opts.notice = &cmd.ErrOrStderr();
  opts.show_notice = telemetryNoticeAllowed(cmd);
  analyticsInit(opts);
  if (cmd.Name() != "login" && cmd.Name() != "logout") identifyStoredSignIn();
  return {};
}

bool telemetryApplies(const cli::Command& cmd) {
  std::string name = cmd.Name();
  if (name.rfind("__", 0) == 0) return false;
  if (name == "completion") return false;
  return !IsGitHook(cmd);
}

std::string telemetryInstallMode(const cli::Command& cmd) {
  if (FlagIsTrue(cmd, "system")) return "system";
  if (isSuperuser()) return "system";
  return "user";
}

bool defaultTelemetryNoticeAllowed(const cli::Command& cmd) {
  for (const cli::Command* c = &cmd; c; c = c->Parent()) {
    if (c->hidden) return false;
  }
  if (FlagIsTrue(cmd, "scheduled")) return false;
  if (EnvNonEmpty("WISPEN_INTERNAL_CHILD")) return false;
  if (EnvNonEmpty("SUDO_USER") && !stderrIsTerminal()) return false;
  const cli::Command* parent = cmd.Parent();
  if (cmd.Name() == "serve" && parent && parent->Name() == "mcp") {
    cli::Flag* transport = cmd.LookupFlag("transport");
    std::string value = transport ? transport->Value() : "";
    return !value.empty() && value != "stdio";
  }
  return true;
}

void identifyStoredSignIn() {
  if (!analyticsEnabled()) return;
  SignInStatus st = inspectSignIn(signInNow());
  if (st.signed_in && !st.expired && !st.user.email.empty()) {
    analyticsIdentifyIfAnonymous(st.user.email, st.user.id);
  }
}

bool isTerminal(int fd) { return sys::IsTerminal(fd); }

bool shouldUseColor(const cli::Writer& writer) { return sys::ShouldUseColor(writer.Fd()); }

bool defaultStderrIsTerminal() { return sys::IsTerminal(2); }

bool defaultIsSuperuser() { return ::geteuid() == 0; }

// The replaceable entry points declared in root.h, defined once here
// rather than in every file that includes it.
std::function<void(int)> exitProcess = defaultExitProcess;
std::function<bool(const cli::Command&)> telemetryNoticeAllowed = defaultTelemetryNoticeAllowed;
std::function<void(const AnalyticsInitOptions&)> analyticsInit = defaultAnalyticsInit;
std::function<bool()> analyticsEnabled = defaultAnalyticsEnabled;
std::function<void(const std::string& email, const std::string& user_id)>
    analyticsIdentifyIfAnonymous = defaultAnalyticsIdentifyIfAnonymous;
std::function<void()> analyticsClose = defaultAnalyticsClose;
std::function<SignInStatus(std::chrono::system_clock::time_point)> inspectSignIn =
    defaultInspectSignIn;
sys::Clock signInNow = sys::DefaultNow;
std::function<bool()> stderrIsTerminal = defaultStderrIsTerminal;
std::function<bool()> isSuperuser = defaultIsSuperuser;
std::function<void(cli::Writer&, bool)> showCachedUpdateNotice = defaultShowCachedUpdateNotice;
std::function<Status(cli::Command&, const std::vector<std::string>&)> runVersionCheck =
    defaultRunVersionCheck;

}  // namespace wispen::cmd

// The root command's analytics hooks, backed by the product-analytics client.
namespace wispen::cmd {

void defaultAnalyticsInit(const AnalyticsInitOptions& a) {
  telemetry::InitOptions o;
  o.version = a.version;
  o.install_mode = a.install_mode;
  if (a.lookup_env) {
    o.lookup = [f = a.lookup_env](std::string_view name) { return f(std::string(name)); };
  }
  if (a.environ_list) o.environment = a.environ_list();
  if (a.notice) {
    o.notice = [w = a.notice](std::string_view text) { w->Write(text); };
  }
  o.show_notice = a.show_notice;
  o.clock = a.now;
  telemetry::Init(o);
}

bool defaultAnalyticsEnabled() { return telemetry::Enabled(); }

void defaultAnalyticsIdentifyIfAnonymous(const std::string& email, const std::string& user_id) {
  telemetry::IdentifyIfAnonymous(email, user_id);
}

void defaultAnalyticsClose() { telemetry::Close(); }

}  // namespace wispen::cmd

// The hidden --job-env flag of scheduled commands and the file it names.
namespace wispen::cmd {

void addJobEnvFlag(cli::Command& cmd) {
  cmd.Flags()
      .String("job-env", 0, "", "Internal: file holding the scheduled job's environment")
      .hidden = true;
}

void applyScheduledJobEnv(cli::Command& cmd) {
  cli::Flag* flag = cmd.LookupFlag("job-env");
  if (!flag) return;
  std::string path(sys::TrimSpace(flag->String()));
  if (path.empty()) return;
  auto env = endpoint::service::ReadJobEnvFile(path);
  if (!env) {
    cmd.ErrOrStderr().Print("wispen: scheduled job environment not applied: {}\n",
                            env.error().Message());
    return;
  }
  for (const auto& [name, value] : *env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    // The environment cannot hold a NUL byte; such a value cannot be set.
    if (value.find('\0') != std::string::npos) continue;
    sys::Setenv(name.c_str(), value);
  }
}

}  // namespace wispen::cmd
