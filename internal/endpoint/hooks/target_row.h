// The hook commands' table of hook targets: each runtime with a hook target
// defines its row, `target_rows::<enumerator>` (its TargetOps), in its
// folder's install/; runtimes/tables/target_table.cc assembles the table from
// runtimes/runtimes.def, so a runtime with a hook target and no row does not
// link. internal/endpoint/hooks/targets/ walks it. Depends on the target
// adapters and the catalogue only.
#pragma once

#include <array>
#include <cstddef>

#include "internal/endpoint/hooks/target.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

// Whether the descriptor's runtime has a target row: it has a hook target.
constexpr bool HasTargetRow(const runtimes::catalog::Descriptor& d) {
  return !d.hook_target.empty();
}

// One row per runtime of the list, defined in the runtime's install/ folder
// where HasTargetRow holds (the others are declared and never defined).
namespace target_rows {
#define WISPEN_RUNTIME(E, folder) extern const TargetOps E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace target_rows

// The table: each runtime's row in list order, null for a runtime without a
// hook target (runtimes/tables/target_table.cc).
extern const std::array<const TargetOps*, runtimes::catalog::kRuntimeCount> kTargetTable;

// The row of `r`; null for a runtime without a hook target.
inline const TargetOps* TargetRowOf(runtimes::catalog::Runtime r) {
  return kTargetTable[static_cast<size_t>(r)];
}

}  // namespace wispen::endpoint::hooks
