// The harness registry: which of the catalogue's agent runtimes are on this
// machine, which file decides whether their activity reaches the runtime log,
// and whether that collection is configured. The walk over the catalogue
// lives here; each runtime's own detection is in runtimes/<folder>/discover/,
// built from the shared pieces of internal/endpoint/harness/detect/. Also the
// install target table and its resolution, and the OpenTelemetry
// configurators that point Claude Code, Codex CLI, Gemini CLI and VS Code at
// the local collector. Never depends on the command tree.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

// One row of the registry, from the runtime's descriptor.
struct RegistryRow {
  std::string_view name;
  std::string_view display_name;
  std::string_view capability;
};
// A row for every runtime of the catalogue that has a folder, in the order
// of their discovery rows' discovery_order: the order DiscoverAll returns
// them in.
const std::vector<RegistryRow>& Registry();

// The runtime's detection; nullopt for a runtime without a folder, which has
// nothing on this machine to find.
std::optional<Harness> Discover(runtimes::catalog::Runtime r);

// Runs the discoveries of the registry's rows one after another; never
// fails.
std::vector<Harness> DiscoverAll();

}  // namespace wispen::endpoint::harness
