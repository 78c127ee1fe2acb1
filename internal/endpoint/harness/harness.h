// The harness registry: which of the 37 known agent runtimes are on this
// machine, which file decides whether their activity reaches the runtime log,
// and whether that collection is configured. Discovery only reads (it runs
// each executable it finds with --version and nothing else) and never fails:
// every problem becomes a telemetry status and a message. Also the install
// target table and its resolution, and the OpenTelemetry configurators that
// point Claude Code, Codex CLI, Gemini CLI and VS Code at the local collector.
// Depends on the session collectors' location helpers, the hook-command
// recognition, lib/json and lib/yaml; never on the command tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::harness {

// "enabled", "disabled", "missing" or "misconfigured".
using TelemetryStatus = std::string;
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kMisconfigured = "misconfigured";

// One discovered runtime.
struct Harness {
  std::string Name;
  std::string DisplayName;
  bool Detected = false;
  std::string Version;
  std::string ExecutablePath;
  std::string ConfigPath;
  std::string TelemetryStatus;  // one of the four values above
  std::string Capability;
  std::string Message;
};
// The record as one compact JSON object: name, display_name, detected,
// version, executable_path, config_path, telemetry_status, capability,
// message; the optional ones left out when empty.
std::string EncodeHarness(const Harness& h);
// A list of records as one JSON array.
std::string EncodeHarnesses(const std::vector<Harness>& list);

// One row of the registry.
struct RegistryRow {
  std::string_view name;
  std::string_view display_name;
  std::string_view capability;
};
// The 37 rows in the order DiscoverAll returns them.
const std::vector<RegistryRow>& Registry();

// Runs the 37 discoveries one after another; never fails.
std::vector<Harness> DiscoverAll();

// Discoveries of the hook-collected runtimes and of the OpenTelemetry ones.
Harness DiscoverClaude();
Harness DiscoverCodex();
Harness DiscoverGemini();
Harness DiscoverAntigravity();
Harness discoverCopilotCLI(std::string_view expected_endpoint);
Harness DiscoverOpenCode();
Harness DiscoverCline();
Harness DiscoverHermes();
Harness DiscoverFactory();
Harness discoverVSCode(std::string_view expected_endpoint);
Harness DiscoverCursor();
Harness DiscoverDevin();
Harness DiscoverDevinDesktop();
Harness DiscoverClaudeCowork();

// Discoveries of the runtimes reached through the hook handler or a managed
// plug-in or extension: is the runtime here, which of its files decides, are
// the system's hooks there and does something keep them from running. Only
// user-level files are read, except the project level of goose and
// OpenHands (the working folder).
Harness DiscoverKilo();
Harness DiscoverPi();
Harness DiscoverOmp();
Harness DiscoverOpenClaw();
Harness DiscoverPrime();
Harness DiscoverOmo();
Harness DiscoverAmp();
Harness DiscoverQwen();
Harness DiscoverKimi();
Harness DiscoverCortex();
Harness DiscoverAuggie();
Harness DiscoverVibe();
Harness DiscoverJunie();
Harness DiscoverCrush();
Harness DiscoverKiro();
Harness DiscoverGoose();
Harness DiscoverMuse();
Harness DiscoverOpenHands();

// Discoveries of the runtimes whose own session stores are collected: the
// status says how much of what the runtime stored has been collected, from
// the store's listing and the collector's cursor file (read without its
// lock), with the command that catches up.
Harness DiscoverGrok();
Harness DiscoverFx();
Harness DiscoverZed();
Harness DiscoverWarp();
Harness DiscoverDsh();

// Provenance tests of executables whose names other programs share.
// goose: the version text, trimmed and lower-cased, begins with
// "goose version:" (the database-migration tool of that name).
bool isPresslyGooseVersion(std::string_view version);
// Amp: the path, or the path with links resolved, holds "/@sourcegraph/amp/"
// or "/.amp/bin/" (back-slashes read as slashes).
bool ampExecutableIsSourcegraphs(const std::string& path);
// Kilo Code: the base name, lower-cased and without a final ".exe", is
// "kilocode", or the path (or its link target) holds "/@kilocode/".
bool kiloExecutableIsKiloCodes(const std::string& path);

// Crush's data folder: CRUSH_GLOBAL_DATA (trimmed) as it is, else
// XDG_DATA_HOME (trimmed)/crush, else <home>/.local/share/crush; empty
// without any of them.
std::string crushDataDirForHome(const std::string& home);

// Where goose's desktop application leaves a trace, in the order tried: its
// settings folder, Goose under XDG_CONFIG_HOME (else under the home's
// .config, only when the home is known), then the system-wide list. A
// candidate ending in ".app" counts only with Contents/Info.plist inside.
std::vector<std::string> gooseDesktopCandidates();
// The system-wide places: /opt/Goose, /usr/lib/goose and the desktop entry
// /usr/share/applications/goose.desktop. Replaceable as a whole.
std::vector<std::string> defaultGooseSystemDesktopPaths();
extern std::function<std::vector<std::string>()> gooseSystemDesktopPaths;

// Shared detection helpers. -------------------------------------------------

// Where an executable of that name would be run from: the first regular,
// executable file of that name in an absolute PATH entry. Empty and relative
// entries are skipped, so a checked-out repository cannot plant a program
// that discovery runs. Empty when none is found.
std::string DefaultLookPath(std::string_view name);
extern std::function<std::string(std::string_view)> lookPath;

// The version probe: runs `path --version` in its own process group with
// standard input from /dev/null, reads standard output and error together for
// at most `versionProbeTimeout`, then kills the whole group, so a child that
// keeps the pipe open cannot hold discovery up. The trimmed output, or
// "unknown" when the program cannot start, exits non-zero, is killed by a
// signal or runs past the limit.
std::string DefaultCommandVersion(const std::string& path);
extern std::function<std::string(const std::string&)> commandVersion;
inline std::chrono::milliseconds versionProbeTimeout{2000};

// Tries the names in order; the first found sets Detected, ExecutablePath and
// Version. Names after a hit are not tried.
void detectExecutable(Harness& h, const std::vector<std::string_view>& names);

// Decodes a settings document into a tree. Not JSON, or not an object at the
// top: "<label> settings file <path> is not valid JSON: <cause>" with the
// cause kept. The literal null gives an empty object.
Result<json::Value> decodeSettings(std::string_view label, const std::string& path,
                                   std::string_view bytes);

// Existence tests with links followed; any lookup error is false.
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);

// The user's home folder (empty when unknown) and the working folder;
// replaceable in tests.
std::string DefaultHomeDir();
extern std::function<std::string()> homeDir;

// Locations. ------------------------------------------------------------------

// <GEMINI_CLI_HOME>/.gemini/settings.json when that variable is set, else
// <home>/.gemini/settings.json.
std::string GeminiSettingsPath(const std::string& home);
// VS Code's user data folders for a system name ("linux", "darwin",
// "windows"): at most one.
std::vector<std::string> vscodeUserDataDirsForOS(std::string_view os);
// <first user data folder>/User/settings.json; without one "unsupported
// operating system %q".
Result<std::string> vscodeUserSettingsPath(std::string_view os);
// <workspace>/.vscode/settings.json; an empty workspace is the working folder.
Result<std::string> VSCodeWorkspaceSettingsPath(const std::string& workspace);
// The running system's name as the locations above take it.
std::string_view RunningOS();

// COPILOT_HOME (trimmed) when set, else <home>/.copilot; "home directory is
// empty" for a blank home.
Result<std::string> DefaultCopilotDir();
// Devin CLI's session database: ~/.local/share/devin/cli/sessions.db, or
// devin/cli/sessions.db under the temporary folder without a home.
std::string DevinDefaultDBPath();

// opencode's configuration folder: OPENCODE_CONFIG_DIR, else
// <XDG_CONFIG_HOME>/opencode, else <home>/.config/opencode (each made
// absolute); "home directory is required to resolve opencode's config
// directory" without any of them.
Result<std::string> OpenCodeConfigDir(const std::string& home);
// The user-level Cline plug-in: <CLINE_DIR or home/.cline>/plugins/wispen.ts;
// "home directory is empty" without a home.
Result<std::string> clinePluginPath();
// The user's shell profile by SHELL: .zshrc, .bash_profile, else .profile.
std::string factoryProfilePath(const std::string& home);

// Own hooks in an Antigravity hooks document: (current schema, legacy
// schema), or the error when it is not a JSON object, as the Antigravity
// installer reads them. Replaceable.
struct AntigravityHooks {
  bool current = false;
  bool legacy = false;
};
Result<AntigravityHooks> DefaultAntigravityConfigEndpointHooks(std::string_view content);
extern std::function<Result<AntigravityHooks>(std::string_view)> AntigravityConfigEndpointHooks;

// Status rules. ----------------------------------------------------------------

using StatusMessage = std::pair<TelemetryStatus, std::string>;

StatusMessage claudeStatus(const std::string& path);
StatusMessage codexStatus(const std::string& path);
StatusMessage geminiStatus(const std::string& path);
StatusMessage factoryStatus(const std::string& path);
StatusMessage copilotStatus(const std::string& profile_path,
                            const std::vector<std::string>& expected_endpoints);
StatusMessage VSCodeOTelStatus(const std::string& settings_path,
                               std::string_view expected_endpoint);

// The value a shell profile assigns to `name` (see the implementation).
std::string shellExportValue(std::string_view text, std::string_view name);
// The text form of a value contains "127.0.0.1" or "localhost".
bool localOTLPEndpoint(const json::Value* value);
// true, a number equal to 1, or "true"/"1" in any case.
bool truthySetting(const json::Value* value);
// The endpoint's host (URL or bare host:port) is exactly "127.0.0.1" or
// "localhost"; when `expected` names a port the endpoint's port must be the
// same text.
bool localOTLPEndpointMatches(std::string_view endpoint, std::string_view expected);
bool localVSCodeOTLPEndpointMatches(std::string_view endpoint, std::string_view expected);
// True when the value (URL or bare host:port) names the host 127.0.0.1 or
// localhost exactly.
bool localHostEndpoint(std::string_view value);
// The text form of a settings value: strings as they are, numbers with their
// digits, booleans "true"/"false"; nullopt for absent and null.
std::optional<std::string> settingText(const json::Value* value);

}  // namespace wispen::endpoint::harness
