// `wispen endpoint morvellan reconcile`: the hidden command that install,
// repair and upgrades use to re-render a connected endpoint's cloud
// forwarder configuration in place.
#pragma once

#include "lib/cli/cli.h"

namespace wispen::cmd {

// Adds the hidden `reconcile` to the `morvellan` destination group.
void addMorvellanReconcile(cli::Command& morvellan);

}  // namespace wispen::cmd
