// What the inventory looks for of this runtime: its candidate configuration
// files.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/fx/discover/discover.h"

namespace wispen::runtimes::fx::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "vercel_fx", JoinPath({h, ".fx/settings.json"}), "user", "json", "native_config");
  AddCandidate(r, "vercel_fx", JoinPath({h, ".fx/mcp.json"}), "user", "json", "native_config");
  AddCandidate(r, "vercel_fx", JoinPath({w, ".mcp.json"}), "project", "json", "native_config");
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates}; }

}  // namespace wispen::runtimes::fx::discover
