// What the cloud sandbox setup asks one runtime, as a row of plain data and
// function pointers: the hook settings a Modal image's setup writes for it.
// Every runtime whose descriptor names a sandbox provider defines its row,
// `cloud_rows::<enumerator>`, in its folder's install/;
// runtimes/tables/cloud_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <string>
#include <string_view>

#include "runtimes/catalog/catalog.h"

namespace wispen::cloudsetup {

struct CloudRow {
  // The settings file a Modal image's setup writes the runtime's hooks to.
  std::string_view modal_settings_path;
  // Its hook document over the environment assignments `env` (given as they
  // are) and the handler at `hooks_path`; null: Modal sandboxes do not run
  // it.
  std::string (*render_sandbox_hooks)(std::string_view env, std::string_view hooks_path) = nullptr;
};

// Whether the descriptor's runtime has a cloud row: it runs in cloud
// sandboxes.
constexpr bool HasCloudRow(const runtimes::catalog::Descriptor& d) {
  return !d.sandbox_provider.empty();
}

// One row per runtime of the list, defined in the runtime's install/ folder
// where HasCloudRow holds (the others are declared and never defined).
namespace cloud_rows {
#define WISPEN_RUNTIME(E, folder) extern const CloudRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace cloud_rows

// The row of `r`; null for a runtime that runs in no cloud sandbox.
const CloudRow* CloudRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::cloudsetup
