#include "cmd/help/examples.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace wispen::cmd {
namespace {

struct HelpExample {
  std::array<std::string_view, 3> path;  // below the root; unused names are empty
  std::string_view text;
};

// The commands a new user meets first, with the calls they usually start from.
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
    {{"endpoint", "install"}, kInstall},
    {{"endpoint", "uninstall"}, kUninstall},
    {{"endpoint", "status"}, kStatus},
    {{"status"}, kStatus},
    {{"endpoint", "doctor"}, kDoctor},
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

}  // namespace

void AddHelpExamples(cli::Command& root, std::span<const std::string_view> built_later) {
  for (const HelpExample& e : kHelpExamples) {
    if (std::find(built_later.begin(), built_later.end(), e.path[0]) != built_later.end()) continue;
    SetExample(&root, e, 0);
  }
}

void AddGroupHelpExamples(cli::Command& top) {
  for (const HelpExample& e : kHelpExamples) {
    if (e.path[0] == top.Name()) SetExample(&top, e, 1);
  }
}

}  // namespace wispen::cmd
