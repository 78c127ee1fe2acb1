// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/copilot/discover/discover.h"

namespace wispen::runtimes::copilot::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::CandidateShellProfile;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::LocalEndpointText;
using endpoint::harness::ProfileExportValue;
using endpoint::harness::TruthyText;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  AddCandidate(r, "copilot_cli", CandidateShellProfile(h), "user", "metadata_only", "profile");
}

bool Managed(std::string_view bytes) {
  if (!TruthyText(ProfileExportValue(bytes, "COPILOT_OTEL_ENABLED"))) return false;
  std::string endpoint = ProfileExportValue(bytes, "COPILOT_OTEL_ENDPOINT");
  if (endpoint.empty()) endpoint = ProfileExportValue(bytes, "OTEL_EXPORTER_OTLP_ENDPOINT");
  return !endpoint.empty() && LocalEndpointText(endpoint);
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::copilot::discover
