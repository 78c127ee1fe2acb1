// The baseline rule pack built into the executable: its twelve files by
// name, as bytes assembled into the program's read-only data, each with its
// YAML tree read when the program was built. Nothing is read or copied until
// asked.
#pragma once

#include <string_view>
#include <vector>

namespace wispen::morvellanobserve::rulestore::baseline {

struct File {
  std::string_view name;  // the file's name within the pack ("baseline/" left out)
  std::string_view data;
  // The file's YAML tree in the encoding of threatrules' parsed_tree.h,
  // made from `data` at build time by the program's own YAML reader.
  std::string_view tree;
};

// The pack's files, sorted by name.
std::vector<File> Files();

}  // namespace wispen::morvellanobserve::rulestore::baseline
