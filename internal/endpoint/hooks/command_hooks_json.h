// The JSON shape of the hook files that list command hooks in groups:
// {"EVENT": [{"hooks": [{"type": "command", "command": "...", "timeout": N}]}]},
// as the installers of the runtimes that read such files write and read
// them. Included only by the files that encode or decode them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/mapping.h"

namespace wispen::endpoint::hooks {

// One command hook: its type ("command"), the command line and the timeout
// in seconds (left out when 0).
struct CommandHookEntry {
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
};
constexpr auto JsonFields(json::Tag<CommandHookEntry>) {
  return std::tuple{json::Field{"type", &CommandHookEntry::Type},
                    json::Field{"command", &CommandHookEntry::Command},
                    json::Field{"timeout", &CommandHookEntry::Timeout, json::kOmitEmpty}};
}

// A group of command hooks under one event.
struct CommandHookGroup {
  std::vector<CommandHookEntry> Hooks;
};
constexpr auto JsonFields(json::Tag<CommandHookGroup>) {
  return std::tuple{json::Field{"hooks", &CommandHookGroup::Hooks}};
}

}  // namespace wispen::endpoint::hooks
