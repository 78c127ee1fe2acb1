// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/codex/discover/discover.h"
#include "runtimes/codex/store/store.h"

namespace wispen::runtimes::codex::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;
using endpoint::harness::LocalEndpointText;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (auto x = codexsession::HomeDir(h)) {
    AddCandidate(r, "codex_cli", JoinPath({*x, "config.toml"}), "user", "toml", "native_config");
    AddCandidate(r, "codex_cli", JoinPath({*x, "hooks.json"}), "user", "json", "hook_config");
  }
  AddCandidate(r, "codex_cli", JoinPath({w, ".codex/config.toml"}), "project", "toml",
               "native_config");
  AddCandidate(r, "codex_cli", JoinPath({w, ".codex/hooks.json"}), "project", "json",
               "hook_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"OTEL_EXPORTER_OTLP_ENDPOINT"}) && LocalEndpointText(bytes);
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::codex::discover
