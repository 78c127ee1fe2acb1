// goose's row of the endpoint doctor (internal/endpoint/diagnostics/doctor/
// doctor_row.h): Wispen's plug-in disabled in its config or shadowed by a
// project's plug-in folder is not undone by an install, so it gives its own
// repair.
#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "runtimes/goose/discover/discover.h"

namespace wispen::endpoint::doctor {

constinit const DoctorRow doctor_rows::kGoose{.repair_action =
                                                  runtimes::goose::discover::RepairAction};

}  // namespace wispen::endpoint::doctor
