// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/omp/discover/discover.h"

namespace wispen::runtimes::omp::discover {

using endpoint::harness::AbsolutePath;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

// An Oh My Pi profile name; nullopt for none ("" or "default"), an error
// text for a name that is refused.
std::optional<std::string> ompProfile(const std::string& raw, bool* invalid) {
  std::string name(sys::TrimSpace(raw));
  *invalid = false;
  if (name.empty() || name == "default") return std::nullopt;
  bool ok = name != "." && name != ".." && !name.ends_with(".") && name.size() <= 64;
  if (ok) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    ok = alnum(name[0]);
    for (char c : name) ok = ok && (alnum(c) || c == '.' || c == '_' || c == '-');
  }
  if (ok) {
    std::string upper = name.substr(0, name.find('.'));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9')) {
      ok = false;
    }
  }
  if (!ok) {
    *invalid = true;
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> ompAgentDir(const std::string& h) {
  std::string folder = sys::GetenvOr("PI_CONFIG_DIR");
  if (folder.empty()) folder = ".omp";
  bool invalid = false;
  std::optional<std::string> profile;
  if (auto omp = sys::Getenv("OMP_PROFILE")) {
    profile = ompProfile(*omp, &invalid);
  } else {
    profile = ompProfile(sys::GetenvOr("PI_PROFILE"), &invalid);
  }
  if (invalid) return std::nullopt;
  if (!profile) {
    if (std::string agent = sys::GetenvOr("PI_CODING_AGENT_DIR"); !agent.empty()) {
      bool pi_invalid = false;
      auto pi = ompProfile(sys::GetenvOr("PI_PROFILE"), &pi_invalid);
      if (pi_invalid || !pi || h.empty()) return AbsolutePath(agent);
      if (JoinPath({agent}) != JoinPath({h, folder, "profiles", *pi, "agent"})) {
        return AbsolutePath(agent);
      }
    }
  }
  if (h.empty()) return std::nullopt;
  if (profile) return JoinPath({h, folder, "profiles", *profile, "agent"});
  return JoinPath({h, folder, "agent"});
}

std::optional<std::string> userDir(const std::string& h) {
  if (h.empty()) return std::nullopt;
  return ompAgentDir(h);
}

constexpr endpoint::harness::PluginFiles kFiles = {
    catalog::Runtime::kOhMyPi, userDir, "extensions/wispen.ts", ".omp/extensions/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::omp::discover
