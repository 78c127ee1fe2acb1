// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/amp/discover/discover.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::amp::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::ExpandedDir;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::IsAbsPath;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::string a = JoinPath({h, ".config"});
    if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); !x.empty()) {
      if (auto e = ExpandedDir(x, h); e && IsAbsPath(*e)) a = *e;
    }
    AddCandidate(r, "amp", JoinPath({a, "amp/plugins/wispen.ts"}), "user", "metadata_only",
                 "plugin");
  }
  AddCandidate(r, "amp", JoinPath({w, ".amp/plugins/wispen.ts"}), "project", "metadata_only",
               "plugin");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kAmp).install_marker});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::amp::discover
