// Pi's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include <fmt/core.h>

#include "runtimes/pi/store/collect.h"
#include "runtimes/pi/store/sweep_row.h"

namespace wispen::sessionsweep {

namespace catalog = runtimes::catalog;

namespace {

// A flavour's folder, or nullopt when it is Pi's own (Pi's runner reads it).
Result<std::optional<std::string>> PiFlavourFolder(Result<std::string> (*sessions_dir)()) {
  auto dir = sessions_dir();
  if (!dir) return dir.error();
  auto pi = pisession::DefaultSessionsDir();
  if (pi && pisession::StateKey(*pi) == pisession::StateKey(*dir)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(*dir);
}

Runner PiSweepRunner(catalog::Runtime r, std::string name, std::string sync) {
  return PiStoreRunner(r, std::move(name), std::move(sync), nullptr);
}

}  // namespace

Runner PiStoreRunner(catalog::Runtime r, std::string name, std::string sync,
                     Result<std::string> (*sessions_dir)()) {
  auto state = [r](bool user_mode) {
    return StateFileOf(r, user_mode, pisession::DefaultStatePathOf(r));
  };
  if (sessions_dir == nullptr) {
    return CollectorRunner<pisession::CollectOptions, pisession::Summary>(
        std::move(name), std::move(sync), false, state, pisession::CollectOnce);
  }
  // Pi's command reads the flavour's folder when given it, and labels it so.
  if (auto dir = sessions_dir()) {
    sync = fmt::format("wispen endpoint {} sync --sessions-dir {}",
                       catalog::Describe(catalog::Describe(r).flavour_of).sync_command, *dir);
  }
  auto collect = [r, sessions_dir](const pisession::CollectOptions& options) {
    sessionsync::Collected<pisession::Summary> out;
    auto folder = PiFlavourFolder(sessions_dir);
    if (!folder) {
      out.error = errors::Wrap(folder.error(), "resolve {} sessions folder",
                               catalog::Describe(r).display_name);
      return out;
    }
    if (!*folder) return out;
    pisession::CollectOptions o = options;
    o.Runtime = r;
    o.SessionsDir = **folder;
    return pisession::CollectOnce(o);
  };
  return CollectorRunner<pisession::CollectOptions, pisession::Summary>(
      std::move(name), std::move(sync), false, state, collect);
}

constinit const SweepRow sweep_rows::kPi{.runner = PiSweepRunner};

}  // namespace wispen::sessionsweep
