// What the Agent Skills install asks one runtime, as a row of function
// pointers: the configuration folder whose skills/ folder it reads skills
// from. Every runtime whose descriptor marks it (agent_skills) defines its
// row, `skills_rows::<enumerator>`, in its folder's store/;
// runtimes/tables/skills_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <string>

#include "runtimes/catalog/catalog.h"

namespace wispen::agentskills {

struct SkillsRow {
  // Its configuration folder for a user whose home is `home`; empty when it
  // is not known. Its skills are in the folder's skills/ where the folder
  // exists.
  std::string (*config_dir)(const std::string& home) = nullptr;
};

// Whether the descriptor's runtime has a skills row.
constexpr bool HasSkillsRow(const runtimes::catalog::Descriptor& d) { return d.agent_skills; }

// One row per runtime of the list, defined in the runtime's store/ folder
// where HasSkillsRow holds (the others are declared and never defined).
namespace skills_rows {
#define WISPEN_RUNTIME(E, folder) extern const SkillsRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace skills_rows

// The row of `r`; null for a runtime without skills of its own.
const SkillsRow* SkillsRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::agentskills
