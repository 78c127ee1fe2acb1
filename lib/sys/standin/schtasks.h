// A stand-in for the Windows Task Scheduler's schtasks tool: records every
// argument list and answers /Create, /Run, /Query (with and without /XML) and
// /Delete from an in-memory task table, as schtasks would. /Create reads the
// named definition file (UTF-16LE with a byte-order mark) the way the real
// tool does. Depends on lib/errors, lib/sys.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/sys/standin/platform.h"

namespace wispen::sys::standin {

class FakeTaskScheduler {
 public:
  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> calls;
  // Registered tasks: name to definition XML (as UTF-8).
  std::map<std::string, std::string> tasks;
  // When set, /Query answers "access is denied" as for a non-elevated shell.
  bool deny_query = false;
  // When set, /Create fails with this output.
  std::string fail_create;

  ToolOutput Run(const std::vector<std::string>& args);
};

// UTF-16LE bytes (an optional byte-order mark first) as UTF-8; unpaired
// surrogates become U+FFFD.
std::string DecodeUTF16LE(std::string_view bytes);

}  // namespace wispen::sys::standin
