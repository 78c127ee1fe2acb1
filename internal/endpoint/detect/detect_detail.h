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

// While the kept findings scan reads, the line places of the sessions
// none of whose lines came among the last this many (and that hold more
// than a few) go to its spill file, so that a first read does not hold a
// place for every event of the log. Tests make it small.
inline size_t session_scan_quiet_lines = 32768;
inline size_t session_scan_few_places = 8;

}  // namespace wispen::endpoint::detect::detail
