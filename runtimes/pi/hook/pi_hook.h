// The Pi family's hook mapping: Pi, its flavours Oh My Pi and Senpi, and
// Prime Agent send the same extension events to `wispen-hooks <word>-event`;
// one builder serves them all, with Oh My Pi's own rules (drive aliases).
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

// One runtime of the Pi family.
struct piFamily {
  std::string platform;     // its platform word: keys the raw map
  std::string displayName;  // starts every message
  bool ohMyPiRules = false;
  std::vector<normalizedEvent> endpointEvents(const json::Value& payload,
                                              std::string_view session_id) const;
};
// The family record of a runtime of the family.
piFamily piFamilyOf(runtimes::catalog::Runtime runtime);

// The event command of a runtime of the family: {"recorded": N} on standard
// output; never fails.
Status RunPiEvent(runtimes::catalog::Runtime runtime, std::string_view command);

// Whether this host is Windows or WSL for Oh My Pi's drive aliases;
// replaceable so tests can act as either.
enum class drivePlatform { kOther, kWindows, kWSL };
drivePlatform DefaultDrivePlatform();
inline std::function<drivePlatform()> DrivePlatform = DefaultDrivePlatform;
// The drive-alias translation of a path for a platform: on Windows
// "/mnt/<letter>/rest" becomes "<LETTER>:\rest"; under WSL "<letter>:\rest"
// becomes "/mnt/<letter>/rest" with "." and ".." resolved; else unchanged.
std::string ompDriveAliasPath(std::string_view path, drivePlatform platform);

}  // namespace wispen::hookhandler
