// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::runtimes::vscode::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::IsAbsPath;
using endpoint::harness::JoinPath;
using endpoint::harness::LocalEndpointText;

namespace {

std::string UserSettingsForHome(const std::string& home) {
  // Linux keeps VS Code's user data under the XDG configuration folder.
  if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); IsAbsPath(x)) {
    return JoinPath({x, "Code/User/settings.json"});
  }
  return JoinPath({home, ".config/Code/User/settings.json"});
}

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "vscode", UserSettingsForHome(h), "user", "json", "native_config");
  AddCandidate(r, "vscode", JoinPath({w, ".vscode/settings.json"}), "project", "json",
               "native_config");
  AddCandidate(r, "vscode", JoinPath({h, ".copilot/hooks/wispen.json"}), "user", "json",
               "hook_config");
  AddCandidate(r, "vscode", JoinPath({w, ".github/hooks/wispen.json"}), "project", "json",
               "hook_config");
}

bool Managed(std::string_view bytes) {
  return HookCommandManaged(bytes) ||
         (HoldsAny(bytes, {"github.copilot.chat.otel.otlpEndpoint"}) && LocalEndpointText(bytes));
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::vscode::discover
