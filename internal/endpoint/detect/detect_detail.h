// What the whole scan and the kept session scan share.
#pragma once

#include <string_view>

#include "internal/endpoint/detect/detect.h"

namespace wispen::endpoint::detect::detail {

// Loads and compiles the active rules into a fresh result. Errors: "load
// rules: %w", the NoRulesError, "compile rule %q: %w".
Result<ScanResult> PrepareScan(bool user_mode, std::string_view rules_dir);

}  // namespace wispen::endpoint::detect::detail
