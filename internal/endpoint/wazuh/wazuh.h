// The Wazuh destination pack: the agent's localfile snippet for this
// endpoint's runtime log, the manager's rule group, sample events, a script
// that sets the dashboard's default columns, and a README. Pure file
// production, no network; depends on siempack and the endpoint
// configuration's default paths only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::endpoint::wazuh {

// The localfile snippet (`print-config`'s text) for `log_path` (the system
// runtime log when empty), the path inserted verbatim. Wazuh's reader has no
// way to hold a `<` in a location, so such a path fails with
// "wazuh cannot read a log path containing '<': <path>".
Result<std::string> LocalfileSnippet(std::string_view log_path);

// Writes ossec-localfile.xml, wispen-rules.xml, sample-event.jsonl,
// apply-dashboard-default-columns.sh (run with sh) and README.md into `dir`,
// in that order, all 0644. The snippet's error comes first and writes
// nothing; an empty `dir` is the folder creation's error. Folder and write
// errors come back unchanged and leave what was written before them.
Status InstallPack(const std::filesystem::path& dir, std::string_view log_path);

}  // namespace wispen::endpoint::wazuh
