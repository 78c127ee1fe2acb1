// The runtime table of the all-runtime sweep: one row per runtime whose
// descriptor gives a sweep_order, in that order, each built by the runtime's
// own sweep row (sweep_row.h). Adding a runtime is giving it a sweep_order
// and its row in its store/ folder.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::sessionsweep {

namespace catalog = runtimes::catalog;

namespace {

// `file` beside the system-mode runtime log (the configured one, else the
// default), as the sync commands resolve it; `fallback` when that log's
// folder is empty or ".".
std::string BesideSystemLog(std::string_view file, const std::string& fallback) {
  std::string log;
  if (auto cfg = runtimelog::config::Load(false)) {
    log = cfg->log_path;
  } else {
    log = runtimelog::writer::DefaultPath(false).string();
  }
  const std::string dir = std::filesystem::path(log).parent_path().string();
  if (dir.empty() || dir == ".") return fallback;
  return (std::filesystem::path(dir) / file).string();
}

// The sweep's row of `r`, named by its descriptor; nullopt for a runtime
// without a session store the sweep reads.
std::optional<Runner> RunnerFor(catalog::Runtime r) {
  const SweepRow* row = SweepRowOf(r);
  if (!row || !row->runner) return std::nullopt;
  const catalog::Descriptor& d = catalog::Describe(r);
  std::string name(d.label.empty() ? d.display_name : d.label);
  std::string sync =
      fmt::format("wispen endpoint {} sync", d.sync_words.empty() ? d.sync_command : d.sync_words);
  return row->runner(r, std::move(name), std::move(sync));
}

}  // namespace

std::function<std::string(bool)> UserOrSystemState(std::string (*user)(), std::string (*system)()) {
  return [user, system](bool user_mode) { return user_mode ? user() : system(); };
}

std::string StateFileOf(catalog::Runtime r, bool user_mode, const std::string& fallback) {
  return user_mode ? fallback : BesideSystemLog(catalog::Describe(r).system_state_file, fallback);
}

std::function<std::string(bool)> StateBesideLog(catalog::Runtime r, std::string (*fallback)()) {
  return [r, fallback](bool user_mode) { return StateFileOf(r, user_mode, fallback()); };
}

std::vector<Runner> DefaultEndpointBackfillRunners() {
  std::vector<const catalog::Descriptor*> rows;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.sweep_order > 0) rows.push_back(&d);
  });
  std::sort(rows.begin(), rows.end(),
            [](const auto* a, const auto* b) { return a->sweep_order < b->sweep_order; });
  std::vector<Runner> out;
  for (const catalog::Descriptor* d : rows) {
    if (auto r = RunnerFor(d->runtime)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace wispen::sessionsweep
