// What the files of cmd/endpoint/hooks/ share.
#pragma once

#include <string>
#include <string_view>

#include "internal/endpoint/hooks/targets/targets.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The end of the error of a hook target this build has no installer or
// uninstaller for ("<display name> endpoint hooks are not supported yet").
using endpoint::hooks::kHookNotSupportedSuffix;

// The canonical hook target a name given to install or uninstall means:
// trimmed, "" for a blank one, "unsupported hook harness %q" for a name
// that is no runtime's hook target.
Result<std::string> namedHookTarget(const std::string& target);

}  // namespace wispen::cmd
