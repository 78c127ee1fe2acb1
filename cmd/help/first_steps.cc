// The examples of the root and of the commands a new user meets first.
#include "cmd/help/examples_detail.h"

namespace wispen::cmd::detail {

namespace {

// The commands a new user meets first, with the calls they usually start from;
// the table below adds one or more calls for every other command.
constexpr std::string_view kInstall =
    "  # See what would change, then install for the detected runtimes\n"
    "  wispen endpoint install --dry-run\n"
    "  WISPEN_ONBOARDING=0 wispen endpoint install\n"
    "  # Only {1.name} and {2.name}, without reading past sessions\n"
    "  wispen endpoint install --harness {1.hook},{2.hook} --no-backfill";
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
    "  wispen endpoint hooks install --harness {1.hook}\n"
    "  wispen endpoint hooks install --harness {1.hook},{2.hook} --dry-run\n"
    "  wispen endpoint hooks install --all";
constexpr std::string_view kHooksStatus =
    "  wispen endpoint hooks status --all\n"
    "  wispen endpoint hooks status --harness {1.hook} --json";
constexpr std::string_view kDashboard =
    "  wispen endpoint dashboard\n"
    "  wispen endpoint dashboard --addr 127.0.0.1:9000 --open";
constexpr std::string_view kTraces =
    "  # Full-screen browser on a terminal, plain lines in a pipe\n"
    "  wispen traces\n"
    "  wispen traces | head";
constexpr std::string_view kTokenUsage =
    "  wispen token-usage\n"
    "  wispen token-usage --since 7d --harness {1.id}\n"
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
    "  wispen handoff list --harness {2.hook} --json";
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

// The root and the first commands, with the calls above.
constexpr HelpExample kFirstStepExamples[] = {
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
};

}  // namespace

std::span<const HelpExample> FirstStepExamples() { return kFirstStepExamples; }

}  // namespace wispen::cmd::detail
