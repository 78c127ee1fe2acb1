// What the endpoint doctor asks one runtime beyond the checks every runtime
// gets, as a row of plain data and function pointers: a repair of its own
// where installing its hooks alone does not help, a check of its own on its
// usage in the live log, and checks of its own when it is detected. Every runtime whose descriptor marks it
// (doctor_checks) defines its row, `doctor_rows::<enumerator>`, in its
// folder's doctor/; runtimes/tables/doctor_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::doctor {

// One finding of a runtime's own check; the doctor reports it with the
// runtime's id as its target.
struct DoctorFinding {
  std::string name;
  std::string status;
  std::string severity;
  std::string message;
  std::string evidence;
  std::string action;
};

struct DoctorRow {
  // The repair of a hook runtime whose telemetry is not enabled, where it
  // has one of its own; empty: install its hooks. Null: it never has.
  std::string (*repair_action)(const harness::Harness& h) = nullptr;
  // Its check on the live log at `log_path`; `repair` is the command that
  // repairs the endpoint in the doctor's mode. Null: it has none.
  std::optional<DoctorFinding> (*usage_check)(const std::string& log_path,
                                              std::string_view repair) = nullptr;
  // Its checks of its own when the doctor finds it on this machine, on the
  // live log at `log_path`, in the order they are reported. Null: none.
  std::vector<DoctorFinding> (*detected_checks)(const std::string& log_path) = nullptr;
};

// Whether the descriptor's runtime has a doctor row.
constexpr bool HasDoctorRow(const runtimes::catalog::Descriptor& d) { return d.doctor_checks; }

// One row per runtime of the list, defined in the runtime's doctor/ folder
// where HasDoctorRow holds (the others are declared and never defined).
namespace doctor_rows {
#define WISPEN_RUNTIME(E, folder) extern const DoctorRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace doctor_rows

// The row of `r`; null for a runtime with nothing of its own for the doctor.
const DoctorRow* DoctorRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::endpoint::doctor
