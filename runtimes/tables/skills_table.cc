// The Agent Skills install's table: each runtime's skills row, in list order.
#include "internal/agentskills/row/skills_row.h"
#include "runtimes/tables/table.h"

namespace wispen::agentskills {

namespace {

constinit const runtimes::tables::Table<SkillsRow> kSkillsTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(SkillsRow, HasSkillsRow, skills_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const SkillsRow* SkillsRowOf(runtimes::catalog::Runtime r) {
  return kSkillsTable[static_cast<size_t>(r)];
}

}  // namespace wispen::agentskills
