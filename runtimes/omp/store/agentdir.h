// Oh My Pi's own folders: its agent folder (extensions, MCP servers,
// settings, sessions) for the chosen profile, and its sessions folder, whose
// files are Pi's session files that Pi's collector reads. Depends on
// lib/sys and the catalogue only.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::ompsession {

// Oh My Pi's agent folder for a home: its config_dir_env variable (else
// ".omp") under the home, then profiles/<profile>/agent for the profile its
// own profile_env variable (when set) or Pi's names, else agent; Pi's
// config_dir_env variable is honoured unless it only reflects a Pi profile
// that Oh My Pi's own overrode. An invalid profile fails with "Oh My Pi
// profile \"<raw>\" is not a valid profile name"; a blank home (where the
// home is needed) with "home directory is required to resolve the Oh My Pi
// agent directory".
Result<std::string> AgentDir(const std::string& home);

// "sessions" in the agent folder of $HOME. Errors: "resolve home directory:
// $HOME is not defined" and AgentDir's.
Result<std::string> SessionsDir();

namespace detail {
// The profile a raw value names ("" for none or "default"), or the refusal.
Result<std::string> ProfileName(std::string_view raw);
}  // namespace detail

}  // namespace wispen::ompsession
