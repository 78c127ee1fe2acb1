// The steps of discovery shared by the runtimes whose hooks live in one
// settings file: which file the record points at, reading it, and a record
// filled in from a hook installer's own status.
#pragma once

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

// Points the record at the project's file (`project`, under the working
// folder) when there is one, else at the user's (`user`, under the home). A
// record not yet detected is when the folder of either file exists. Returns
// whether the project's file was chosen.
bool LocateProjectOrUser(Harness& h, std::string_view project, std::string_view user);

// The record's file read for a rule: "missing" with `not_found` when there is
// no such file (a folder counts as none), "missing" with the error when it
// cannot be read.
ReadOrStatus ReadConfigFile(const Harness& h, std::string_view not_found);

// The record of a runtime whose hook installer reports the status: its
// executable, the installer's settings path and message, enabled when
// installed and else missing. Not yet detected, it is when the folder
// `levels_up` above the settings file exists.
struct InstallerStatus {
  std::string settings_path;
  bool installed = false;
  std::string message;
};
Harness DiscoverInstallerStatus(runtimes::catalog::Runtime runtime, const InstallerStatus& status,
                                int levels_up);

}  // namespace wispen::endpoint::harness
