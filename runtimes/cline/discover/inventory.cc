// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cline/discover/discover.h"
#include "runtimes/cline/store/store.h"

namespace wispen::runtimes::cline::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (std::string l = clinesession::ClineDir(h); !l.empty()) {
    AddCandidate(r, "cline", JoinPath({l, "plugins/wispen.ts"}), "user", "metadata_only", "plugin");
  }
  AddCandidate(r, "cline", JoinPath({w, ".cline/plugins/wispen.ts"}), "project", "metadata_only",
               "plugin");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kCline).install_marker});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::cline::discover
