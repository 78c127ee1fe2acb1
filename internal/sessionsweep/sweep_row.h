// What the all-runtime sweep asks one runtime, as a row of plain data and
// function pointers: the runner of its session store's collector. Every
// runtime whose descriptor gives a sweep_order defines its row,
// `sweep_rows::<enumerator>`, in its folder's store/; runtimes/tables/
// sweep_table.cc assembles the table from runtimes/runtimes.def, so such a
// runtime without its row does not link. Also the helpers the rows share for
// resolving cursor files as the sync commands do.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/livecoverage/livecoverage.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::sessionsweep {

struct SweepRow {
  // Its runner, shown as `name`, with `sync` the command that reads the rest
  // of its store.
  Runner (*runner)(runtimes::catalog::Runtime r, std::string name, std::string sync) = nullptr;
  // For a flavour whose sessions its base's collector reads from a folder of
  // the flavour's own: that folder for the current HOME and environment;
  // null for the others. Lets the base's sync command label a folder it is
  // given as the flavour's.
  Result<std::string> (*flavour_store_dir)() = nullptr;
};

// Whether the descriptor's runtime has a sweep row: the sweep reads it.
constexpr bool HasSweepRow(const runtimes::catalog::Descriptor& d) { return d.sweep_order > 0; }

// One row per runtime of the list, defined in the runtime's store/ folder
// where HasSweepRow holds (the others are declared and never defined).
namespace sweep_rows {
#define WISPEN_RUNTIME(E, folder) extern const SweepRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace sweep_rows

// The row of `r`; null for a runtime the sweep does not read.
const SweepRow* SweepRowOf(runtimes::catalog::Runtime r);

// The state file of a store whose sync command keeps a fixed file of its own
// per mode: `user()` in user mode, else `system()`.
std::function<std::string(bool)> UserOrSystemState(std::string (*user)(), std::string (*system)());

// As `endpoint NAME sync` resolves an empty --state: the user default
// `fallback`, or in system mode the runtime's system_state_file beside the
// system runtime log (the configured one, else the default; `fallback` when
// that log's folder is empty or ".").
std::string StateFileOf(runtimes::catalog::Runtime r, bool user_mode, const std::string& fallback);

// The state file of `r` as StateFileOf resolves it, `fallback()` the user
// default.
std::function<std::string(bool)> StateBesideLog(runtimes::catalog::Runtime r,
                                                std::string (*fallback)());

// A pass that leaves out what the runtime's own hooks already wrote to the
// sweep's log.
template <class Options>
std::function<void(Options&, const BackfillRun&)> LiveCoverageOf(runtimes::catalog::Runtime r) {
  return [r](Options& o, const BackfillRun& run) {
    o.LiveCoverage = livecoverage::HookCoverageOf(run.LogPath, r);
  };
}

}  // namespace wispen::sessionsweep
