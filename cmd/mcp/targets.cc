// The harnesses the mcp commands act on: names resolved to targets, the
// detected ones by default, and the checks of the connect flags.
#include "internal/endpoint/harness/targets.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint/install/confirm.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/intel/text.h"
#include "cmd/mcp/connect.h"
#include "cmd/root.h"
#include "cmd/skills/skills.h"
#include "internal/morvellan/morvellan.h"
#include "internal/onboarding/signup.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace mc = mcpconnect;

namespace {

// The four characters that open every token the product issues.
constexpr std::string_view kMCPTokenPrefix = "wsp_";

using detail::joined;

}  // namespace

const mc::Target* lookupMCPTarget(std::string_view name) {
  if (const mc::Target* t = mc::Lookup(name)) return t;
  if (auto found = endpoint::harness::normalizeEndpointTarget(name); found.found) {
    return mc::Lookup(found.name);
  }
  if (auto [canonical, ok] = endpoint::harness::normalizeHookTarget(name); ok) {
    return mc::Lookup(canonical);
  }
  return nullptr;
}

std::vector<std::string> mcpTargetNames() {
  std::vector<std::string> names;
  // The name a user types for each: its install target, else its platform
  // word, as the catalogue has them.
  for (const auto& t : mc::Targets()) {
    const runtimes::catalog::Descriptor& d = runtimes::catalog::Describe(t.runtime);
    std::string_view name = !d.hook_target.empty()   ? d.hook_target
                            : !d.otlp_target.empty() ? d.otlp_target
                                                     : runtimes::catalog::Platform(t.runtime);
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<mcpTargetSelection> resolveMCPTargets(const std::vector<std::string>& names) {
  mcpTargetSelection sel;
  if (!names.empty()) {
    std::vector<std::string> unknown;
    for (const auto& name : names) {
      if (sys::TrimSpace(name).empty()) continue;
      const mc::Target* t = lookupMCPTarget(name);
      if (t == nullptr) {
        unknown.push_back(name);
      } else if (std::find(sel.targets.begin(), sel.targets.end(), t) == sel.targets.end()) {
        sel.targets.push_back(t);
      }
    }
    if (!unknown.empty()) {
      return errors::Errorf("unknown harness {}; known: {}", joined(unknown, ", "),
                            joined(mcpTargetNames(), ", "));
    }
    return sel;
  }
  for (const auto& h : discoverHarnesses()) {
    if (!h.Detected) continue;
    const mc::Target* t = mc::Lookup(h.Name);
    if (t == nullptr) {
      sel.unsupported.push_back(h.DisplayName);
    } else if (std::find(sel.targets.begin(), sel.targets.end(), t) == sel.targets.end()) {
      sel.targets.push_back(t);
    }
  }
  return sel;
}

errors::Status validateTokenEnv(const std::string& name) {
  if (name.empty()) return {};
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool ok = !lower.starts_with(kMCPTokenPrefix);
  const auto alpha = [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_';
  };
  if (!alpha(name.front())) ok = false;
  for (char ch : name) {
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) ok = false;
  }
  if (!ok) {
    return Error(
        "--token-env takes the name of an environment variable (for example WISPEN_MCP_TOKEN), not "
        "a token");
  }
  return {};
}

std::string defaultMCPIngestURL() {
  auto e = morvellan::LoadEnrollment(true);
  if (!e) return "";
  return e->IngestURL;
}

}  // namespace wispen::cmd
