// Auto-share settings: the user's settings file, the repository marker
// ".wispen/share.json", and whether auto-share applies to a directory. A
// marker can turn auto-share off for a repository but never on by itself.
// Reads files only; depends on lib/ layers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::shareauto {

inline constexpr std::string_view kSchemaVersion = "wispen.share_settings.v1";

struct Auto {
  bool enabled = false;
  std::string state;       // "on", "off" or "" (not set)
  std::string visibility;  // "public", "direct", "private" or ""
};

struct Project {
  std::string path;
  bool enabled = false;
  std::string visibility;
};

struct Settings {
  std::string schema_version{kSchemaVersion};
  Auto auto_;
  std::vector<Project> projects;

  // "on" or "off" from the state, else "on" when enabled, else "".
  std::string Global() const;
  // The first project whose path key equals the directory's.
  std::optional<Project> ProjectFor(std::string_view dir) const;
  // Sets the state ("on", "off" or "") and `enabled` to whether it is "on".
  void SetGlobal(std::string_view state);
};

struct Marker {
  std::string schema_version;
  Auto auto_;
};

struct AutoDecision {
  bool enabled = false;
  std::string visibility;
  std::string source;  // "user", "project", "marker" or ""
  std::string project;
  std::string overridden;
  std::string untrusted_marker;
};

// The settings file the hook handler reads: ".wispen/endpoint/share.json"
// under the account home (HOME, else the password database's); "" when no
// home is known.
std::string DefaultHookPath();
extern std::function<std::string()> HookPath;

// The variable that points the commands at another settings file.
inline constexpr std::string_view kSettingsFileEnv = "WISPEN_SHARE_SETTINGS_FILE";

// The settings file the commands use: WISPEN_SHARE_SETTINGS_FILE (trimmed)
// when set and not blank, else HookPath(); "" when neither is known.
std::string DefaultPath();

// "<dir>/.wispen/share.json".
std::string MarkerPath(std::string_view dir);

// The settings. An empty path or a missing file gives the defaults without an
// error; another read error returns the defaults with it; a decoding error
// returns empty settings (schema set) with it.
std::pair<Settings, Status> Load(const std::string& path);

// "<dir>/.wispen/share.json" read and decoded, or nullopt.
std::optional<Marker> LoadMarker(const std::string& dir);

// Writes the settings (schema written as kSchemaVersion) as two-space JSON
// with a final line feed: folder 0700, file 0600, through a temporary file
// and a rename.
Status Save(const std::string& path, const Settings& settings);
// Writes MarkerPath(dir) the same way: folder 0755, file 0644. The marker
// carries only "enabled" and "visibility".
Status SaveMarker(const std::string& dir, const Marker& marker);

// The settings as written by Save (without the final line feed).
std::string EncodeSettings(const Settings& settings);
// The marker as written by SaveMarker (without the final line feed).
std::string EncodeMarker(const Marker& marker);

// The decision for a directory: the global "off" first, then the nearest
// directory (up to 64 levels) with a disabling marker or a project setting,
// then the global "on", else off.
AutoDecision Resolve(const std::string& dir, const Settings& settings);

// Whether auto-share is on for `dir` and its visibility; an unreadable
// settings file gives off.
std::pair<bool, std::string> ForHook(const std::string& settings_path, const std::string& dir);

// Cleaned and links resolved (the cleaned path when that fails); "" for a
// blank path. Letter case is kept: file names are case-sensitive here, so
// "/a/Proj" and "/a/proj" are two projects.
std::string PathKey(std::string_view path);

// True when the first path's key is non-empty and equals the second's.
bool SamePath(std::string_view a, std::string_view b);

}  // namespace wispen::morvellanobserve::shareauto
