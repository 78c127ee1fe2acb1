// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/factory/discover/discover.h"

namespace wispen::runtimes::factory::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::CandidateShellProfile;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;
using endpoint::harness::LocalEndpointText;
using endpoint::harness::ProfileExportValue;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "factory", CandidateShellProfile(h), "user", "metadata_only", "profile");
  AddCandidate(r, "factory", JoinPath({h, ".factory/settings.json"}), "user", "json",
               "hook_config");
  AddCandidate(r, "factory", JoinPath({w, ".factory/settings.json"}), "project", "json",
               "hook_config");
}

bool Managed(std::string_view bytes) {
  if (HookCommandManaged(bytes)) return true;
  std::string v = ProfileExportValue(bytes, "OTEL_TELEMETRY_ENDPOINT");
  return !v.empty() && LocalEndpointText(v);
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::factory::discover
