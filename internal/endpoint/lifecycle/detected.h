// What `endpoint discover` records of the runtimes it found: one
// "agent.detected" inventory event per detected runtime in the runtime log.
#pragma once

#include <string>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::lifecycle {

// Appends, in order, one "agent.detected" event (category "inventory",
// severity "info", outcome "observed", title "<display name> detected")
// naming each runtime's name, version, executable and configuration, made by
// `version`, to the configuration's runtime log. The first failed append
// stops and is returned; the events before it stay written.
Status AppendDetectedEvents(const runtimelog::config::Config& cfg,
                            const std::vector<harness::Harness>& detected,
                            const std::string& version);

}  // namespace wispen::endpoint::lifecycle
