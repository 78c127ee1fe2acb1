// The one file Vector reads from its beginning at a connect: an
// organisation's lines an earlier connection never had confirmed, then the
// recent session backfill (lines the session collectors wrote, newest kept
// within a byte budget). Staged whole beside the runtime log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/morvellan/state.h"
#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::morvellan {

// The longest line staging reads.
inline constexpr size_t kMaxBackfillLine = 66560;

// The session backfill's window: lines stamped before `Since` are left out
// (the zero time: no limit); `MaxBytes` caps the bytes kept, each line with
// its newline (0 or less: no limit).
struct BackfillOptions {
  std::chrono::system_clock::time_point Since{};
  int64_t MaxBytes = 0;
};

struct BackfillResult {
  std::string Path;
  int64_t Events = 0;
  int64_t Bytes = 0;
  int64_t Sessions = 0;
  bool Trimmed = false;
};
// {"path","events","bytes","sessions"} and "trimmed" when true, compact.
std::string BackfillResultJSON(const BackfillResult& r);

// The harness name, a NUL byte and the session id of a runtime-log line that
// parses and has a session id; nullopt otherwise.
std::optional<std::string> lineSession(std::string_view line);
// Whether a line belongs to the session backfill (it holds "poll" in quotes,
// parses, was collected by "poll", and when `since` is set its timestamp
// parses and is not earlier), and its session key.
std::pair<std::optional<std::string>, bool> historyLine(
    std::string_view line, std::chrono::system_clock::time_point since);

// What eachLine met besides the lines it handed on.
struct LineStats {
  int64_t too_long = 0;  // lines longer than kMaxBackfillLine, skipped
};
// Splits the descriptor's bytes from `from` to `to` (to < 0: to the end) at
// newlines (a carriage return before one is dropped), skips empty lines and
// hands each line to `fn`, stopping at its first error. A line longer than
// kMaxBackfillLine is skipped and counted, so that one long line cannot end
// every later staging.
Status eachLine(int fd, int64_t from, int64_t to, const fs::path& name,
                const std::function<Status(std::string_view)>& fn, LineStats& stats);
// eachLine over the file found again with vectorcheckpoint::Open; nothing
// (and no error) when no file matches.
Status scanLines(const fs::path& log_path, const vectorcheckpoint::File& file, int64_t from,
                 int64_t to, const std::function<Status(std::string_view)>& fn, LineStats& stats);

// Builds cloud-backfill.jsonl beside the log (see the folder's header): the
// lines file's lines, the ledger's unconfirmed ranges of the retained files
// (oldest first), then with `options` the session backfill. Nothing staged
// removes an old backfill file. Skipped long lines are reported on `messages`
// ("Session backfill: skipped N line(s) longer than 66560 bytes").
Result<BackfillResult> stageConnection(const fs::path& log_path,
                                       const std::vector<vectorcheckpoint::File>& files,
                                       const forwardLedger* ledger,
                                       const std::optional<fs::path>& lines_path,
                                       const std::optional<BackfillOptions>& options,
                                       cli::Writer* messages = nullptr);

// Removes the backfill file of the log; a missing one (or an empty log path)
// is success.
Status RemoveBackfill(const fs::path& log_path);

}  // namespace wispen::endpoint::morvellan

namespace wispen::context {
class Context;
}  // namespace wispen::context

namespace wispen::endpoint::morvellan {

// What the cloud is told after a connect staged a backfill.
struct BackfillReport {
  int64_t SessionCount = 0;
  int64_t EventCount = 0;
};

// The delay a Retry-After value asks for: a whole number of seconds, or an
// HTTP date (IMF-fixdate, RFC 850 or asctime form) less `now`; clamped to 0
// to 5 seconds; nullopt for an empty or unreadable value.
std::optional<std::chrono::nanoseconds> backfillReportRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

// Waits `d`; true when the time passed, false when `ctx` ended first.
// Replaceable.
bool DefaultBackfillReportWait(const context::Context& ctx, std::chrono::nanoseconds d);
extern std::function<bool(const context::Context&, std::chrono::nanoseconds)> backfillReportWait;

// Tells the ingest API at `ingest_url` (https, or http to a loopback host;
// otherwise nothing is sent) how much was staged, with the mode's device key
// (none: nothing is sent): POST /v1/ingest/backfill, at most five attempts
// within 15 seconds, retrying transport failures, 429 and 5xx after the
// backoff (0.5 s doubling) or Retry-After. Advisory: nothing is returned or
// printed. Replaceable.
void DefaultReportBackfill(const context::Context& ctx, bool user_mode,
                           const std::string& ingest_url, const BackfillReport& report);
extern std::function<void(const context::Context&, bool, const std::string&,
                          const BackfillReport&)>
    ReportBackfill;

}  // namespace wispen::endpoint::morvellan
