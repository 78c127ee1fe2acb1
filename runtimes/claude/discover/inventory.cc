// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own. and its skill roots
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/discover/discover.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::runtimes::claude::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;
using endpoint::harness::LocalEndpointText;
using endpoint::harness::SkillRoot;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (std::string state = claudesession::StateFile(h); !state.empty()) {
    AddCandidate(r, "claude_code", state, "user", "json", "native_config", true);
  }
  if (std::string c =
          morvellanobserve::RuntimeConfigDir(runtimes::catalog::Runtime::kClaudeCode, h);
      !c.empty()) {
    AddCandidate(r, "claude_code", JoinPath({c, "settings.json"}), "user", "json", "native_config");
  }
  AddCandidate(r, "claude_code", JoinPath({w, ".claude/settings.json"}), "project", "json",
               "native_config");
  AddCandidate(r, "claude_code", "/Library/Application Support/ClaudeCode/managed-settings.json",
               "managed", "json", "managed_config");
}

bool Managed(std::string_view bytes) {
  return HookCommandManaged(bytes) ||
         (HoldsAny(bytes, {"OTEL_EXPORTER_OTLP_ENDPOINT"}) && LocalEndpointText(bytes));
}

void SkillRoots(std::vector<SkillRoot>& roots, const std::string& h, const std::string& w) {
  if (std::string c =
          morvellanobserve::RuntimeConfigDir(runtimes::catalog::Runtime::kClaudeCode, h);
      !c.empty()) {
    roots.push_back({"claude_code", JoinPath({c, "skills"}), "user"});
  }
  roots.push_back({"claude_code", JoinPath({w, ".claude/skills"}), "project"});
}

}  // namespace

InventoryParts Inventory() {
  return {.candidates = Candidates, .managed = Managed, .skill_roots = SkillRoots};
}

}  // namespace wispen::runtimes::claude::discover
