// The two DeepSeek Harness checks of the endpoint doctor: whether dsh can
// load the installed hook bridge, and whether DeepSeek Harness sessions that
// ran since the hooks were installed show up as live hook events. Neither
// fails: every problem becomes a warning with an evidence code and an
// action. The doctor runs them through DeepSeek Harness's doctor row when it
// finds dsh on this machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "runtimes/dsh/install/dsh.h"
#include "internal/endpoint/hooks/hookfiles.h"

namespace wispen::endpoint::doctor {

// "run `<install command>`" (or the packages to install by hand when the
// report knows no dsh version), then what to do until the bridge loads.
std::string dshBridgeAction(const std::string& profile,
                            const endpoint::hooks::DshBridgeReport& report);
// The "dsh_hook_bridge" check of a bridge report.
endpoint::diagnostics::Check dshHookBridgeCheckFor(bool path_mounted,
                                                   const endpoint::hooks::DshBridgeReport& report);
// The "dsh_hook_capture" check of the runtime log (and its parts .1 to .5),
// the hooks file and the DeepSeek Harness home.
endpoint::diagnostics::Check dshHookCaptureCheckAt(const std::string& log_path,
                                                   const std::string& hooks_file,
                                                   const std::string& dsh_home);

// The checks for the user-level hooks; none when the hooks are not
// installed (or have no bridge report, no hooks file, no resolvable home).
std::optional<endpoint::diagnostics::Check> defaultDshHookBridgeCheck();
std::optional<endpoint::diagnostics::Check> defaultDshHookCaptureCheck(const std::string& log_path);

// The two checks as the doctor runs them, each answering (check, applies):
// the defaults above unless a test replaces them.
extern std::function<std::pair<endpoint::diagnostics::Check, bool>()> dshHookBridgeCheck;
extern std::function<std::pair<endpoint::diagnostics::Check, bool>(const std::string&)>
    dshHookCaptureCheck;

// The checks of a detected DeepSeek Harness on the live log at `log_path`:
// the bridge check, then the capture check unless the bridge is unavailable
// (its capture could not have run).
std::vector<DoctorFinding> DshDetectedChecks(const std::string& log_path);

}  // namespace wispen::endpoint::doctor
