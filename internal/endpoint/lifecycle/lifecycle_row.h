// What the endpoint's install and its background jobs ask one runtime, as a
// row of plain data and function pointers: how `endpoint install --harness`
// points its telemetry at the collector (or that its hooks do), and the
// folder the jobs must see for the variable that moves its configuration.
// Every runtime whose descriptor marks it (lifecycle) defines its row,
// `lifecycle_rows::<enumerator>`, in its folder's lifecycle/;
// runtimes/tables/lifecycle_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::lifecycle {

// What an install's configurator is given: the collector's OTLP receivers
// as URLs, the install's mode and whether model context is kept.
struct HarnessInstall {
  const std::string& grpc;
  const std::string& http;
  bool user_mode = false;
  bool capture_model_context = false;
};

struct LifecycleRow {
  // Writes its telemetry settings for the collector; returns the path
  // written. Null: endpoint install does not configure it.
  Result<std::string> (*configure)(const HarnessInstall& install) = nullptr;
  // Its telemetry is installed with its hooks (endpoint install says so).
  bool hooks_only = false;
  // The value the jobs carry for `name`, the first of its descriptor's
  // config_dir_env, as it resolves for the user whose home is `home`;
  // nullopt: none. Null: the descriptor's job lists say all it carries.
  std::optional<std::string> (*job_config_dir)(std::string_view name,
                                               const std::string& home) = nullptr;
};

// Whether the descriptor's runtime has a lifecycle row.
constexpr bool HasLifecycleRow(const runtimes::catalog::Descriptor& d) { return d.lifecycle; }

// One row per runtime of the list, defined in the runtime's lifecycle/
// folder where HasLifecycleRow holds (the others are declared and never
// defined).
namespace lifecycle_rows {
#define WISPEN_RUNTIME(E, folder) extern const LifecycleRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace lifecycle_rows

// The row of `r`; null for a runtime with nothing of its own here.
const LifecycleRow* LifecycleRowOf(runtimes::catalog::Runtime r);

// The value of variable `name` in the installing shell, if set.
std::optional<std::string> JobEnvValue(std::string_view name);

// The absolute, cleaned form of `path` (no trailing separator); nullopt when
// the working directory cannot be read.
std::optional<std::string> AbsoluteJobPath(std::string_view path);

}  // namespace wispen::endpoint::lifecycle
