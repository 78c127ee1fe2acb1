// What the trace commands share: the runtime log they read, the trace query
// their flags make, the one-time history offer, the filter warning, the
// progress line and the text forms of lists, statuses and diffs, plus the
// replaceable values tests swap (the browser, the interactive test, the
// prompt streams).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/endpoint/traces/traces.h"
#include "internal/endpoint/dashboard/history/history.h"
#include "internal/endpoint/dashboard/traces.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The terminal browser over a runtime log, keys from `in_fd`, drawing on
// `out_fd`.
extern std::function<Status(const std::string& log_path, int in_fd, int out_fd)> runTraceBrowser;
// Standard input and output are terminals and TERM is not "dumb" (any case).
bool defaultTraceInteractive();
extern std::function<bool()> traceInteractive;
// Where the history offer and the reset question read answers and write.
struct tracePromptStreams {
  int in_fd = 0;
  int out_fd = 2;
};
extern tracePromptStreams tracePrompt;

// The runtime log of the selected mode and --log-path.
std::string endpointTraceLogPath();
// The trace query of the flags (no harness, repository or time bounds).
endpoint::dashboard::TraceQuery endpointTraceQuery();
// endpointTraceQuery with --harness, --repository, --since and --until.
Result<endpoint::dashboard::TraceQuery> endpointTraceFilteredQuery();

// The once-per-user offer to create the history; never fails.
void offerTraceHistory(cli::Command& cmd, const std::string& log_path, bool hint);
// With a history, warns that event-level filters read the runtime log only.
void warnFilteredTraceHistory(cli::Command& cmd, const endpoint::dashboard::TraceQuery& query);
// Writes "\r  Reading the runtime log... N%" whenever the percentage moves.
endpoint::dashboard::history::ProgressFn historyProgress(cli::Writer& out);

// Runs of white space as one space, trimmed.
std::string collapseTraceSpace(std::string_view text);
// The text trimmed, each line behind two spaces.
std::string indentTraceText(std::string_view text);
// The first value that is not blank, trimmed; "" when none.
std::string traceFirstNonEmpty(std::initializer_list<std::string_view> texts);

// A trace whose session has findings in the log at `log_path` names their
// highest severity and count after its title.
void printPlainTraceList(cli::Writer& out, const morvellanobserve::TraceListResultV1& result,
                         const std::string& log_path);
void printTraceStoreStatus(cli::Writer& out, const std::string& log_path,
                           const endpoint::dashboard::history::HistoryStatus& status);

// The diff report and its cell formats.
void printPlainTraceDiff(cli::Writer& out, const endpoint::dashboard::TraceDiffResultV1& result);
void printDiffSet(cli::Writer& out, const std::vector<std::string>& only_a,
                  const std::vector<std::string>& only_b, int cap,
                  const std::vector<std::string>& both, int width);
std::string cleanTraceDiffCell(std::string_view text);
std::string truncatePlainCell(std::string_view text, int max);
std::string signedInt(int64_t n);
std::string formatUsageSource(const endpoint::dashboard::TraceDiffTokensV1& tokens);
std::string formatUSDDelta(double usd);

}  // namespace wispen::cmd
