// What hand-over asks one runtime, as a row of plain data and function
// pointers: the arguments that start it again and the reader of its session
// store. Every runtime whose descriptor gives a handoff_order defines its
// row, `handoff_rows::<enumerator>`, in its folder's handoff/;
// runtimes/tables/handoff_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/handoff/session.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::handoff {

struct HandoffRow {
  // The arguments that reopen one of its sessions natively; nullopt for a
  // session it cannot reopen. Hand-over refuses arguments that would read a
  // session's id, key or path starting with "-" as an option. Null: it
  // never reopens a session.
  std::optional<std::vector<std::string>> (*resume_args)(const Session& s) = nullptr;
  // The arguments that start a new session from a first prompt; null: it
  // cannot start from a brief.
  std::vector<std::string> (*new_args)(const std::string& prompt) = nullptr;
  // A session of it is reopened from its own working directory.
  bool directory_bound = false;
  // The read-only source of its session store in `dir` (empty: the default);
  // null: hand-over does not read its store.
  std::shared_ptr<const Source> (*new_source)(const std::string& dir) = nullptr;
};

// Whether the descriptor's runtime has a hand-over row: hand-over lists it.
constexpr bool HasHandoffRow(const runtimes::catalog::Descriptor& d) { return d.handoff_order > 0; }

// One row per runtime of the list, defined in the runtime's handoff/ folder
// where HasHandoffRow holds (the others are declared and never defined).
namespace handoff_rows {
#define WISPEN_RUNTIME(E, folder) extern const HandoffRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace handoff_rows

// The row of `r`; null for a runtime hand-over does not know.
const HandoffRow* HandoffRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::handoff
