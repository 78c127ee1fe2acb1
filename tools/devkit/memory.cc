// devkit subcommands over the memory store and project identity.
#include <istream>
#include <ostream>

#include "internal/learning/learning.h"
#include "lib/json/mapping.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// memory project [PATH]: the project of PATH (blank: the working directory)
// as one JSON line. memory status DB: the store's status as one JSON line.
Status RunMemory(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (!args.empty() && args[0] == "project" && args.size() <= 2) {
    auto project = learning::ResolveProject(args.size() == 2 ? args[1] : std::string());
    if (!project) return project.error();
    out << json::Marshal(*project) << "\n";
    return {};
  }
  if (args.size() == 2 && args[0] == "status") {
    auto status = learning::Open(args[1]).Status();
    if (!status) return status.error();
    out << json::Marshal(*status) << "\n";
    return {};
  }
  return errors::New("usage: memory project [PATH] | memory status DB");
}

}  // namespace wispen::devkit
