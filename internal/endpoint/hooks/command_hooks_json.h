// The JSON shape of the hook files that list command hooks in groups:
// {"EVENT": [{"hooks": [{"type": "command", "command": "...", "timeout": N}]}]},
// as the installers of the runtimes that read such files write and read
// them. Included only by the files that encode or decode them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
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
  return json::List{json::Field{"type", &CommandHookEntry::Type},
                    json::Field{"command", &CommandHookEntry::Command},
                    json::Field{"timeout", &CommandHookEntry::Timeout, json::kOmitEmpty}};
}

// A group of command hooks under one event.
struct CommandHookGroup {
  std::vector<CommandHookEntry> Hooks;
};
constexpr auto JsonFields(json::Tag<CommandHookGroup>) {
  return json::List{json::Field{"hooks", &CommandHookGroup::Hooks}};
}

// One event's hook in such a file: the event, the word of the hook command
// it runs and its timeout in seconds.
struct CommandHookRow {
  const char* event;
  const char* word;
  int64_t timeout;
};

// The hooks of `rows`, each event a group of one command hook running
// `prefix` followed by the row's word.
inline std::map<std::string, std::vector<CommandHookGroup>> CommandHookGroups(
    std::span<const CommandHookRow> rows, const std::string& prefix) {
  std::map<std::string, std::vector<CommandHookGroup>> out;
  for (const CommandHookRow& r : rows) {
    out[r.event].push_back(
        CommandHookGroup{{CommandHookEntry{"command", prefix + " " + r.word, r.timeout}}});
  }
  return out;
}

}  // namespace wispen::endpoint::hooks
