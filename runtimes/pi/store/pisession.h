// Pi's own folders: where Pi keeps its agent directory (extensions, sessions,
// settings). The Pi session collector grows here; for now the hook installers
// and harness discovery ask it for the agent directory. Depends on lib/homepath
// and lib/sys only.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::pisession {

// Pi's agent directory for `home`: PI_CODING_AGENT_DIR, trimmed, with a leading
// tilde expanded against `home` (a relative value stays relative; an expansion
// failure gives "resolve PI_CODING_AGENT_DIR: <cause>"); when it is unset or
// blank, home/.pi/agent; a blank home then gives "home directory is empty".
Result<std::string> AgentDir(std::string_view home);

}  // namespace wispen::pisession
