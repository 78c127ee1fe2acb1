// Senpi's sessions folder, whose files are Pi's session files that Pi's
// collector reads. Depends on lib/homepath, lib/sys and the catalogue only.
#pragma once

#include <string>

#include "lib/errors/errors.h"

namespace wispen::senpisession {

// "sessions" in Senpi's agent folder: the first of its own agent-folder
// variables (OMO_CODING_AGENT_DIR, SENPI_CODING_AGENT_DIR) that is set and
// not blank, a leading tilde expanded against $HOME, else $HOME/.omo/agent.
// Pi's own variable is not read: what it names is Pi's folder. Errors:
// "resolve home directory: $HOME is not defined", "resolve VAR: <cause>".
Result<std::string> SessionsDir();

}  // namespace wispen::senpisession
