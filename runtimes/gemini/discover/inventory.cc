// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/gemini/discover/discover.h"

namespace wispen::runtimes::gemini::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;
using endpoint::harness::LocalEndpointText;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  AddCandidate(r, "gemini_cli", JoinPath({GeminiSettingsPath(h)}), "user", "json", "native_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"otlpEndpoint"}) && LocalEndpointText(bytes);
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::gemini::discover
