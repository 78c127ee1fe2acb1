#include "cmd/help/examples.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::cmd {
namespace {

struct HelpExample {
  std::array<std::string_view, 5> path;  // below the root; unused names are empty
  std::string_view text;
};

// The command words of the commands named after a runtime, as the command
// tree takes them from the catalogue.
constexpr const runtimes::catalog::Descriptor& Of(runtimes::catalog::Runtime r) {
  return runtimes::catalog::kDescriptors[static_cast<size_t>(r)];
}
// Its first platform word.
constexpr std::string_view PlatformWord(runtimes::catalog::Runtime r) {
  const std::string_view words = Of(r).platforms;
  return words.substr(0, words.find('\n'));
}
constexpr std::string_view kCloudCursor = Of(runtimes::catalog::Runtime::kCursor).cloud_command;
constexpr std::string_view kCloudDevin = Of(runtimes::catalog::Runtime::kDevinCli).cloud_command;
constexpr std::string_view kEndpointCursor = Of(runtimes::catalog::Runtime::kCursor).sync_command;
constexpr std::string_view kOpenClaw = PlatformWord(runtimes::catalog::Runtime::kOpenClaw);
constexpr std::string_view kVSCode = PlatformWord(runtimes::catalog::Runtime::kVSCode);
constexpr std::string_view kCloudClaude = Of(runtimes::catalog::Runtime::kClaudeCode).cloud_command;
constexpr std::string_view kCowork = Of(runtimes::catalog::Runtime::kClaudeCowork).integration_command;

// The commands a new user meets first, with the calls they usually start from;
// the table below adds one or more calls for every other command.
constexpr std::string_view kInstall =
    "  # See what would change, then install for the detected runtimes\n"
    "  wispen endpoint install --dry-run\n"
    "  WISPEN_ONBOARDING=0 wispen endpoint install\n"
    "  # Only Claude Code and Codex, without reading past sessions\n"
    "  wispen endpoint install --harness claude,codex --no-backfill";
constexpr std::string_view kUninstall =
    "  wispen endpoint uninstall --dry-run\n"
    "  # Remove everything but keep the recorded runtime log\n"
    "  wispen endpoint uninstall --keep-logs";
constexpr std::string_view kStatus =
    "  wispen status\n"
    "  wispen status --json";
constexpr std::string_view kEndpointStatus =
    "  wispen endpoint status\n"
    "  wispen endpoint status --json";
constexpr std::string_view kEndpointDoctor =
    "  wispen endpoint doctor\n"
    "  # Apply the safe repairs it lists\n"
    "  wispen endpoint doctor --fix";
constexpr std::string_view kDoctor =
    "  wispen doctor\n"
    "  # Apply the safe repairs it lists\n"
    "  wispen doctor --fix";
constexpr std::string_view kDiscover =
    "  wispen endpoint discover\n"
    "  wispen endpoint discover --all --json";
constexpr std::string_view kHooksInstall =
    "  wispen endpoint hooks install --harness claude\n"
    "  wispen endpoint hooks install --harness claude,codex --dry-run\n"
    "  wispen endpoint hooks install --all";
constexpr std::string_view kHooksStatus =
    "  wispen endpoint hooks status --all\n"
    "  wispen endpoint hooks status --harness claude --json";
constexpr std::string_view kDashboard =
    "  wispen endpoint dashboard\n"
    "  wispen endpoint dashboard --addr 127.0.0.1:9000 --open";
constexpr std::string_view kTraces =
    "  # Full-screen browser on a terminal, plain lines in a pipe\n"
    "  wispen traces\n"
    "  wispen traces | head";
constexpr std::string_view kTokenUsage =
    "  wispen token-usage\n"
    "  wispen token-usage --since 7d --harness claude_code\n"
    "  wispen token-usage --bucket 1h --json";
constexpr std::string_view kScan =
    "  wispen scan\n"
    "  wispen scan --min-severity high --json\n"
    "  # Fail a CI step on a critical finding\n"
    "  wispen scan --fail-on critical";
constexpr std::string_view kRulesLint =
    "  wispen rules lint ./my-rules\n"
    "  wispen rules lint rule.yaml";
constexpr std::string_view kHandoffList =
    "  wispen handoff list\n"
    "  wispen handoff list --here --limit 5\n"
    "  wispen handoff list --harness codex --json";
constexpr std::string_view kHandoffExport =
    "  # Take a session id from `wispen handoff list`\n"
    "  wispen handoff export SESSION_ID\n"
    "  wispen handoff export SESSION_ID --print";
constexpr std::string_view kShare =
    "  # The most recent session of this directory\n"
    "  wispen share --dry-run\n"
    "  wispen share\n"
    "  wispen share --follow --interval 30s";
constexpr std::string_view kMemory =
    "  wispen memory candidates list\n"
    "  wispen memory list\n"
    "  wispen memory show MEMORY_ID";
constexpr std::string_view kMCPServe =
    "  # For an MCP client that starts the server itself\n"
    "  wispen mcp serve\n"
    "  wispen mcp serve --transport http --addr 127.0.0.1:8766";

constexpr HelpExample kHelpExamples[] = {
    // The root: the first steps the README's quick start takes.
    {{},
     "  # Install for the detected runtimes, then see what is recorded\n"
     "  wispen endpoint install --dry-run\n"
     "  wispen status\n"
     "  wispen traces\n"
     "  wispen token-usage --since 7d"},
    {{"endpoint", "install"}, kInstall},
    {{"endpoint", "uninstall"}, kUninstall},
    {{"endpoint", "status"}, kEndpointStatus},
    {{"status"}, kStatus},
    {{"endpoint", "doctor"}, kEndpointDoctor},
    {{"doctor"}, kDoctor},
    {{"endpoint", "discover"}, kDiscover},
    {{"endpoint", "hooks", "install"}, kHooksInstall},
    {{"endpoint", "hooks", "status"}, kHooksStatus},
    {{"endpoint", "dashboard"}, kDashboard},
    {{"traces"}, kTraces},
    {{"token-usage"}, kTokenUsage},
    {{"scan"}, kScan},
    {{"rules", "lint"}, kRulesLint},
    {{"handoff", "list"}, kHandoffList},
    {{"handoff", "export"}, kHandoffExport},
    {{"share"}, kShare},
    {{"memory"}, kMemory},
    {{"mcp", "serve"}, kMCPServe},
    // Every other command that runs something, by path.
    {{"ci", "exec"},
     "  # Run the agent step with its telemetry captured and checked\n"
     "  wispen ci exec -- claude -p \"run the tests\"\n"
     "  wispen ci exec --harness claude,codex --min-events 5 -- ./agent-step.sh"},
    {{"ci", "finish"},
     "  wispen ci finish\n"
     "  wispen ci finish --min-events 5 --json"},
    {{"ci", "start"},
     "  wispen ci start\n"
     "  wispen ci start --harness codex --json"},
    {{"ci", "validate"},
     "  wispen ci validate\n"
     "  wispen ci validate --harness claude --json"},
    {{"cloud", kCloudClaude, "print-hooks"},
     "  wispen cloud claude-web print-hooks > .claude/settings.json"},
    {{"cloud", kCloudClaude, "print-setup"},
     "  wispen cloud claude-web print-setup > setup.sh"},
    {{"cloud", kCloudCursor, "print-hooks"},
     "  wispen cloud cursor print-hooks > .cursor/hooks.json\n"
     "  wispen cloud cursor print-hooks --safe-hooks"},
    {{"cloud", kCloudCursor, "print-setup"},
     "  wispen cloud cursor print-setup > install.sh"},
    {{"cloud", kCloudDevin, "pull"},
     "  # The API key is read from DEVIN_API_KEY\n"
     "  wispen cloud devin pull --org ORG_ID --print\n"
     "  wispen cloud devin pull --org ORG_ID --watch --interval 5m"},
    {{"cloud", "gcs", "setup"},
     "  wispen cloud gcs setup --project PROJECT_ID --bucket BUCKET --print\n"
     "  wispen cloud gcs setup --project PROJECT_ID --bucket BUCKET --apply --print-env"},
    {{"cloud", "modal", "print-hooks"},
     "  wispen cloud modal print-hooks"},
    {{"cloud", "modal", "print-setup"},
     "  wispen cloud modal print-setup > setup.sh"},
    {{"cloud", "s3", "setup"},
     "  wispen cloud s3 setup --bucket BUCKET --print\n"
     "  wispen cloud s3 setup --bucket BUCKET --region eu-west-1 --apply --print-env"},
    {{"completion"},
     "  # Load completions into the current bash shell\n"
     "  source <(wispen completion bash)\n"
     "  wispen completion zsh > ~/.zfunc/_wispen"},
    {{"docs"},
     "  wispen docs --output ./docs/commands"},
    {{"endpoint", "bundle-diagnostics"},
     "  wispen endpoint bundle-diagnostics\n"
     "  wispen endpoint bundle-diagnostics --output ./wispen-diagnostics.zip"},
    {{"endpoint", "cloudwatch", "install-pack"},
     "  wispen endpoint cloudwatch install-pack --output ./cloudwatch-pack"},
    {{"endpoint", "cloudwatch", "print-config"},
     "  wispen endpoint cloudwatch print-config\n"
     "  wispen endpoint cloudwatch print-config --system"},
    {{"endpoint", "cloudwatch", "validate"},
     "  wispen endpoint cloudwatch validate"},
    {{"endpoint", "config", "show"},
     "  wispen endpoint config show\n"
     "  wispen endpoint config show --system"},
    {{"endpoint", "config", "validate"},
     "  wispen endpoint config validate"},
    {{"endpoint", "connect"},
     "  wispen endpoint connect\n"
     "  wispen endpoint connect --no-browser --json"},
    {{"endpoint", kEndpointCursor, "usage", "status"},
     "  wispen endpoint cursor usage status\n"
     "  wispen endpoint cursor usage status --json"},
    {{"endpoint", kEndpointCursor, "usage", "sync"},
     "  # The key is read from CURSOR_ADMIN_API_KEY\n"
     "  wispen endpoint cursor usage sync --print --since 2026-12-01\n"
     "  wispen endpoint cursor usage sync --team"},
    {{"endpoint", "datadog", "install-pack"},
     "  wispen endpoint datadog install-pack --output ./datadog-pack"},
    {{"endpoint", "datadog", "print-config"},
     "  wispen endpoint datadog print-config\n"
     "  wispen endpoint datadog print-config --system"},
    {{"endpoint", "datadog", "validate"},
     "  wispen endpoint datadog validate"},
    {{"endpoint", "disconnect"},
     "  wispen endpoint disconnect\n"
     "  wispen endpoint disconnect --keep-credentials"},
    {{"endpoint", "elastic", "down"},
     "  wispen endpoint elastic down --pack-dir ./elastic-pack"},
    {{"endpoint", "elastic", "install-pack"},
     "  wispen endpoint elastic install-pack --output ./elastic-pack"},
    {{"endpoint", "elastic", "print-config"},
     "  wispen endpoint elastic print-config"},
    {{"endpoint", "elastic", "up"},
     "  wispen endpoint elastic install-pack --output ./elastic-pack\n"
     "  wispen endpoint elastic up --pack-dir ./elastic-pack"},
    {{"endpoint", "enforcement"},
     "  wispen endpoint enforcement"},
    {{"endpoint", "falcon", "install-pack"},
     "  wispen endpoint falcon install-pack --output ./falcon-pack"},
    {{"endpoint", "falcon", "print-config"},
     "  wispen endpoint falcon print-config\n"
     "  wispen endpoint falcon print-config --system"},
    {{"endpoint", "falcon", "validate"},
     "  wispen endpoint falcon validate"},
    {{"endpoint", "gcs", "install-pack"},
     "  wispen endpoint gcs install-pack --output ./gcs-pack"},
    {{"endpoint", "gcs", "print-config"},
     "  wispen endpoint gcs print-config\n"
     "  wispen endpoint gcs print-config --system"},
    {{"endpoint", "gcs", "validate"},
     "  wispen endpoint gcs validate"},
    {{"endpoint", "hooks", "uninstall"},
     "  wispen endpoint hooks uninstall --harness claude\n"
     "  wispen endpoint hooks uninstall --all --dry-run"},
    {{"endpoint", "integrations", kCowork, "print-config"},
     "  wispen endpoint integrations claude-cowork print-config"},
    {{"endpoint", "integrations", kCowork, "setup"},
     "  wispen endpoint integrations claude-cowork setup"},
    {{"endpoint", "integrations", kCowork, "status"},
     "  wispen endpoint integrations claude-cowork status --json"},
    {{"endpoint", "integrations", kCowork, "validate"},
     "  wispen endpoint integrations claude-cowork validate --since 1h"},
    {{"endpoint", "integrations", kOpenClaw, "print-config"},
     "  wispen endpoint integrations openclaw print-config"},
    {{"endpoint", "integrations", kOpenClaw, "sessions", "status"},
     "  wispen endpoint integrations openclaw sessions status\n"
     "  wispen endpoint integrations openclaw sessions status --json"},
    {{"endpoint", "integrations", kOpenClaw, "sessions", "sync"},
     "  wispen endpoint integrations openclaw sessions sync --print\n"
     "  wispen endpoint integrations openclaw sessions sync"},
    {{"endpoint", "integrations", kOpenClaw, "status"},
     "  wispen endpoint integrations openclaw status --json"},
    {{"endpoint", "integrations", kOpenClaw, "validate"},
     "  wispen endpoint integrations openclaw validate --since 1h"},
    {{"endpoint", "integrations", "validate"},
     "  wispen endpoint integrations validate --all\n"
     "  wispen endpoint integrations validate --json"},
    {{"endpoint", "integrations", kVSCode, "print-config"},
     "  wispen endpoint integrations vscode print-config"},
    {{"endpoint", "integrations", kVSCode, "setup"},
     "  wispen endpoint integrations vscode setup --dry-run\n"
     "  wispen endpoint integrations vscode setup --workspace ."},
    {{"endpoint", "integrations", kVSCode, "status"},
     "  wispen endpoint integrations vscode status --json"},
    {{"endpoint", "integrations", kVSCode, "validate"},
     "  wispen endpoint integrations vscode validate --since 1h"},
    {{"endpoint", "inventory"},
     "  wispen endpoint inventory\n"
     "  wispen endpoint inventory --mcp --skills --json"},
    {{"endpoint", "morvellan", "install-pack"},
     "  wispen endpoint morvellan install-pack --output ./morvellan-pack"},
    {{"endpoint", "morvellan", "print-config"},
     "  wispen endpoint morvellan print-config\n"
     "  wispen endpoint morvellan print-config --system"},
    {{"endpoint", "morvellan", "validate"},
     "  wispen endpoint morvellan validate"},
    {{"endpoint", "onboarding"},
     "  wispen endpoint onboarding\n"
     "  wispen endpoint onboarding --json\n"
     "  # Ask the first-run questions again on the next install\n"
     "  wispen endpoint onboarding --reset"},
    {{"endpoint", "proxy", "status"},
     "  wispen endpoint proxy status\n"
     "  wispen endpoint proxy status --json"},
    {{"endpoint", "rapid7", "install-pack"},
     "  wispen endpoint rapid7 install-pack --output ./rapid7-pack"},
    {{"endpoint", "rapid7", "print-config"},
     "  wispen endpoint rapid7 print-config\n"
     "  wispen endpoint rapid7 print-config --system"},
    {{"endpoint", "rapid7", "validate"},
     "  wispen endpoint rapid7 validate"},
    {{"endpoint", "repair"},
     "  wispen endpoint repair --dry-run\n"
     "  wispen endpoint repair\n"
     "  # Move the collector off busy ports\n"
     "  wispen endpoint repair --otlp-grpc-port 14317 --otlp-http-port 14318 --health-port 13134"},
    {{"endpoint", "s3", "install-pack"},
     "  wispen endpoint s3 install-pack --output ./s3-pack"},
    {{"endpoint", "s3", "print-config"},
     "  wispen endpoint s3 print-config\n"
     "  wispen endpoint s3 print-config --system"},
    {{"endpoint", "s3", "validate"},
     "  wispen endpoint s3 validate"},
    {{"endpoint", "sentinel", "forwarder", "remove"},
     "  wispen endpoint sentinel forwarder remove"},
    {{"endpoint", "sentinel", "forwarder", "status"},
     "  wispen endpoint sentinel forwarder status\n"
     "  wispen endpoint sentinel forwarder status --json"},
    {{"endpoint", "sentinel", "install-pack"},
     "  wispen endpoint sentinel install-pack --output ./sentinel-pack"},
    {{"endpoint", "sentinel", "print-config"},
     "  wispen endpoint sentinel print-config\n"
     "  wispen endpoint sentinel print-config --system"},
    {{"endpoint", "sentinel", "validate"},
     "  wispen endpoint sentinel validate"},
    {{"endpoint", "sessions", "disable"},
     "  wispen endpoint sessions disable"},
    {{"endpoint", "sessions", "enable"},
     "  wispen endpoint sessions enable"},
    {{"endpoint", "sessions", "sync"},
     "  wispen endpoint sessions sync"},
    {{"endpoint", "spool", "drain"},
     "  wispen endpoint spool drain\n"
     "  wispen endpoint spool drain --harness opencode --json"},
    {{"endpoint", "spool", "status"},
     "  wispen endpoint spool status\n"
     "  wispen endpoint spool status --json"},
    {{"endpoint", "sumo", "install-pack"},
     "  wispen endpoint sumo install-pack --output ./sumo-pack"},
    {{"endpoint", "sumo", "print-config"},
     "  wispen endpoint sumo print-config\n"
     "  wispen endpoint sumo print-config --system"},
    {{"endpoint", "sumo", "validate"},
     "  wispen endpoint sumo validate"},
    {{"endpoint", "test-event"},
     "  wispen endpoint test-event\n"
     "  wispen endpoint test-event --json"},
    {{"endpoint", "traces", "diff"},
     "  # Take the ids from `wispen endpoint traces list`\n"
     "  wispen endpoint traces diff TRACE_ID_A TRACE_ID_B"},
    {{"endpoint", "traces", "list"},
     "  wispen endpoint traces list\n"
     "  wispen endpoint traces list --harness claude --since 2026-12-01T00:00:00Z --limit 20\n"
     "  wispen endpoint traces list --json"},
    {{"endpoint", "traces", "reindex"},
     "  wispen endpoint traces reindex\n"
     "  wispen endpoint traces reindex --rebuild"},
    {{"endpoint", "traces", "reset"},
     "  wispen endpoint traces reset --yes"},
    {{"endpoint", "traces", "search"},
     "  wispen endpoint traces search \"git push\"\n"
     "  wispen endpoint traces search migration --harness codex --json"},
    {{"endpoint", "traces", "show"},
     "  wispen endpoint traces show TRACE_ID\n"
     "  wispen endpoint traces show TRACE_ID --around-event 40 --before 5 --after 5"},
    {{"endpoint", "traces", "status"},
     "  wispen endpoint traces status\n"
     "  wispen endpoint traces status --json"},
    {{"endpoint", "update", "disable"},
     "  wispen endpoint update disable"},
    {{"endpoint", "update", "enable"},
     "  wispen endpoint update enable\n"
     "  # Only report new releases, never install them\n"
     "  wispen endpoint update enable --check-only"},
    {{"endpoint", "update", "status"},
     "  wispen endpoint update status"},
    {{"endpoint", "wazuh", "install-pack"},
     "  wispen endpoint wazuh install-pack --output ./wazuh-pack"},
    {{"endpoint", "wazuh", "print-config"},
     "  wispen endpoint wazuh print-config\n"
     "  wispen endpoint wazuh print-config --system"},
    {{"endpoint", "wazuh", "validate"},
     "  wispen endpoint wazuh validate"},
    {{"feedback", "schema"},
     "  wispen feedback schema\n"
     "  wispen feedback schema --json"},
    {{"feedback", "send"},
     "  # Review the report first, then send it\n"
     "  wispen feedback send --file draft.json --print\n"
     "  wispen feedback send --file draft.json --yes"},
    {{"git", "link"},
     "  wispen git link\n"
     "  wispen git link HEAD~1 --dry-run --json"},
    {{"git", "notes", "fetch"},
     "  wispen git notes fetch\n"
     "  wispen git notes fetch upstream"},
    {{"git", "notes", "push"},
     "  wispen git notes push\n"
     "  wispen git notes push upstream"},
    {{"git", "remove"},
     "  wispen git remove"},
    {{"git", "setup"},
     "  wispen git setup\n"
     "  wispen git setup -C ../other-repo --yes"},
    {{"git", "status"},
     "  # Inside a git repository\n"
     "  wispen git status\n"
     "  wispen git status --json"},
    {{"handoff", "resume"},
     "  # Take a session id from `wispen handoff list`\n"
     "  wispen handoff resume SESSION_ID\n"
     "  wispen handoff resume SESSION_ID --agent codex --print"},
    {{"intel", "check"},
     "  wispen intel check @modelcontextprotocol/server-filesystem\n"
     "  wispen intel check --file artifacts.txt --fail-on high"},
    {{"intel", "lookup"},
     "  wispen intel lookup server-filesystem\n"
     "  wispen intel lookup modelcontextprotocol/servers --kind mcp --json"},
    {{"intel", "show"},
     "  # Take the key from `wispen intel lookup`\n"
     "  wispen intel show ENTITY_KEY"},
    {{"intel", "status"},
     "  wispen intel status\n"
     "  wispen intel status --json"},
    {{"inventory"},
     "  wispen inventory\n"
     "  wispen inventory --all --json"},
    {{"lenses", "add"},
     "  wispen lenses add ./my-lens.html"},
    {{"lenses", "data"},
     "  wispen lenses data\n"
     "  wispen lenses data --session SESSION_ID"},
    {{"lenses", "lint"},
     "  wispen lenses lint ./my-lens.html\n"
     "  wispen lenses lint --strict ./lenses/*.html"},
    {{"lenses", "list"},
     "  wispen lenses list\n"
     "  wispen lenses list --json"},
    {{"lenses", "preview"},
     "  wispen lenses preview ./my-lens.html --open"},
    {{"lenses", "remove"},
     "  wispen lenses remove LENS_ID"},
    {{"lenses", "show"},
     "  wispen lenses show LENS_ID"},
    {{"lenses", "spec"},
     "  wispen lenses spec\n"
     "  wispen lenses spec --example > my-lens.html"},
    {{"login"},
     "  wispen login\n"
     "  wispen login --headless"},
    {{"logout"},
     "  wispen logout"},
    {{"mcp", "connect"},
     "  wispen mcp connect --dry-run\n"
     "  wispen mcp connect --harness claude,codex"},
    {{"mcp", "disconnect"},
     "  wispen mcp disconnect\n"
     "  wispen mcp disconnect --harness claude"},
    {{"mcp", "doctor"},
     "  wispen mcp doctor\n"
     "  wispen mcp doctor --transport http --addr 127.0.0.1:8766"},
    {{"mcp", "managed", "remove"},
     "  wispen mcp managed remove --dry-run\n"
     "  wispen mcp managed remove"},
    {{"mcp", "managed", "status"},
     "  wispen mcp managed status\n"
     "  wispen mcp managed status --json"},
    {{"mcp", "status"},
     "  wispen mcp status\n"
     "  wispen mcp status --json"},
    {{"mcp", "token", "create"},
     "  wispen mcp token create --name laptop --expires-in-days 30"},
    {{"memory", "candidates", "approve"},
     "  wispen memory candidates approve CANDIDATE_ID\n"
     "  wispen memory candidates approve CANDIDATE_ID --title \"Run make before push\""},
    {{"memory", "candidates", "create"},
     "  wispen memory candidates create --trace TRACE_ID --kind gotcha --title \"Tests need a fresh HOME\" --body \"Set HOME to a temporary folder first\""},
    {{"memory", "candidates", "list"},
     "  wispen memory candidates list\n"
     "  wispen memory candidates list --state candidate --json"},
    {{"memory", "candidates", "reject"},
     "  wispen memory candidates reject CANDIDATE_ID --reason \"too specific\""},
    {{"memory", "candidates", "show"},
     "  wispen memory candidates show CANDIDATE_ID"},
    {{"memory", "candidates", "supersede"},
     "  wispen memory candidates supersede CANDIDATE_ID --replacement MEMORY_ID"},
    {{"memory", "evaluations", "list"},
     "  wispen memory evaluations list\n"
     "  wispen memory evaluations list --json"},
    {{"memory", "evaluations", "run"},
     "  # See which traces would be evaluated and what it would cost\n"
     "  wispen memory evaluations run --dry-run --since 2026-12-01T00:00:00Z\n"
     "  wispen memory evaluations run --trace TRACE_ID"},
    {{"memory", "evaluations", "show"},
     "  wispen memory evaluations show EVALUATION_ID"},
    {{"memory", "list"},
     "  wispen memory list\n"
     "  wispen memory list --kind gotcha --json"},
    {{"memory", "show"},
     "  wispen memory show MEMORY_ID"},
    {{"memory", "skills", "install"},
     "  wispen memory skills install CANDIDATE_ID"},
    {{"memory", "skills", "list"},
     "  wispen memory skills list\n"
     "  wispen memory skills list --json"},
    {{"memory", "skills", "preview"},
     "  wispen memory skills preview CANDIDATE_ID"},
    {{"packages", "check"},
     "  wispen packages check -- npm install left-pad\n"
     "  wispen packages check --command \"pip install requests\" --json"},
    {{"packages", "installed"},
     "  wispen packages installed\n"
     "  wispen packages installed --fail-on warn --json"},
    {{"packages", "run"},
     "  wispen packages run -- npm install left-pad\n"
     "  wispen packages run --fail-on warn -- pip install requests"},
    {{"packages", "scan"},
     "  wispen packages scan\n"
     "  wispen packages scan --since 7d --json"},
    {{"packages", "shell-init"},
     "  # Route installs typed in this shell through the check\n"
     "  eval \"$(wispen packages shell-init bash)\""},
    {{"pricing", "info"},
     "  wispen pricing info"},
    {{"pricing", "list"},
     "  wispen pricing list\n"
     "  wispen pricing list --provider anthropic"},
    {{"pricing", "show"},
     "  wispen pricing show claude-sonnet-4-5"},
    {{"pricing", "validate"},
     "  wispen pricing validate"},
    {{"rules", "add"},
     "  wispen rules add ./my-rules.yaml\n"
     "  wispen rules add ./rules/ --force"},
    {{"rules", "candidates"},
     "  wispen rules candidates\n"
     "  wispen rules candidates --json"},
    {{"rules", "diff"},
     "  wispen rules diff ./rules-before ./rules-after\n"
     "  wispen rules diff ./rules-before ./rules-after --summary --exit-code"},
    {{"rules", "fields"},
     "  wispen rules fields\n"
     "  wispen rules fields --markdown"},
    {{"rules", "list"},
     "  wispen rules list"},
    {{"rules", "pull"},
     "  wispen rules pull https://example.com/pack.yaml --sha256 SHA256"},
    {{"rules", "remove"},
     "  wispen rules remove RULE_ID"},
    {{"rules", "snapshot"},
     "  # In a rule pack's folder, beside its rules/ and fixture events\n"
     "  wispen rules snapshot\n"
     "  wispen rules snapshot ./my-rules"},
    {{"share", "auto", "disable"},
     "  wispen share auto disable"},
    {{"share", "auto", "enable"},
     "  wispen share auto enable\n"
     "  wispen share auto enable --visibility private --yes"},
    {{"share", "auto", "status"},
     "  wispen share auto status\n"
     "  wispen share auto status --json"},
    {{"share", "refresh"},
     "  wispen share refresh --print\n"
     "  wispen share refresh SESSION_ID"},
    {{"skills", "install"},
     "  wispen skills install"},
    {{"skills", "uninstall"},
     "  wispen skills uninstall"},
    {{"version", "check"},
     "  wispen version check"},
    {{"whoami"},
     "  wispen whoami\n"
     "  wispen whoami --json"},
};

// The child of that name (not an alias); the framework builds only that one
// if it is built on first use.
cli::Command* FindChild(cli::Command& parent, std::string_view name) {
  cli::Command* child = parent.FindChild(name);
  return child != nullptr && child->Name() == name ? child : nullptr;
}

void SetExample(cli::Command* c, const HelpExample& e, size_t from) {
  for (size_t i = from; i < e.path.size(); ++i) {
    if (!e.path[i].empty()) c = c ? FindChild(*c, e.path[i]) : nullptr;
  }
  // A command left out of this build has no example to carry; one that
  // already has its own keeps it.
  if (c != nullptr && c->example.empty()) c->example = std::string(e.text);
}

// The status and sync commands of every runtime's own group (`wispen
// endpoint NAME status|sync`), alike for all, named from the runtime list.
void SetRuntimeExamples(cli::Command& endpoint) {
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    const std::string_view word = d.sync_command;
    if (word.empty() || word.find(' ') != std::string_view::npos) return;
    cli::Command* group = FindChild(endpoint, word);
    if (group == nullptr) return;
    if (cli::Command* status = FindChild(*group, "status"); status && status->example.empty()) {
      status->example = fmt::format(
          "  wispen endpoint {0} status\n"
          "  wispen endpoint {0} status --json",
          word);
    }
    if (cli::Command* sync = FindChild(*group, "sync"); sync && sync->example.empty()) {
      sync->example = fmt::format(
          "  # Show what would be recorded, then record it\n"
          "  wispen endpoint {0} sync --print\n"
          "  wispen endpoint {0} sync\n"
          "  # Keep reading as the runtime writes\n"
          "  wispen endpoint {0} sync --watch --interval 30s",
          word);
    }
  });
}

}  // namespace

void AddHelpExamples(cli::Command& root, std::span<const std::string_view> built_later) {
  for (const HelpExample& e : kHelpExamples) {
    if (std::find(built_later.begin(), built_later.end(), e.path[0]) != built_later.end()) continue;
    SetExample(&root, e, 0);
  }
  const bool endpoint_later =
      std::find(built_later.begin(), built_later.end(), "endpoint") != built_later.end();
  if (cli::Command* endpoint = FindChild(root, "endpoint"); endpoint && !endpoint_later) {
    SetRuntimeExamples(*endpoint);
  }
}

void AddGroupHelpExamples(cli::Command& top) {
  for (const HelpExample& e : kHelpExamples) {
    if (e.path[0] == top.Name()) SetExample(&top, e, 1);
  }
  if (top.Name() == "endpoint") SetRuntimeExamples(top);
}

}  // namespace wispen::cmd
