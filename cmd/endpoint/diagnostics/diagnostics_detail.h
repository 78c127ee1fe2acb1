// What the doctor's files in cmd/endpoint/diagnostics/ share.
#pragma once

#include "cmd/endpoint/diagnostics/doctor.h"
#include "internal/endpoint/diagnostics/doctor/checks.h"

namespace wispen::cmd {

// The doctor's row helpers, from internal/endpoint/diagnostics/doctor/.
using endpoint::doctor::DoctorCheck;
using endpoint::doctor::HarnessCheckWith;
using endpoint::doctor::kDoctorAsRoot;

}  // namespace wispen::cmd
