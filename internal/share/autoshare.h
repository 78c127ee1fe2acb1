// Auto-share as `share auto` reports and changes it: what applies to one
// directory under the user's settings (with the warnings that it publishes
// nothing or only metadata, or that a repository marker is not trusted yet),
// the warning that the hooks read another settings file, and the change of
// the user's switch for every session or one project. The settings and the
// resolution are shareauto's, the same code the hook handler runs.
#pragma once

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::share {

struct AutoShareProject {
  std::string path;
  bool enabled = false;
  std::string visibility;
  bool overridden = false;  // on, but the switch for every session is "off"
};

// What applies to one directory, as `share auto` reports it.
struct AutoShareStatus {
  std::string settings_path;
  std::string directory;
  bool enabled = false;
  std::string visibility;
  std::string source;
  std::string project;
  std::string untrusted_marker;
  std::string overridden;
  bool user_enabled = false;
  std::string user_state;
  std::string user_visibility;
  std::vector<AutoShareProject> projects;
  bool cloud_connected = false;
  std::string cloud_privacy_mode;
  std::vector<std::string> warnings;
  bool global_off_cleared = false;
};

// The status of `dir` under `settings` (the connection from cloudConnection).
AutoShareStatus BuildAutoShareStatus(const std::string& settings_path, const std::string& dir,
                                     const morvellanobserve::shareauto::Settings& settings);
// The warning that the hooks read another settings file than `settings_path`,
// or "".
std::string AutoShareHookMismatch(const std::string& settings_path);
// Turns auto-share on or off for the absolute `project`, or for every
// session when it is empty (`visibility` applies when turning on). Turning a
// project on clears an "off" switch for every session; true when it did.
bool SetAutoShare(morvellanobserve::shareauto::Settings& settings, const std::string& project,
                  bool enable, const std::string& visibility);

}  // namespace wispen::share
