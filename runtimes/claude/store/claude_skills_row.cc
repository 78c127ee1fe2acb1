// Claude Code's row of the Agent Skills install (internal/agentskills/row/
// skills_row.h): its skills are in the configuration folder installers write
// to.
#include "internal/agentskills/row/skills_row.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::agentskills {

namespace {

std::string ClaudeSkillsConfigDir(const std::string& home) {
  return claudesession::InstallConfigDir(home).folder;
}

}  // namespace

constinit const SkillsRow skills_rows::kClaudeCode{.config_dir = ClaudeSkillsConfigDir};

}  // namespace wispen::agentskills
