// The extension rule with its texts derived from the display name.
#include "internal/endpoint/harness/detect/extension_rule.h"

#include <functional>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

Harness DiscoverNamedExtension(runtimes::catalog::Runtime runtime, std::string_view executable,
                               ExtensionLocation location,
                               const std::function<bool(const std::string&)>& present) {
  const runtimes::catalog::Descriptor& d = runtimes::catalog::Describe(runtime);
  const std::string_view name = d.display_name;
  // The rule copies every text it reports, so these may end with the call.
  const std::string label = fmt::format("{} extension directory", name);
  const std::string not_found = fmt::format("Wispen {} extension was not found", name);
  const std::string without_marker =
      fmt::format("{} extension file exists but Wispen endpoint extension was not found", name);
  const std::string configured = fmt::format("Wispen {} extension is configured", name);
  const ExtensionRuntime r{runtime,
                           executable,
                           label,
                           location,
                           {d.install_marker, not_found, without_marker, configured}};
  return DiscoverExtension(r, present);
}

}  // namespace wispen::endpoint::harness
