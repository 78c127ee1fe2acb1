// The bounded YAML reader of rule pack files, which lives in lib/yaml so that
// the concept catalogs below this package read files the same way; texts
// whose tree was read at build time take that tree (parsed_tree.h).
#pragma once

#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/threatrules/parsed_tree.h"

namespace wispen::morvellanobserve::threatrules {

using yaml::kYamlMaxBytes;
using yaml::kYamlMaxDepth;
using yaml::kYamlMaxNodes;
using yaml::YamlNode;
using yaml::YamlToJson;

}  // namespace wispen::morvellanobserve::threatrules
