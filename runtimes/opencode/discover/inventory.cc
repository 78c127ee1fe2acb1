// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/opencode/discover/discover.h"

namespace wispen::runtimes::opencode::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (auto o = runtimes::opencode::discover::OpenCodeConfigDir(h)) {
    AddCandidate(r, "opencode", JoinPath({*o, "plugins/wispen.ts"}), "user", "metadata_only",
                 "plugin");
  }
  AddCandidate(r, "opencode", JoinPath({w, ".opencode/plugins/wispen.ts"}), "project",
               "metadata_only", "plugin");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kOpenCode).install_marker});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::opencode::discover
