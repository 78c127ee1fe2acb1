// `wispen endpoint update`: checks the update manifest for a newer endpoint
// package, reports it, records the check in the system event log and, with
// --apply, installs it; `enable`, `disable`, `status` and the hidden
// `install-daemon` manage the configured mode and the scheduled updater job,
// which runs `endpoint update --scheduled`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/endpoint/service/service.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"

namespace wispen::cmd {

// The group `update` with its flags and subcommands.
std::unique_ptr<cli::Command> newEndpointUpdateCommand();

// Replaceable values the handlers call.
inline std::function<selfupdate::Install()> updateDetectInstall = selfupdate::DetectInstall;
inline std::function<endpoint::service::UpdaterManager()> updaterManager = [] {
  return endpoint::service::UpdaterManager{};
};
// A uniform whole number from 0 to n-1, and the wait of the scheduled run.
uint64_t defaultJitterDraw(uint64_t n);
inline std::function<uint64_t(uint64_t)> updateJitterDraw = defaultJitterDraw;
inline std::function<void(const context::Context&, std::chrono::seconds)> updateJitterSleep =
    [](const context::Context& ctx, std::chrono::seconds d) { (void)ctx.WaitFor(d); };
// Adjusts the Applier of one install run before it runs (tests replace it).
inline std::function<void(selfupdate::Applier&)> prepareApplier = [](selfupdate::Applier&) {};

}  // namespace wispen::cmd
