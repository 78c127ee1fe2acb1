// The discovery of Crush: its configuration and data folders and the state of
// Wispen's hooks.
#pragma once

#include <string>

#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::crush::discover {

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// Crush's data folder: CRUSH_GLOBAL_DATA (trimmed) as it is, else
// XDG_DATA_HOME (trimmed)/crush, else <home>/.local/share/crush; empty
// without any of them.
std::string crushDataDirForHome(const std::string& home);

}  // namespace wispen::runtimes::crush::discover
