// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own. and its skill roots
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/cursor/discover/discover.h"

namespace wispen::runtimes::cursor::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;
using endpoint::harness::SkillRoot;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "cursor", JoinPath({h, ".cursor/mcp.json"}), "user", "json", "native_config");
  AddCandidate(r, "cursor", JoinPath({w, ".cursor/mcp.json"}), "project", "json", "native_config");
  AddCandidate(r, "cursor", JoinPath({h, ".cursor/hooks.json"}), "user", "json", "hook_config");
  AddCandidate(r, "cursor", JoinPath({w, ".cursor/hooks.json"}), "project", "json", "hook_config");
}

void SkillRoots(std::vector<SkillRoot>& roots, const std::string& h, const std::string& w) {
  roots.push_back({"cursor", JoinPath({h, ".cursor/skills"}), "user"});
  roots.push_back({"cursor", JoinPath({w, ".cursor/skills"}), "project"});
  roots.push_back({"cursor", JoinPath({h, ".cursor/skills-cursor"}), "user"});
  roots.push_back({"cursor", JoinPath({w, ".cursor/skills-cursor"}), "project"});
}

}  // namespace

InventoryParts Inventory() {
  return {.candidates = Candidates, .managed = HookCommandManaged, .skill_roots = SkillRoots};
}

}  // namespace wispen::runtimes::cursor::discover
