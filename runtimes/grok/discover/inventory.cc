// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/grok/discover/discover.h"

namespace wispen::runtimes::grok::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "grok", JoinPath({h, ".grok/hooks/wispen-endpoint.json"}), "user", "json",
               "hook_config");
  AddCandidate(r, "grok", JoinPath({w, ".grok/hooks/wispen-endpoint.json"}), "project", "json",
               "hook_config");
}

}  // namespace

InventoryParts Inventory() {
  return {.candidates = Candidates,
          .managed = endpoint::harness::InstallMarkerManaged<catalog::Runtime::kGrokBuild>};
}

}  // namespace wispen::runtimes::grok::discover
