// Managed extensions: runtimes that load TypeScript extensions from a folder
// of their own (Amp, Senpi, Oh My Pi, Pi, Prime Agent) get one whole file,
// wispen.ts, rendered from a template the program carries and marked as the
// system's own. Once loaded it hands each selected runtime event to the hook
// handler over a fixed argument vector. A file without the marker is never
// overwritten or removed. Part of internal/endpoint/hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

// The placeholders every extension and plug-in template carries.
inline constexpr std::string_view kManagedMarkerPlaceholder = "__WISPEN_MANAGED_MARKER__";
inline constexpr std::string_view kArgvPlaceholder = "[\"__WISPEN_ARGV__\"]";

// The carried template of a plug-in or extension (by the template name its
// runtime's installer gives), with its shared pieces already put in place, so
// only the two placeholders above remain. Empty for an unknown name.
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
  std::string templateText;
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

// The five members, built once.
const managedExtension& AmpExtension();
const managedExtension& OmoExtension();
const managedExtension& OmpExtension();
const managedExtension& PiExtension();
const managedExtension& PrimeExtension();

// Status records: the file under "plugin_path" (Amp) or "extension_path".
using AmpStatus = HookFileStatus;
using OmoStatus = HookFileStatus;
using OmpStatus = HookFileStatus;
using PiStatus = HookFileStatus;
using PrimeStatus = HookFileStatus;
inline constexpr std::string_view kAmpPathKey = "plugin_path";
inline constexpr std::string_view kOmoPathKey = "extension_path";
inline constexpr std::string_view kOmpPathKey = "extension_path";
inline constexpr std::string_view kPiPathKey = "extension_path";
inline constexpr std::string_view kPrimePathKey = "extension_path";

Result<AmpStatus> InstallAmp(const Level& level, const std::string& log_path, bool user_mode);
Result<AmpStatus> UninstallAmp(const Level& level, const std::string& log_path, bool user_mode);
AmpStatus AmpHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<OmoStatus> InstallOmo(const Level& level, const std::string& log_path, bool user_mode);
Result<OmoStatus> UninstallOmo(const Level& level, const std::string& log_path, bool user_mode);
OmoStatus OmoHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<OmpStatus> InstallOmp(const Level& level, const std::string& log_path, bool user_mode);
Result<OmpStatus> UninstallOmp(const Level& level, const std::string& log_path, bool user_mode);
OmpStatus OmpHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<PiStatus> InstallPi(const Level& level, const std::string& log_path, bool user_mode);
Result<PiStatus> UninstallPi(const Level& level, const std::string& log_path, bool user_mode);
PiStatus PiHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<PrimeStatus> InstallPrime(const Level& level, const std::string& log_path, bool user_mode);
Result<PrimeStatus> UninstallPrime(const Level& level, const std::string& log_path,
                                   bool user_mode);
PrimeStatus PrimeHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The extension file for a level. The home is looked up first; when that
// fails the project level goes on without it and every other level fails.
Result<std::filesystem::path> AmpPluginPath(const Level& level);
Result<std::filesystem::path> OmoExtensionPath(const Level& level);
Result<std::filesystem::path> OmpExtensionPath(const Level& level);
Result<std::filesystem::path> PiExtensionPath(const Level& level);
Result<std::filesystem::path> PrimeExtensionPath(const Level& level);
// The same for a given home.
Result<std::filesystem::path> AmpPluginPathForHome(const std::string& home, const Level& level);
Result<std::filesystem::path> OmoExtensionPathForHome(const std::string& home,
                                                      const Level& level);
Result<std::filesystem::path> OmpExtensionPathForHome(const std::string& home,
                                                      const Level& level);
Result<std::filesystem::path> PrimeExtensionPathForHome(const std::string& home,
                                                        const Level& level);
// Pi's user-level file for a home.
Result<std::filesystem::path> PiExtensionPathForHome(const std::string& home);

// Oh My Pi's agent folder for a home: PI_CONFIG_DIR (else ".omp") under the
// home, then profiles/<profile>/agent for the profile OMP_PROFILE (when set)
// or PI_PROFILE names, else agent; PI_CODING_AGENT_DIR is honoured unless it
// only reflects a PI_PROFILE that OMP_PROFILE overrode. An invalid profile
// fails with "Oh My Pi profile \"<raw>\" is not a valid profile name".
Result<std::filesystem::path> OmpAgentDirForHome(const std::string& home);

namespace detail {
// The profile a raw value names ("" for none or "default"), or the refusal.
Result<std::string> ompProfileName(std::string_view raw);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
