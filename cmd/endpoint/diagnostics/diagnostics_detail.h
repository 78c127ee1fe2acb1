// What the doctor's files in cmd/endpoint/diagnostics/ share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/endpoint/diagnostics/doctor.h"
#include "internal/endpoint/harness/harness.h"

namespace wispen::cmd {

// Appended to a suggested command that needs root.
inline constexpr std::string_view kDoctorAsRoot = " (as root)";

// One check of the doctor's result.
inline Check DoctorCheck(std::string name, std::string target, std::string status,
                         std::string severity, std::string message, std::string evidence,
                         std::string action = "") {
  return Check{std::move(name),    std::move(target),   std::move(status), std::move(severity),
               std::move(message), std::move(evidence), std::move(action)};
}

// The harness check once whether the runtime's events reached the log is
// known (asked only for a detected runtime with telemetry enabled).
Check HarnessCheckWith(bool user_mode, const endpoint::harness::Harness& h,
                       const std::function<bool()>& observed);

}  // namespace wispen::cmd
