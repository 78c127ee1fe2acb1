// What the whole scan and the kept session scan share.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/endpoint/detect/detect.h"

namespace wispen::endpoint::detect::detail {

// Loads and compiles the active rules into a fresh result. Errors: "load
// rules: %w", the NoRulesError, "compile rule %q: %w".
Result<ScanResult> PrepareScan(bool user_mode, std::string_view rules_dir);

// About how many events SessionScan evaluates at once: the sessions a Read
// touched go to one evaluation after another, each of whole sessions that
// together hold up to this many events (a larger session is one of its
// own), so a first read holds the events of one such group, not the log's.
// Tests make it small.
inline size_t session_scan_batch_events = 65536;

}  // namespace wispen::endpoint::detect::detail
