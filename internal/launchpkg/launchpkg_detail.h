// Helpers of the launch-package naming and registry discovery, shared by
// the two source files and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/launchpkg/launchpkg.h"

namespace wispen::launchpkg::detail {

std::string Lower(std::string_view s);

// The program's name as the launcher tables know it: trimmed, back slashes
// as slashes, last path element, lower-cased, one ".exe" and then one ".cmd"
// removed.
std::string launcherBase(std::string_view program);

// Splits a whole command line given as the command, and looks through
// cmd /c and cmd /k wrappers.
std::pair<std::string, std::vector<std::string>> launcher(std::string command,
                                                          std::vector<std::string> args);

// The command and the text arguments of a launch definition.
std::pair<std::string, std::vector<std::string>> ReadLaunch(const json::Value& launch);

// An npm or PyPI spec read as a package, or nothing.
std::optional<Package> npmPackage(std::string_view spec);
std::optional<Package> pypiPackage(std::string_view spec);
// The version constraint of a requirement's rest: extras and markers dropped.
std::string requirementVersion(std::string_view text);

// The launch definition brings registry settings of its own.
bool registryFromEnv(const json::Value& launch);

// Whether `value` is one of the public registries.
bool publicRegistry(std::string_view value);

// A path from a variable or an npm file with ${NAME} references and "~"
// expanded; nothing when it cannot be told where it points.
std::optional<std::string> expandPath(const Registries& r, std::string_view path);

// The npm files of the first Node installation found in `dirs`; nullopt on
// a failure that leaves it unknown.
std::optional<std::vector<std::string>> nodeNpmrcs(const std::vector<std::string>& dirs);

}  // namespace wispen::launchpkg::detail
