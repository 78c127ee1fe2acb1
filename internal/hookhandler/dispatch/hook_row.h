// What the hook handler's dispatch asks one runtime's own hook mapping, as a
// row of plain data and function pointers. Every runtime whose channels run
// wispen-hooks (hooks, a plug-in or an extension) defines its row,
// `hook_rows::<enumerator>`, in its folder's hook/ (a flavour reuses its
// base's); runtimes/tables/hook_table.cc assembles the table from
// runtimes/runtimes.def, so a runtime with those channels and no row does not
// link. Depends on the hook frame and the catalogue only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/hookhandler/tool_rules.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::dispatch {

struct HookRow {
  // Runs its event command (the descriptor's event_command) for `runtime`
  // (itself, or a flavour sharing the row); null: it has none.
  Status (*run_event_command)(runtimes::catalog::Runtime runtime,
                              std::string_view command) = nullptr;
  // Runs `command` when it is one of its own other commands, whatever the
  // platform word; nullopt for any other word. Null: none.
  std::optional<Status> (*run_own_command)(std::string_view command) = nullptr;
  // Its own tool rules; null: the shared rules.
  const HookRules& (*rules)() = nullptr;
  // Whether this run of a Claude Code hook is really its own (told by the
  // environment or the payload), tried in ascending claude_hooks_order
  // (from 1); null: it never runs Claude Code's hooks.
  bool (*runs_claude_hooks)(const json::Value& payload) = nullptr;
  uint8_t claude_hooks_order = 0;
  // Whether a run of its platform records nothing because another hook
  // records the event (`word` the hook command, `claude_hook` a run of a
  // Claude Code hook); null: never.
  bool (*recorded_elsewhere)(const json::Value& payload, std::string_view word,
                             bool claude_hook) = nullptr;
  // Whether its own hook file records `word`, so that a run asked for any
  // other platform word records nothing; null: never.
  bool (*records_others_hook)(std::string_view word) = nullptr;
};

// Whether the descriptor's runtime has a hook row: its channels run
// wispen-hooks.
constexpr bool HasHookRow(const runtimes::catalog::Descriptor& d) {
  return (d.channels & (runtimes::catalog::kHooks | runtimes::catalog::kPlugin |
                        runtimes::catalog::kExtension)) != 0;
}

// One row per runtime of the list, defined in the runtime's hook/ folder
// where HasHookRow holds (the others are declared and never defined).
namespace hook_rows {
#define WISPEN_RUNTIME(E, folder) extern const HookRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace hook_rows

// The table: each runtime's row in list order, null for a runtime without
// one (runtimes/tables/hook_table.cc). An array rather than a call, since
// every hook walks it.
extern const std::array<const HookRow*, runtimes::catalog::kRuntimeCount> kHookTable;

// The row of `r`; null for a runtime without one.
inline const HookRow* HookRowOf(runtimes::catalog::Runtime r) {
  return kHookTable[static_cast<size_t>(r)];
}

}  // namespace wispen::hookhandler::dispatch
