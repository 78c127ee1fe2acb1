// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/muse/discover/discover.h"

namespace wispen::runtimes::muse::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

std::string museConfigDir(const std::string& home) {
  if (auto x = sys::Getenv("XDG_CONFIG_HOME"); x && !x->empty()) return JoinPath({*x, "muse"});
  return JoinPath({home, ".config/muse"});
}

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  const std::string m = museConfigDir(h);
  AddCandidate(r, "muse_code", JoinPath({m, "wispen-endpoint-hooks.json"}), "user", "json",
               "hook_config");
  AddCandidate(r, "muse_code", JoinPath({m, "settings.json"}), "user", "json", "hook_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kMuseCode).install_marker,
                          "wispen-endpoint-hooks.json"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::muse::discover
