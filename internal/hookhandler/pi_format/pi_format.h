// The Pi extension format: the events that several runtimes' extensions send
// to `wispen-hooks <word>-event`, mapped onto endpoint records. Their hook rows
// run it as their event command; what differs between them is descriptor
// data: the platform word (keys the raw map), the display name (starts every
// message) and whether the extension sends the extended format
// (`extended_extension_events`). Depends on the hook frame
// (internal/hookhandler) and the runtime catalogue.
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

// One runtime that sends the format.
struct piFormat {
  std::string platform;     // its platform word: keys the raw map
  std::string displayName;  // starts every message
  // The extended format: path markers ("@", ":" and line selectors),
  // "skill://" and resolved paths, Unicode blanks and drive aliases in file
  // paths; MCP tools called as "xd://" devices; context listings, Python
  // commands and tool approvals.
  bool extendedRules = false;
  std::vector<normalizedEvent> endpointEvents(const json::Value& payload,
                                              std::string_view session_id) const;
};
// The format record of a runtime, from its descriptor.
piFormat piFormatOf(runtimes::catalog::Runtime runtime);

// The event command of a runtime that sends the format: {"recorded": N} on
// standard output; never fails. The hook rows' event command.
Status RunPiFormatEvent(runtimes::catalog::Runtime runtime, std::string_view command);

// Whether this host is Windows or WSL for the extended format's drive
// aliases; replaceable so tests can act as either. Defined in pi_format.cc,
// not inline here, so that the hook rows including this header add no
// start-up initialiser to every hook.
enum class drivePlatform { kOther, kWindows, kWSL };
drivePlatform DefaultDrivePlatform();
// The platform the kernel's release text names: WSL when its first line
// mentions it (any case), else kOther. DefaultDrivePlatform reads the text.
drivePlatform DrivePlatformOfRelease(std::string_view release);
extern std::function<drivePlatform()> DrivePlatform;
// The drive-alias translation of a path for a platform: on Windows
// "/mnt/<letter>/rest" becomes "<LETTER>:\rest"; under WSL "<letter>:\rest"
// becomes "/mnt/<letter>/rest" with "." and ".." resolved; else unchanged.
std::string driveAliasPath(std::string_view path, drivePlatform platform);

}  // namespace wispen::hookhandler
