// `wispen cloud devin pull`: an organisation's Devin Cloud sessions into the
// runtime log, once or on an interval, with optional Cloud Storage snapshots.
#pragma once

#include <memory>

#include "lib/cli/cli.h"

namespace wispen::cmd {

// The group, named by the descriptor's cloud_command.
std::unique_ptr<cli::Command> NewDevinCloudCommand();

}  // namespace wispen::cmd
