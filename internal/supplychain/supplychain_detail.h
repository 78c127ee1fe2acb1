// Package-source facts of one command line: whether a configured registry,
// option, environment variable, cargo source or Go proxy setting may serve
// an install from somewhere other than its public registry. Every doubt
// counts as configured.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/launchpkg/launchpkg.h"
#include "internal/supplychain/supplychain.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::regex {
class Regex;
}  // namespace wispen::regex

namespace wispen::supplychain::detail {

// Facts that depend only on the files and the environment, kept across the
// lines one Recorder reads so that a scan of many lines reads each
// configuration file once per directory and environment. Configuration
// files are taken not to change while one scan runs.
struct SourceCache {
  std::map<std::string, launchpkg::Registries> registries;  // by directory, environment, system
  std::map<std::string, bool> cargo;                         // by directory and cargo home
  // The Go environment file's settings, or why it could not be read
  // (true: a failure other than a missing file).
  std::map<std::string, std::pair<bool, std::map<std::string, std::string>>> goenv;
};

// The facts of one line; built once, lives while the line is examined.
struct sources {
  SourceCache* cache = nullptr;  // none: every file is read for this line
  Environment env;
  std::vector<std::string> environ;  // env's list, then the line's assignments
  std::set<std::string> unresolved;  // names assigned a value the analysis could not resolve
  launchpkg::Registries base;
  std::map<std::string, launchpkg::Registries> byDir;
  bool goAll = false;
  std::vector<std::string> goPatterns;
  bool cargoAll = false;
  std::map<std::string, bool> cargoDir;

  // A configured source may apply to this install of this command.
  bool Private(const morvellanobserve::shellcmd::Command& command,
               const morvellanobserve::shellcmd::PackageInstall& install);
  const launchpkg::Registries& registries(const std::string& dir);
  bool cargoConfigured(const std::string& dir);
};

sources newSources(const Environment& env,
                   const std::vector<morvellanobserve::shellcmd::Command>& commands,
                   SourceCache* cache = nullptr);

// FromLine with a cache shared by the lines of one task.
std::pair<std::vector<Package>, bool> fromLine(std::string_view line, const Environment& env,
                                               SourceCache* cache);

bool commandSetsSource(std::string_view ecosystem,
                       const morvellanobserve::shellcmd::Command& command);
bool isCargoRegistryLine(std::string_view line);
bool matchesGoPatterns(const std::vector<std::string>& lists, std::string_view module);
// Shell-style glob match of a whole text; "/" is never matched by a
// wildcard or class. nullopt for a malformed pattern.
std::optional<bool> globMatch(std::string_view pattern, std::string_view text);
std::map<std::string, std::string> environMap(const std::vector<std::string>& list);

// The lines of a configuration file (line ends dropped). A missing file is
// the open error (sys::ErrNotExist); a directory gives no lines; anything
// that is not a regular file is "not a regular file"; more than 1 MiB is
// "config file too large". Never blocks on a FIFO.
errors::Result<std::vector<std::string>> readLines(const std::string& path);
bool isDir(const std::string& path);

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The compiled form of a built-in pattern, kept for the life of the process; a
// built-in pattern that does not compile is a fault of this program.
const regex::Regex& Pattern(std::string_view text);

}  // namespace wispen::supplychain::detail
