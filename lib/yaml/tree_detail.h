// Private helpers of the YAML reader, visible to its tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace wispen::yaml::detail {

// Where a look at the flow collections of a text stopped.
struct FlowDepthScan {
  bool too_deep = false;  // a flow collection opened more than `limit` deep
  int line = 0;           // 1-based line of that opener
  size_t stop = 0;        // offset of that opener, or the text's size
};

// Follows the nesting of flow collections ("[", "{") through `data`, passing
// over quoted scalars, comments, block scalars and plain scalars of the block
// context, and stops at the first opener that nests more than `limit` deep.
// It errs only towards counting too few levels, so a document it passes is
// left to the full reader, which still enforces every limit.
FlowDepthScan ScanFlowDepth(std::string_view data, int limit);

}  // namespace wispen::yaml::detail
