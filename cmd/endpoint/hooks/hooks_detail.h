// What the files of cmd/endpoint/hooks/ share.
#pragma once

#include <string_view>

namespace wispen::cmd {

// The end of the error of a hook target this build has no installer or
// uninstaller for ("<display name> endpoint hooks are not supported yet").
inline constexpr std::string_view kHookNotSupportedSuffix = " endpoint hooks are not supported yet";

// Whether `name` is a canonical hook target the install and uninstall
// commands know (each has a result line in cmd/endpoint/hooks/results.cc).
bool knownHookTarget(std::string_view name);

}  // namespace wispen::cmd
