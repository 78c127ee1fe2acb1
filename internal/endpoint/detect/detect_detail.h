// What the whole scan and the kept session scan share.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/endpoint/detect/detect.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::detect::detail {

// Decodes a log line for the scan's first pass into `out` (a fresh event):
// true when the whole event was decoded; false when only the members that
// order, filter and route it were (timestamp, sequence, event action and
// category, session id, excerpt plan, message and the raw attributes' texts;
// the other members stay empty), the rest only checked. The line fails
// exactly when UnmarshalEvent fails on it, with its error.
Result<bool> DecodeForScan(std::string_view line, morvellanobserve::Event& out);

// UnmarshalEvent's event of the line, decoded straight from the text into
// the record where the line holds no empty list (the event then marks none
// present), by UnmarshalEvent otherwise or where the direct reading cannot
// settle the line.
Result<morvellanobserve::Event> DecodeWholeForScan(std::string_view line);

// The raw text of the first `"action":"..."` of the line, "" when none: a
// guess at the event's action that costs no decoding (it may be another
// member's, or escaped), so it may only choose what to try first.
std::string_view FirstActionText(std::string_view line);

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
