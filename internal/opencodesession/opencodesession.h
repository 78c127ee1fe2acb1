// The OpenCode and Kilo Code session stores: where each runtime keeps its
// data. The collector of both grows here; for now harness discovery asks it
// where Kilo Code's data folder lies. Depends on lib/sys only.
#pragma once

#include <string>

namespace wispen::opencodesession {

// Kilo Code's data folder: XDG_DATA_HOME/kilo when that variable is not
// empty (its value taken unchanged), else <home>/.local/share/kilo; empty
// when the home folder is unknown or blank.
std::string DefaultKiloDataDir();

}  // namespace wispen::opencodesession
