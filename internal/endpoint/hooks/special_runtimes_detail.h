// Internals of the Hermes Agent, DeepSeek Harness, goose and Muse Code
// installers that their tests reach; internal to internal/endpoint/hooks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::yamlnode {
struct Node;
}  // namespace wispen::yamlnode

namespace wispen::endpoint::hooks::detail {

// A YAML text as plain data (aliases and merge keys resolved); a text of
// only blanks and comments, or whose top level is not a mapping, gives an
// empty object.
Result<json::Value> hermesPlainValues(std::string_view text);
// One node of the tree as plain data, read as the plain reader reads it.
json::Value hermesNodeValue(const yamlnode::Node& node);

// A path cleaned lexically: "." for "", no doubled or trailing separator.
std::string cleanPath(std::string_view path);
// Both non-empty and equal once cleaned, letter case included; links are not
// resolved.
bool sameFilePath(std::string_view a, std::string_view b);
// "<path> already defines a <event> hook Wispen did not write (<command>);
// Wispen owns that filename, so it will not overwrite it. <way out> and run
// the install again".
Error foreignOwnedFileError(const std::filesystem::path& path, std::string_view event,
                            std::string_view command, std::string_view way_out);

}  // namespace wispen::endpoint::hooks::detail
