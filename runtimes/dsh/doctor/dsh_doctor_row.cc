// DeepSeek Harness's row of the endpoint doctor (internal/endpoint/
// diagnostics/doctor/doctor_row.h): a hook bridge that does not run is
// repaired by its own check's advice, its sessions read by its sync until
// then; a detected dsh gets its hook bridge and capture checks.
#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "runtimes/dsh/discover/discover.h"
#include "runtimes/dsh/doctor/dsh_doctor.h"

namespace wispen::endpoint::doctor {

constinit const DoctorRow doctor_rows::kDeepSeekHarness{
    .repair_action = runtimes::dsh::discover::RepairAction, .detected_checks = DshDetectedChecks};

}  // namespace wispen::endpoint::doctor
