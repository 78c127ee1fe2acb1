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

}  // namespace wispen::endpoint::hooks::detail
