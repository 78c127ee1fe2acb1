// The Agent Skills this program carries: eight skill folders embedded in the
// executable, installed for the current user into the skill roots agent
// runtimes read, kept up to date and removed again. A skill directory belongs
// to this system only while it holds the marker file; a directory of the same
// name without it is never changed or removed. Depends on lib/sys, lib/crypto
// and the Claude Code location helpers; knows nothing of the commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::agentskills {

// The marker file directly inside a skill directory and its exact content.
inline constexpr std::string_view kMarkerName = ".wispen-managed";
inline constexpr std::string_view kMarker = "wispen-managed-agent-skill:v1\n";

// The embedded skill names (the top-level folders), sorted.
std::vector<std::string> Names();

// The skill roots of a home directory, in order: <home>/.agents/skills, then
// for each runtime with skills of its own (its row of the skills table), in
// the list's order, its configuration folder joined with "skills" when that
// folder exists and is a directory.
std::vector<std::string> Roots(const std::string& home);

// The outcome for one skill in one root. `Action` is "skip", "present",
// "add", "update" or "remove"; empty for a removal that could not inspect
// the directory.
struct Result {
  std::string Skill;
  std::string Root;
  std::string Path;
  std::string Action;
  std::optional<Error> Err;
};

// Installs or refreshes every skill in every root, roots in order and skills
// by name. A directory without the marker is skipped untouched; with
// `only_existing` an absent skill is left absent (no result). A managed
// directory that differs in any way from the embedded files is replaced whole.
std::vector<Result> apply(const std::vector<std::string>& roots, bool only_existing);

// Removes every managed skill directory of the roots; foreign and absent ones
// give no result.
std::vector<Result> Uninstall(const std::vector<std::string>& roots);

// The directory carries a valid marker and could be inspected. Links are not
// followed.
bool Managed(const std::string& dir);

}  // namespace wispen::agentskills
