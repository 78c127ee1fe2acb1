// Installed MCP servers and skills as risk-index check items: for each entry
// the inventory found, what may be sent and under which name, and a reason
// for everything not sent; and the risk-index client built from the
// environment with its off switch. Only exactly readable public identifiers
// leave the machine unless the caller includes private names; paths, URLs,
// environment and other arguments never do.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/intelapi/intelapi.h"

namespace wispen::intel {

// Where an item was found.
struct InstalledSource {
  std::string Runtime;
  std::string Name;   // the configured server name or the skill name, trimmed
  std::string Scope;  // the inventory's source scope
};

// One item to check.
struct Installed {
  std::string Kind;  // "mcp" or "skill"
  std::string Q;
  std::string Basis;
  std::vector<InstalledSource> Sources;  // sorted by runtime, name, scope
};

// An entry not sent, with why.
struct Skipped {
  std::string Kind;
  std::string Runtime;
  std::string Name;
  std::string Reason;
};

// Tells whether one inventory skill is the system's own.
using OwnSkillTest = std::function<bool(const endpoint::inventory::Skill&)>;

// The items to send and the entries skipped. MCP items come first, then
// skills, each by query; the skipped list is sorted by kind, runtime and
// name. Skills that do not exist give neither. Never fails.
std::pair<std::vector<Installed>, std::vector<Skipped>> FromInventory(
    bool include_private, const OwnSkillTest& own_skill,
    const endpoint::inventory::Result& inventory);

// The own-skill test over the names of the skills the system installs: the
// name is one of them, the scope is "user" and the manifest's directory is
// a system-managed skill directory.
OwnSkillTest WispenSkill(std::set<std::string> names);

// The risk-index client from WISPEN_INTEL_URL (else the default origin);
// refused while Disabled.
Result<intelapi::Client> New(std::string user_agent);

// "PRODUCT/VERSION (+https://SITE)": the User-Agent of risk-index requests,
// naming the product site of this build.
std::string UserAgent(std::string_view product, std::string_view version);

// WISPEN_INTEL is "0", "no", "off" or "false" (trimmed, any case).
bool Disabled();

// Within the package, exposed for tests.
bool wispenServer(std::string_view name, const endpoint::inventory::MCPServer& server);
bool validName(std::string_view text);

}  // namespace wispen::intel
