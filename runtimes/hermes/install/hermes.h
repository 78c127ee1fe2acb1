// Hermes Agent's hooks: the `hooks` block of its commented config.yaml,
// rebuilt from the node tree and verified as data before it is written.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::yamlnode {
struct Node;
}  // namespace wispen::yamlnode

namespace wispen::endpoint::hooks {

// ---- Hermes Agent ----

// {installed, binary_path, config_path, message}.
using HermesStatus = HookFileStatus;
inline constexpr std::string_view kHermesPathKey = "config_path";
const runtimeHooks& HermesRuntime();
inline constexpr auto InstallHermes = HookFileOps<HermesRuntime>::Install;
inline constexpr auto UninstallHermes = HookFileOps<HermesRuntime>::Uninstall;
inline constexpr auto HermesHookStatus = HookFileOps<HermesRuntime>::Status;
// config.yaml in the active Hermes profile home; user level only.
Result<std::filesystem::path> hermesConfigPath(const Level& level);

namespace detail {

// A YAML text as plain data (aliases and merge keys resolved); a text of
// only blanks and comments, or whose top level is not a mapping, gives an
// empty object.
Result<json::Value> hermesPlainValues(std::string_view text);
// One node of the tree as plain data, read as the plain reader reads it.
json::Value hermesNodeValue(const yamlnode::Node& node);

}  // namespace detail

}  // namespace wispen::endpoint::hooks
