#include "internal/hookhandler/dispatch/dispatch.h"

#include <array>

#include "internal/hookhandler/dispatch/hook_row.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/tool_rules.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::dispatch {

using runtimes::catalog::Runtime;

namespace {

namespace catalog = runtimes::catalog;

// Calls `f(runtime, row)` for every runtime with a hook row, in list order.
template <typename F>
void ForEachRow(F f) {
  for (size_t i = 0; i < kHookTable.size(); ++i) {
    if (const HookRow* row = kHookTable[i]) f(static_cast<Runtime>(i), *row);
  }
}

// The hosts that run Claude Code's hooks as their own, in the order their
// rows give: the first whose test holds. One pass over the table puts them
// in that order (orders run from 1 and are few).
std::optional<Runtime> ClaudeHooksHost(const json::Value& payload) {
  constexpr size_t kMaxHosts = 8;
  std::array<const HookRow*, kMaxHosts> rows{};
  std::array<Runtime, kMaxHosts> hosts{};
  ForEachRow([&](Runtime r, const HookRow& row) {
    if (!row.runs_claude_hooks || row.claude_hooks_order >= kMaxHosts) return;
    rows[row.claude_hooks_order] = &row;
    hosts[row.claude_hooks_order] = r;
  });
  for (size_t i = 0; i < kMaxHosts; ++i) {
    if (rows[i] && rows[i]->runs_claude_hooks(payload)) return hosts[i];
  }
  return std::nullopt;
}

// The runtimes' own reasons for a run to record nothing: the run's runtime
// says its event is recorded by another hook, or a runtime's own hook file
// records the hook for any platform word but its own.
bool RecordedElsewhere(const json::Value& payload) {
  const RunState& run = Run();
  const std::string& word = run.command;
  const bool claude_hook = run.requested_platform == catalog::Platform(catalog::FrameRuntime());
  bool skip = false;
  if (const std::optional<Runtime> runtime = RuntimeOf(run.platform)) {
    const HookRow* row = HookRowOf(*runtime);
    if (row && row->recorded_elsewhere) skip = row->recorded_elsewhere(payload, word, claude_hook);
  }
  ForEachRow([&](Runtime r, const HookRow& row) {
    if (skip || !row.records_others_hook) return;
    if (run.requested_platform != catalog::Platform(r)) skip = row.records_others_hook(word);
  });
  return skip;
}

}  // namespace

RuntimeDispatch Runtimes() {
  return RuntimeDispatch{.run_event_command = RunEventCommand,
                         .rules = RulesFor,
                         .claude_hooks_host = ClaudeHooksHost,
                         .recorded_elsewhere = RecordedElsewhere};
}

int Main(const std::vector<std::string>& args, std::string_view version) {
  return hookhandler::Main(args, version, Runtimes());
}

std::optional<Status> RunEventCommand(std::string_view command) {
  // The commands of a runtime's own besides its event command: each is a
  // command whatever the platform word, and records for its runtime only.
  std::optional<Status> own;
  ForEachRow([&](Runtime, const HookRow& row) {
    if (!own && row.run_own_command) own = row.run_own_command(command);
  });
  if (own) return own;
  const std::optional<Runtime> runtime = catalog::FindEventCommand(command);
  if (!runtime) return std::nullopt;
  const HookRow* row = HookRowOf(*runtime);
  if (!row || !row->run_event_command) return std::nullopt;
  return row->run_event_command(*runtime, command);
}

const HookRules* RulesFor(Runtime runtime) {
  const HookRow* row = HookRowOf(runtime);
  return row && row->rules ? &row->rules() : nullptr;
}

}  // namespace wispen::hookhandler::dispatch
