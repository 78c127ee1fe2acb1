// The command tree's table: each runtime's command row, in list order.
#include "cmd/runtime_commands.h"
#include "runtimes/tables/table.h"

namespace wispen::cmd {

constinit const runtimes::tables::Table<RuntimeCommands> kCommandTable = {
#define WISPEN_RUNTIME(E, folder) \
  WISPEN_TABLE_ENTRY(RuntimeCommands, HasCommandRow, command_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace wispen::cmd
