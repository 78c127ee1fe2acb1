// The hidden commands around the scheduled inventory job: `endpoint
// inventory install-daemon` (the job as the configuration asks) and
// `endpoint inventory resolve-packages` (MCP server packages named with the
// launcher configuration of the account it runs as), and the confinement of
// a system heartbeat's scan to the scanned home's owner.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/jobs.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Requests larger than this are refused by resolve-packages.
inline constexpr size_t kMaxPackageRequestBytes = 16 * 1024 * 1024;

// The reconcile of the inventory job (lifecycle ReconcileInventoryJob).
// Replaceable.
extern std::function<Result<endpoint::lifecycle::JobReconcileResult>(
    bool, const std::string&, const std::string&, const std::string&, bool)>
    reconcileInventoryJob;

// The line install-daemon prints for a reconcile.
std::string inventoryReconcileMessage(const endpoint::lifecycle::JobReconcileResult& r);

// Where resolve-packages reads its request (standard input). Replaceable.
extern std::function<std::istream&()> packageRequestInput;

Status runEndpointInventoryInstallDaemon(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointInventoryResolvePackages(cli::Command& c, const std::vector<std::string>& args);

// Runs `program endpoint inventory resolve-packages` as the account `uid`
// and `gid` with HOME set to `home` and PATH as this process has it (and no
// other variable), `request` on its standard input, killed after `limit`.
// Its standard output, or an error naming how it failed.
Result<std::string> runResolverAs(const std::string& program, uint32_t uid, uint32_t gid,
                                  const std::string& home, const std::string& request,
                                  std::chrono::milliseconds limit);

}  // namespace wispen::cmd
