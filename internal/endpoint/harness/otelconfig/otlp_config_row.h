// What the OpenTelemetry configuration of the endpoint install asks one
// runtime's configurator (runtimes/<folder>/install/otel/), as a row of
// function pointers. Every runtime with an OTLP target defines its row,
// `otlp_config_rows::<enumerator>`, in its folder's install/otel/;
// runtimes/tables/otlp_config_table.cc assembles the table from
// runtimes/runtimes.def, so a runtime with an OTLP target and no row does
// not link. Walked by internal/endpoint/harness/configure.cc. Depends on the
// catalogue only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

struct OtlpConfigRow {
  // Points the current profile's file at `endpoint` (in user mode; `capture`
  // read where the runtime captures model context) and returns the path
  // written; null where its descriptor has no profile_otlp_config.
  Result<std::string> (*configure_profile)(const std::string& endpoint, bool user_mode,
                                           bool capture) = nullptr;
  // Whether `path` looks like the file its configurator writes; null: none.
  bool (*claims)(const std::string& path) = nullptr;
  // Takes its configurator's settings out of `path` again (`before`: the
  // file as the install found it); set with `claims`.
  Result<bool> (*unconfigure)(const std::string& path,
                              std::optional<std::string_view> before) = nullptr;
  // `claims` looks at the file name alone, so every other runtime's test
  // comes first.
  bool by_name_only = false;
};

// Whether the descriptor's runtime has an OTLP configuration row: it has an
// OTLP target.
constexpr bool HasOtlpConfigRow(const runtimes::catalog::Descriptor& d) {
  return !d.otlp_target.empty();
}

// One row per runtime of the list, defined in the runtime's install/otel/
// folder where HasOtlpConfigRow holds (the others are declared and never
// defined).
namespace otlp_config_rows {
#define WISPEN_RUNTIME(E, folder) extern const OtlpConfigRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace otlp_config_rows

// The table: each runtime's row in list order, null for a runtime without an
// OTLP target (runtimes/tables/otlp_config_table.cc).
extern const std::array<const OtlpConfigRow*, runtimes::catalog::kRuntimeCount> kOtlpConfigTable;

// The row of `r`; null for a runtime without an OTLP target.
inline const OtlpConfigRow* OtlpConfigRowOf(runtimes::catalog::Runtime r) {
  return kOtlpConfigTable[static_cast<size_t>(r)];
}

}  // namespace wispen::endpoint::harness
