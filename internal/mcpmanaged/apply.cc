// The runtimes that take managed servers, each through its own writer: the
// results in list order, each runtime's paths its own.
#include <algorithm>
#include <optional>

#include "internal/mcpmanaged/managed.h"
#include "internal/mcpmanaged/server/managed_row.h"

namespace wispen::mcpmanaged {

namespace {

using runtimes::catalog::Runtime;

// The writer of a runtime that takes managed servers (ManagedRuntimes()).
const ManagedRow& WriterOf(Runtime r) { return *ManagedRowOf(r); }

// A runtime's word in the results and in `--harness`: its hook target.
std::string RuntimeWord(Runtime r) { return std::string(runtimes::catalog::HookTarget(r)); }

bool Wants(const std::vector<std::string>& words, Runtime r) {
  return words.empty() || std::find(words.begin(), words.end(), RuntimeWord(r)) != words.end();
}

const RuntimePaths& PathsOf(const Paths& paths, Runtime r) {
  static const RuntimePaths kNone;
  auto it = paths.find(r);
  return it == paths.end() ? kNone : it->second;
}

}  // namespace

std::vector<Runtime> ManagedRuntimes() {
  std::vector<Runtime> out;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<Runtime>(i);
    if (ManagedRowOf(r) != nullptr) out.push_back(r);
  }
  return out;
}

std::string_view ManagedHelp(Runtime r) {
  const ManagedRow* row = ManagedRowOf(r);
  return row == nullptr ? std::string_view{} : row->help;
}

errors::Result<Paths> DefaultPaths(std::string_view os) {
  if (os != "linux" && os != "darwin") {
    return errors::Errorf("pushing managed MCP servers is supported on macOS and Linux, not {}",
                          os);
  }
  Paths p;
  for (Runtime r : ManagedRuntimes()) p[r] = WriterOf(r).paths(os);
  return p;
}

std::vector<Result> Apply(const Servers& servers, const Paths& paths,
                          const std::vector<std::string>& words, bool dry_run) {
  std::vector<Result> out;
  for (Runtime r : ManagedRuntimes()) {
    if (Wants(words, r)) out.push_back(WriterOf(r).apply(servers, PathsOf(paths, r), dry_run));
  }
  return out;
}

std::vector<RuntimeStatus> Status(const Paths& paths, const std::vector<std::string>& words) {
  std::vector<RuntimeStatus> out;
  for (Runtime r : ManagedRuntimes()) {
    if (Wants(words, r)) out.push_back(WriterOf(r).status(PathsOf(paths, r)));
  }
  return out;
}

}  // namespace wispen::mcpmanaged
