// Internals of the DeepSeek Harness installer that its tests reach.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::yamlnode {
struct Node;
}  // namespace wispen::yamlnode
namespace wispen::json {
class Writer;
}  // namespace wispen::json
namespace wispen::endpoint::hooks {
struct DshBridgeReport;
}  // namespace wispen::endpoint::hooks

namespace wispen::endpoint::hooks::detail {

// DeepSeek Harness patch layers: cordis.patch.yml in the home, then one
// level below profiles/, in byte order of their paths.
std::vector<std::filesystem::path> dshPatchLayers(const std::filesystem::path& home);
// The absolute paths a patch layer mounts at `hooks_file` through a
// "config"/"configPath" that is that file; an unreadable layer gives none.
std::vector<std::string> dshPathMountNames(const std::filesystem::path& layer,
                                           const std::filesystem::path& hooks_file);
// Some layer of the hooks file's folder mounts it.
bool dshHasPathMount(const std::filesystem::path& hooks_file);
// The dsh package folder a launcher leads to (a link to lib/bin.js, a
// Windows shim, a script naming the package or another launcher; five
// launchers at most), or "".
std::string dshPackageFromLauncher(const std::filesystem::path& launcher, int depth);
// The bridge report as one JSON object.
void WriteDshBridgeReport(json::Writer& w, const DshBridgeReport& report);

}  // namespace wispen::endpoint::hooks::detail
