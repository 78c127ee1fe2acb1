// The discovery of a runtime that loads Wispen's TypeScript extension from its
// agent folder, with every text taken from the runtime's display name: the
// label "<name> extension directory" and the marker rule's "Wispen <name>
// extension was not found", "<name> extension file exists but Wispen endpoint
// extension was not found" and "Wispen <name> extension is configured".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/hooks/hooks.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::harness {

// Where the runtime's managed extension lives at one level.
using ExtensionLocation = Result<std::filesystem::path> (*)(const hooks::Level&);

// The rule over `runtime`'s descriptor, probing `executable`; `present` says
// whether the runtime is there when no executable was found.
Harness DiscoverNamedExtension(runtimes::catalog::Runtime runtime, std::string_view executable,
                               ExtensionLocation location,
                               const std::function<bool(const std::string&)>& present);

// The same for a runtime whose descriptor names exactly one executable (the
// rule probes one).
template <runtimes::catalog::Runtime R>
Harness DiscoverAgentExtension(
    ExtensionLocation location,
    const std::function<bool(const std::string&)>& present = AgentFolderExists) {
  constexpr std::string_view kExecutable =
      runtimes::catalog::kDescriptors[static_cast<size_t>(R)].executables;
  static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
                "the rule probes one executable");
  return DiscoverNamedExtension(R, kExecutable, location, present);
}

}  // namespace wispen::endpoint::harness
