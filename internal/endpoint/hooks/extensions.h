// Managed extensions: runtimes that load TypeScript extensions from a folder
// of their own get one whole file, wispen.ts, rendered from a template the
// program carries and marked as the system's own. Once loaded it hands each
// selected runtime event to the hook handler over a fixed argument vector. A
// file without the marker is never overwritten or removed. Each runtime's
// folders and installer live in its own install folder; this is the shared
// mechanism. Part of internal/endpoint/hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

// The placeholders every extension and plug-in template carries.
inline constexpr std::string_view kManagedMarkerPlaceholder = "__WISPEN_MANAGED_MARKER__";
inline constexpr std::string_view kArgvPlaceholder = "[\"__WISPEN_ARGV__\"]";

// The carried template of a plug-in or extension (by the template name its
// runtime's installer gives), with its shared pieces already put in place, so
// only the two placeholders above remain. Empty for an unknown name and for
// a piece that templates include ("// __WISPEN_INCLUDE_<NAME>__" lines).
std::string ExtensionTemplate(std::string_view name);

// The argument vector a rendered file starts the handler with: handler,
// "--platform", platform, then "--log" and "--config" with their paths when
// those are not empty, last "<platform>-event".
std::vector<std::string> extensionArgv(std::string_view platform, std::string_view handler,
                                       std::string_view log_path, std::string_view config_path);

// One runtime whose extension file is wholly the system's own.
struct managedExtension {
  std::string platform;
  std::string displayName;
  std::string marker;
  // The template to render; unset means ExtensionTemplate(platform), built
  // only when a file is rendered (a status never needs it).
  std::optional<std::string> templateText;
  std::function<Result<std::filesystem::path>(const Level&)> configPath;

  // The file text: the marker and the argument vector (a compact JSON array,
  // with < > & escaped) put in the template. Fails with "<platform> extension
  // template is missing the [\"__WISPEN_ARGV__\"] placeholder" or "<platform>
  // extension template contains unresolved Wispen placeholders".
  Result<std::string> render(const std::filesystem::path& handler, const std::string& log_path,
                             const std::filesystem::path& config_path) const;
  // Writes the rendered file (0644). An existing file without the marker is
  // refused with "refusing to overwrite unmanaged <Name> extension at <path>"
  // and stays as it is; nothing is written when rendering fails.
  Status install(const std::filesystem::path& path, const std::filesystem::path& handler,
                 const std::string& log_path, const std::filesystem::path& config_path) const;
  // Deletes the file when it carries the marker; a missing or foreign file
  // gives false. The folder stays.
  Result<bool> remove(const std::filesystem::path& path) const;
  // The file can be read and carries the marker.
  bool installedAt(const std::filesystem::path& path) const;
  // An installed status whose handler is missing, or whose file does not
  // name that handler (or still holds a placeholder), becomes not installed
  // with a message saying which.
  HookFileStatus reachableStatus(HookFileStatus status) const;
  // The record of the installer frame bound to this extension.
  runtimeHooks runtime() const;
};

// True when `text` holds `handler` as it appears inside a JSON string.
bool extensionReferencesBinary(std::string_view text, std::string_view handler);

// The file name of every managed extension.
inline constexpr std::string_view kExtensionFileName = "wispen.ts";

// The member of a runtime: its platform word, display name and marker as its
// descriptor gives them, the template named by its platform word, and the
// file per level `path` gives.
managedExtension managedExtensionOf(runtimes::catalog::Runtime runtime,
                                    std::function<Result<std::filesystem::path>(const Level&)> path);

// The installer frame over one member: install, uninstall and status, each
// status checked by reachableStatus. Install and uninstall fail with the
// frame's error; status never fails.
Result<HookFileStatus> InstallExtension(const managedExtension& ext, const Level& level,
                                        const std::string& log_path, bool user_mode);
Result<HookFileStatus> UninstallExtension(const managedExtension& ext, const Level& level,
                                          const std::string& log_path, bool user_mode);
HookFileStatus ExtensionHookStatus(const managedExtension& ext, const Level& level,
                                   const std::string& log_path, bool user_mode);

// Helpers of the runtimes' folder functions.
// A path below the working directory given relatively, as the runtimes read
// project folders.
std::filesystem::path ExtensionProjectPath(std::initializer_list<std::string_view> parts);
// `dir`/wispen.ts, or the error of `dir`.
Result<std::filesystem::path> ExtensionFileIn(Result<std::filesystem::path> dir);
// `for_home` over the user's home. The home is looked up first; when that
// fails the project level goes on with an empty home and every other level
// fails with the lookup's error.
Result<std::filesystem::path> ExtensionPathWithHome(
    const Level& level,
    Result<std::filesystem::path> (*for_home)(const std::string&, const Level&));
// The folder the first variable of `runtime`'s config_dir_env that is set
// names ("~" expanded against `home`), or nullopt when none is set or the
// first one set is empty.
Result<std::optional<std::filesystem::path>> ExtensionConfigDirFromEnv(
    runtimes::catalog::Runtime runtime, const std::string& home);

}  // namespace wispen::endpoint::hooks
