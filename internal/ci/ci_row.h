// What a CI job asks one runtime, as a row of plain data and function
// pointers: how the job points the runtime's OTLP export at the job's
// collector. Every runtime whose descriptor marks it for CI (ci_otlp) defines
// its row, `ci_rows::<enumerator>`, in its folder's ci/;
// runtimes/tables/ci_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <string>
#include <string_view>

#include "internal/ci/harness.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::ci {

// What a runtime's CI configuration reads: the job's collector, the job's
// folder and the environment the job was started with.
struct CIJob {
  std::string_view endpoint;
  std::string_view base_dir;
  const EnvMap& inherited;
};

// What it fills: the variables the runtime runs with, and the configuration
// folders written for it (HarnessConfig::paths).
struct CISettings {
  EnvMap& env;
  EnvMap& paths;
};

struct CIRow {
  // Adds to `out` what points it at the job's collector; a failure to write
  // its configuration is returned. Null: the job sets nothing of its own.
  Status (*configure)(const CIJob& job, const CISettings& out) = nullptr;
  // Whether the job's environment asks the collector to keep its records'
  // model context (raw API bodies); null: it never does.
  bool (*captures_model_context)() = nullptr;
};

// Whether the descriptor's runtime has a CI row: a CI job can record it.
constexpr bool HasCIRow(const runtimes::catalog::Descriptor& d) { return d.ci_otlp; }

// One row per runtime of the list, defined in the runtime's ci/ folder where
// HasCIRow holds (the others are declared and never defined).
namespace ci_rows {
#define WISPEN_RUNTIME(E, folder) extern const CIRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace ci_rows

// The row of `r`; null for a runtime a CI job does not record.
const CIRow* CIRowOf(runtimes::catalog::Runtime r);

// Points `r` at its configuration folder `dir` for the job: the first of its
// descriptor's config_dir_env set to `dir`, and `dir` kept in `out.paths`
// under that variable's lower-cased name.
void SetConfigDir(runtimes::catalog::Runtime r, const std::string& dir, const CISettings& out);

// Whether some CI runtime's row says the job's environment asks for model
// context to be kept.
bool CapturesModelContext();

}  // namespace wispen::ci
