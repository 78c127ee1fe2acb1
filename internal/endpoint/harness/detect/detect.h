// What the discovery of one runtime is made of: the record it fills in, the
// executable lookup and version probe, existence tests, the settings decoder,
// the endpoint tests, and the status rules several runtimes share (a marker in
// a managed file, a hooks switch, a hooks key, a store's collected sessions).
// Each runtime's own detection lives in runtimes/<folder>/discover/ and is
// built from these; the walk over the catalogue is internal/endpoint/harness/.
// Discovery only reads (it runs each executable it finds with --version and
// nothing else) and never fails: every problem becomes a telemetry status and
// a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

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

// A record with the runtime's id, display name and discovery mechanism from
// its descriptor and every other field empty.
Harness Start(runtimes::catalog::Runtime r);
// Start's record with the descriptor's executables tried in order
// (detectExecutable).
Harness StartProbed(runtimes::catalog::Runtime r);

// Shared detection helpers. -------------------------------------------------

// Where an executable of that name would be run from: the first regular,
// executable file of that name in an absolute PATH entry. Empty and relative
// entries are skipped, so a checked-out repository cannot plant a program
// that discovery runs. Empty when none is found.
std::string DefaultLookPath(std::string_view name);
extern std::function<std::string(std::string_view)> lookPath;

// While one is alive, DefaultLookPath on the same thread reads the names in
// each PATH folder once (when a lookup first reaches it) and tries a name
// only in the folders that list it, and not at all in a folder that is the
// same directory as an earlier entry (/bin beside /usr/bin): a pass that
// looks up dozens of names costs one read per folder instead of a failed
// stat per name per folder. Answers are those of the lookup without it: a
// listed name still has to be a regular, executable file, and a folder that
// cannot be read but may be searched is tried name by name. A program added
// to a folder after it was read is seen once the scope ends. Scopes nest;
// the outermost one holds the listing.
class PathListingScope {
 public:
  PathListingScope();
  ~PathListingScope();
  PathListingScope(const PathListingScope&) = delete;
  PathListingScope& operator=(const PathListingScope&) = delete;

 private:
  bool owner_ = false;
};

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

// The running system's name as the runtimes' location helpers take it
// ("linux", "darwin", "windows").
std::string_view RunningOS();

// The user's shell profile by SHELL: .zshrc, .bash_profile, else .profile.
std::string shellProfilePath(const std::string& home);

// Status rules. ----------------------------------------------------------------

using StatusMessage = std::pair<TelemetryStatus, std::string>;

// Sets the telemetry status and message.
void Set(Harness& h, std::string_view status, std::string message);
void Set(Harness& h, const StatusMessage& status_message);

// A rule's answer: the status and its message.
StatusMessage MakeStatus(std::string_view status, std::string message);

// The status of the record's file by `rule` when the file exists, else
// "missing" with `not_found`.
void SetFileStatus(Harness& h, StatusMessage (*rule)(const std::string& path),
                   std::string_view not_found);

// The rule of a runtime whose settings file keeps its telemetry in one
// object member: "missing" with the error when the file cannot be read,
// "misconfigured" with decodeSettings's error under `label`, "disabled" with
// `no_section` when `section` is absent or not an object, else what `rest`
// says of that member.
StatusMessage SettingsSectionRule(std::string_view label, const std::string& path,
                                  std::string_view section, std::string_view no_section,
                                  StatusMessage (*rest)(const json::Value& section));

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
// True when the value (URL or bare host:port) names the host 127.0.0.1 or
// localhost exactly.
bool localHostEndpoint(std::string_view value);
// The text form of a settings value: strings as they are, numbers with their
// digits, booleans "true"/"false"; nullopt for absent and null.
std::optional<std::string> settingText(const json::Value* value);

// `rel` made absolute against the working folder.
std::string WorkingPath(std::string_view rel);
// The folder `levels` steps above `path`.
std::string Up(const std::string& path, int levels);
// `needle` occurs in `text`.
bool TextHolds(std::string_view text, std::string_view needle);
// A regular file (links followed).
bool IsRegularFile(const std::string& path);
// The path and the path with links resolved (the path again when that
// fails), each with back-slashes read as slashes.
std::vector<std::string> PathForms(const std::string& path);

hooks::Level UserLevel();
hooks::Level ProjectLevel();

// Takes the resolved location as the record's file; a location that could
// not be resolved ends in "missing" and false.
bool Locate(Harness& h, std::string_view label, const Result<std::filesystem::path>& path);

// The plug-in marker rule: enabled when the file reads and holds `marker`,
// else disabled.
StatusMessage pluginMarkerStatus(const std::string& path, std::string_view marker,
                                 std::string enabled, std::string disabled);

// The texts of the marker rule.
struct MarkerTexts {
  std::string_view marker;
  std::string_view not_found;
  std::string_view without_marker;
  std::string_view configured;
};
// The managed file must exist, be readable and carry the marker.
StatusMessage MarkerRule(const std::string& path, const MarkerTexts& t);

// A file read for a status rule, or the "missing" status it ends in.
struct ReadOrStatus {
  std::string bytes;
  std::optional<StatusMessage> status;
};
ReadOrStatus ReadForRule(const std::string& path, std::string_view not_found);

// One runtime that loads a managed TypeScript extension from its agent
// folder.
struct ExtensionRuntime {
  runtimes::catalog::Runtime runtime;
  std::string_view executable;
  std::string_view label;
  Result<std::filesystem::path> (*location)(const hooks::Level&);
  MarkerTexts texts;
};
Harness DiscoverExtension(const ExtensionRuntime& r,
                          const std::function<bool(const std::string&)>& present);
// The agent folder two levels above the extension exists.
bool AgentFolderExists(const std::string& extension_path);

// The switch rule of the runtimes whose settings hold `disableAllHooks`.
struct SwitchTexts {
  std::string_view display;
  std::string_view not_found;
  std::string_view switched_off;
  std::string_view no_hooks;
  std::string_view configured;
};
StatusMessage SwitchRule(const std::string& path, const SwitchTexts& t,
                         const std::function<bool(std::string_view)>& own_hooks);

// One runtime of the switch rule, with the texts taken from its display name
// <name>, `file_word` <word> and the last part <file> of its descriptor's
// user_hook_file: "<name> <word> file was not found", "<name> hooks are
// disabled by disableAllHooks in <file>", "<name> <word> file exists but
// Wispen endpoint hooks were not found", "Wispen <name> hooks are
// configured".
struct SwitchRuntime {
  runtimes::catalog::Runtime runtime;
  // What Locate names when the user-level file cannot be resolved.
  std::string_view label;
  std::string_view file_word;
  Result<std::filesystem::path> (*location)(const hooks::Level&);
  // The runtime's folder: it is there when the folder exists.
  Result<std::string> (*folder)();
  bool (*own_hooks)(std::string_view settings);
};
// Its executables probed, its user-level file located, and the rule's status.
Harness DiscoverSwitch(const SwitchRuntime& r);

// The hooks-key rule of the runtimes whose settings file keeps its hooks
// under one `hooks` key.
struct HooksKeyRuntime {
  runtimes::catalog::Runtime runtime;
  std::string_view executable;
  std::string_view label;
  Result<std::filesystem::path> (*location)(const hooks::Level&);
  const hooks::runtimeHooks& (*record)();
  bool toml;
  bool present_when_file;  // else when the file's folder exists
  std::string_view not_found;
  std::string_view parse_failed;
  std::string_view configured;
  std::string_view foreign_hooks;
  std::string_view no_hooks;
};
Harness DiscoverHooksKey(const HooksKeyRuntime& r);

// Collected and total sessions of a store, and why the counts may be short.
struct Progress {
  int64_t collected = 0;
  int64_t total = 0;
  std::optional<Error> error;
};

// The words of one hook-and-log runtime's messages.
struct HookLogTexts {
  std::string_view product;  // "DeepSeek Harness"
  std::string_view kind;     // "native" or "committed" sessions
  std::string_view command;  // the runtime's word in commands (its sync command)
};
// The rule shared by the runtimes that take hooks and whose sessions are
// also collected; the cases are tried in order.
StatusMessage hookLogStatus(bool installed, const Progress& p, const HookLogTexts& t);

// The closing words of the rules that count sessions of a store.
struct CountTexts {
  std::string_view noun;            // "fx session", "Zed thread", "Warp"
  std::string_view unit;            // "session(s)", "thread(s)", "conversation(s)"
  std::string_view command;         // the runtime's sync command word
  std::string_view collected_what;  // "fx session telemetry"
};
StatusMessage countStatus(int64_t c, int64_t n, const CountTexts& t);

// Restores a replaceable operation when the scope ends.
template <class F>
class Swap {
 public:
  Swap(F& slot, F value) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(value); }
  ~Swap() { slot_ = std::move(saved_); }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;

 private:
  F& slot_;
  F saved_;
};

}  // namespace wispen::endpoint::harness
