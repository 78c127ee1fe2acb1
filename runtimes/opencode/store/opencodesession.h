// The OpenCode and Kilo Code session collector: the stores of both runtimes
// (store.h), their record rules (records.h), the event mapping (mapping.h)
// and the collection pass (collect.h). This header holds what harness
// discovery asks of it: where Kilo Code's data folder lies. Depends on
// lib/sys only.
#pragma once

#include <string>

namespace wispen::opencodesession {

// Kilo Code's data folder: XDG_DATA_HOME/kilo when that variable is not
// empty (its value taken unchanged), else <home>/.local/share/kilo; empty
// when the home folder is unknown or blank.
std::string DefaultKiloDataDir();

}  // namespace wispen::opencodesession
