// The inventory rows of the runtimes whose hook files are the ones their
// descriptor names (user_hook_file below the home, project_hook_file below
// the working folder, both JSON), derived from the descriptor so that no
// path is typed twice. Heavier than candidates.h (it reads the descriptor
// table at compile time): only those runtimes' inventory files include it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::harness {

// The kinds a hook file of such a runtime is listed as.
inline constexpr std::string_view kHookConfig = "hook_config";
inline constexpr std::string_view kNativeConfig = "native_config";

namespace detail {

constexpr const runtimes::catalog::Descriptor& HookFileDescriptor(runtimes::catalog::Runtime r) {
  return runtimes::catalog::kDescriptors[static_cast<size_t>(r)];
}
// The first line of a descriptor's list.
constexpr std::string_view FirstListLine(std::string_view list) {
  return list.substr(0, list.find('\n'));
}
// The last part of a slash-separated path.
constexpr std::string_view PathLastPart(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

}  // namespace detail

// R's files as its descriptor names them, listed as `Kind` under its id.
template <runtimes::catalog::Runtime R, const std::string_view& Kind>
inline constexpr UserAndProjectFiles kDescriptorHookFiles = {
    .runtime = detail::HookFileDescriptor(R).id,
    .user = detail::HookFileDescriptor(R).user_hook_file,
    .project = detail::HookFileDescriptor(R).project_hook_file,
    .format = "json",
    .kind = Kind};

// The same where the user file lies in a folder `UserDir` resolves from the
// home (the file named as user_hook_file's last part; no user row when the
// folder cannot be resolved).
template <runtimes::catalog::Runtime R, Result<std::string> (*UserDir)(const std::string&),
          const std::string_view& Kind>
inline constexpr ResolvedUserAndProjectFiles kResolvedDescriptorHookFiles = {
    .runtime = detail::HookFileDescriptor(R).id,
    .user_dir = UserDir,
    .user = detail::PathLastPart(detail::HookFileDescriptor(R).user_hook_file),
    .project = detail::HookFileDescriptor(R).project_hook_file,
    .format = "json",
    .kind = Kind};

// The word R's hook commands pass first as --platform.
template <runtimes::catalog::Runtime R>
inline constexpr std::string_view kFirstPlatform =
    detail::FirstListLine(detail::HookFileDescriptor(R).platforms);

// The inventory row of a runtime whose own hooks are told by the hook
// commands (HookCommandManaged).
template <runtimes::catalog::Runtime R>
InventoryParts DescriptorHookFilesInventory() {
  return {.candidates = UserAndProjectCandidates<kDescriptorHookFiles<R, kHookConfig>>,
          .managed = HookCommandManaged};
}

// The inventory row of a runtime with a resolved user folder whose own hooks
// are told by its --platform word (PlatformFlagManaged).
template <runtimes::catalog::Runtime R, Result<std::string> (*UserDir)(const std::string&),
          const std::string_view& Kind>
InventoryParts ResolvedHookFilesInventory() {
  return {.candidates =
              ResolvedUserAndProjectCandidates<kResolvedDescriptorHookFiles<R, UserDir, Kind>>,
          .managed = PlatformFlagManaged<kFirstPlatform<R>>};
}

// The inventory row of a runtime whose files `Candidates` lists and whose
// own hooks are told by its --platform word (PlatformFlagManaged).
template <runtimes::catalog::Runtime R, auto Candidates>
InventoryParts PlatformFlagInventory() {
  return {.candidates = Candidates, .managed = PlatformFlagManaged<kFirstPlatform<R>>};
}

}  // namespace wispen::endpoint::harness
