// What the diagnostics commands hand to support and write to prove the
// pipeline: the configuration with its secrets hidden, JSON files of the
// bundle, per-event summaries with a line hash and the raw log copy, the
// synthetic validation event, the log-writable check and the metadata-hash
// key check of the doctor.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/endpoint/diagnostics/diagnostics.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::diagnostics {

// A copy whose Splunk and Falcon HEC tokens (when set) and every OTLP
// forward header value read "[REDACTED]"; the input is untouched.
runtimelog::config::Config redactConfig(const runtimelog::config::Config& cfg);

// Writes already-encoded JSON laid out with a two-space indent and a final
// line feed to `path`, mode 0644, replacing the file.
Status writeJSONFile(const std::string& path, std::string_view json);

// The hash of one runtime-log line ("" for none).
using LineHash = std::function<std::string(std::string_view)>;
// The endpoint's forwarding metadata decides: unreadable (a keyed mode whose
// key cannot be read) gives no hash; no metadata-only forwarding or mode
// "plain" the lower-case hex SHA-256 of the line; otherwise the digest's
// hash ("hmac:..." keyed, nothing for "omit").
LineHash bundleLineHash();

// "event-summaries.json" in `folder` from the live log (an empty array for
// a missing log, which also writes no raw copy), and with `include_raw` the
// log's bytes as "runtime.raw.jsonl" (0600). Lines that do not decode as an
// event are skipped. A read error other than a missing file is returned.
Status writeEventBundleFiles(const std::string& folder, const std::string& log_path,
                             bool include_raw, const LineHash& line_hash);

// The validation event of a destination type with the program's version: the
// destination table's mode and message, "local_jsonl" and the pipeline
// message for a type without a row.
morvellanobserve::Event syntheticEvent(std::string_view destination_type,
                                       const std::string& agent_version);

// "runtime_log_writable": creates the log's folder (0755) and opens the log
// for appending (created 0644 when missing), leaving an empty file behind.
Check checkLogWritable(const runtimelog::config::Config& cfg);

// The "metadata_hash_key" check, and whether it applies (connected in the
// mode, metadata-only privacy, a hash mode other than "plain").
std::pair<Check, bool> metadataHashKeyCheck(bool user_mode);

}  // namespace wispen::endpoint::diagnostics
