#include "cmd/endpoint/sync/state_path.h"

#include <filesystem>

#include "internal/endpoint/lifecycle/lifecycle.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

std::string resolveCollectorStatePath(const std::string& state, bool user_mode,
                                      const std::string& file, std::string (*fallback)()) {
  if (!sys::TrimSpace(state).empty()) return state;
  if (user_mode) return fallback();
  const std::string log = endpoint::lifecycle::ResolveRuntimeLog(false, "").EffectiveLogPath;
  const std::string dir = std::filesystem::path(log).parent_path().string();
  if (dir.empty() || dir == ".") return fallback();
  return (std::filesystem::path(dir) / file).string();
}

std::string resolveDescribedStatePath(const std::string& state, bool user_mode,
                                      runtimes::catalog::Runtime runtime,
                                      std::string (*fallback)()) {
  const std::string file(runtimes::catalog::Describe(runtime).system_state_file);
  return resolveCollectorStatePath(state, user_mode, file, fallback);
}

std::string resolveModeStatePath(const std::string& state, bool user_mode, std::string (*user)(),
                                 std::string (*system)()) {
  if (!state.empty()) return state;
  return user_mode ? user() : system();
}

}  // namespace wispen::cmd
