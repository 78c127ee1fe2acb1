// The hook handler with every runtime's own code: the frame
// (internal/hookhandler) and the runtimes' hook mappings
// (runtimes/<folder>/hook/), which build on the frame, meet here through the
// hook table (hook_row.h): the dispatch walks the rows and names no runtime.
// The program's entry calls Main.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::dispatch {

// What the frame asks the runtimes' own code (hookhandler.h).
RuntimeDispatch Runtimes();

// Runs `wispen-hooks` (the frame's Main) with Runtimes().
int Main(const std::vector<std::string>& args, std::string_view version);

// Runs the event command a runtime's plug-in, extension or hook file calls
// (its descriptor's event_command, as "amp-event"); nullopt for a word no
// runtime owns.
std::optional<Status> RunEventCommand(std::string_view command);

// The rules of a hook-file runtime's own; null for a runtime without.
const HookRules* RulesFor(runtimes::catalog::Runtime runtime);

}  // namespace wispen::hookhandler::dispatch
