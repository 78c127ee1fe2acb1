// A text rendering of a syntax tree, one node per line with its kind, its
// byte range and its own fields, children indented below. For tests and
// debugging only.
#pragma once

#include <string>

#include "lib/shell/ast.h"

namespace wispen::shell {

std::string Dump(const Node* node);

}  // namespace wispen::shell
