// The discovery of goose: the command line (told apart from the database-
// migration tool of that name) or its desktop application, and Wispen's hooks
// at the user and project level.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"

namespace wispen::runtimes::goose::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// goose: the version text, trimmed and lower-cased, begins with
// "goose version:" (the database-migration tool of that name).
bool isPresslyGooseVersion(std::string_view version);

// Where goose's desktop application leaves a trace, in the order tried: its
// settings folder, Goose under XDG_CONFIG_HOME (else under the home's
// .config, only when the home is known), then the system-wide list. A
// candidate ending in ".app" counts only with Contents/Info.plist inside.
std::vector<std::string> gooseDesktopCandidates();
// The system-wide places: /opt/Goose, /usr/lib/goose and the desktop entry
// /usr/share/applications/goose.desktop. Replaceable as a whole.
std::vector<std::string> defaultGooseSystemDesktopPaths();
extern std::function<std::vector<std::string>()> gooseSystemDesktopPaths;

// The doctor's repair for the discovered record `h` where the hook install
// alone does not help: Wispen's plug-in disabled in goose's config, or
// shadowed by a project's plug-in folder of that name; empty otherwise.
std::string RepairAction(const endpoint::harness::Harness& h);

}  // namespace wispen::runtimes::goose::discover
