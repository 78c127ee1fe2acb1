#include <unistd.h>

#include <filesystem>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::inventory {

Result ScanWithCurrentRegistries(bool include_project) {
  ScanOptions opts;
  opts.RegistryEnv = launchpkg::CurrentRegistryEnv();
  // Without the project, no working folder; with it, Scan takes the current
  // one (none when it cannot be read).
  opts.NoWorkingDir = !include_project;
  return Scan(opts);
}

Result Scan(const ScanOptions& options) {
  std::string home = options.Home;
  if (home.empty()) home = sys::AccountHome();
  std::string working_dir = options.WorkingDir;
  if (working_dir.empty() && !options.NoWorkingDir) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) working_dir = cwd.string();
  }

  Result result;
  const auto now = options.Now ? options.Now() : sys::Now();
  result.GeneratedAt = detail::formatTime(now);
  result.UserScope.Mode = "current_user";
  result.UserScope.HomePath = home;
  result.UserScope.HomeHash = detail::hashString(home);
  result.UserScope.WorkingDir = working_dir;
  result.UserScope.WorkDirHash = detail::hashString(working_dir);

  std::vector<detail::candidate> rows = detail::candidates(home, working_dir);
  if (working_dir.empty()) {
    std::erase_if(rows, [](const detail::candidate& c) { return c.scope == "project"; });
  }
  rows = detail::filterCandidates(std::move(rows), options.Runtimes);

  detail::contentOptions content;
  content.include = options.IncludeContents;
  content.max_bytes = options.MaxContentBytes;
  for (const detail::candidate& row : rows) {
    auto [servers, config] = detail::inspectCandidate(content, row);
    result.Configs.push_back(std::move(config));
    for (MCPServer& s : servers) {
      if (row.scope == "project" && s.projectDirs.empty()) s.projectDirs = {working_dir};
      result.MCPServers.push_back(std::move(s));
    }
  }
  detail::resolvePackages(result.MCPServers, home, options.RegistryEnv, options.Resolver);
  result.Skills = detail::scanSkills(home, working_dir, content.mode, options.Runtimes,
                                     options.IncludeContents, options.MaxContentBytes);
  return result;
}

}  // namespace wispen::endpoint::inventory
