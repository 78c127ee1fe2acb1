// The browser's private pieces, shared by its sources and tests: the local
// store over the trace reads, the text operations of the views and the
// labels built from trace records.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/traceview/traceview.h"

namespace wispen::endpoint::traceview::detail {

// The trace reads the local store calls; tests replace them.
extern std::function<Result<mo::TraceListResultV1>(const std::filesystem::path&,
                                                   dashboard::TraceQuery)>
    readTraceList;
extern std::function<Result<std::optional<mo::TraceShowResultV1>>(
    const std::filesystem::path&, std::string_view, dashboard::TraceQuery)>
    showTrace;

// The findings of one session of a runtime log; tests replace it.
extern std::function<std::vector<TraceFinding>(const std::filesystem::path&, bool user_mode,
                                               std::string_view session)>
    sessionFindings;

// The Store over one runtime log: lists and shows fetched whole, in pages
// of 2000, each shown trace with its session's findings.
class localStore : public Store {
 public:
  explicit localStore(std::string log_path, bool user_mode = true)
      : logPath(std::move(log_path)), userMode(user_mode) {}
  Result<mo::TraceListResultV1> List(const std::string& query) const override;
  Result<ShowOutcome> Show(const std::string& id,
                           const std::vector<std::string>& eventTypes) const override;

  std::string logPath;
  bool userMode = true;
};

// The lines of the findings list at the top of the detail view (a heading
// and one line per finding, at most kShownFindings of them and a line for
// the rest); none without findings.
inline constexpr int kShownFindings = 3;
int findingLines(const Model& m);
// The lines the detail view spends on dates between the events it shows
// (one where an event's local date differs from the event before).
int dateLines(const Model& m);
// Whether the finding cites the event: by its record's id, or by the tool
// call id of a record the trace folded into it.
bool cites(const TraceFinding& finding, const mo::TraceEventV1& event);
// Whether one of the model's findings cites the event.
bool citedByFinding(const Model& m, const mo::TraceEventV1& event);

// Keeps the selected trace on the list page.
void ensureVisible(Model& m);
// Lowers detailScroll to the last page of the selected event's details.
void clampDetailScroll(Model& m);

// Line feeds turned into spaces, control characters escaped, then cut to
// `width` columns ending in "…" when cut; width <= 0 leaves the length.
std::string truncate(std::string_view text, int width);
// truncate, then padded with spaces to exactly `width` columns.
std::string fit(std::string_view text, int width);
// Split at line feeds (a trailing carriage return dropped, control
// characters escaped), each piece wrapped at `width` columns between words
// (wordWrap); an empty piece is one empty line.
std::vector<std::string> wrapLines(std::string_view text, int width);
// One line's words fitted into lines of `width` columns: a line breaks at a
// blank (which goes with the break), a line's first word keeps the blanks
// before it, and only a word wider than a line is cut inside.
std::vector<std::string> wordWrap(std::string_view text, int width);
// ("Tue, Mar 4 2025", "21:05:07") in the local zone; ("Unknown date",
// "--:--:--") for a text that is no RFC 3339 time.
std::pair<std::string, std::string> eventTime(std::string_view timestamp);
// "Tue, Mar 4 2025 21:05:07" in the local zone; the text itself when it is
// no RFC 3339 time, "" for a blank one.
std::string localStamp(std::string_view timestamp);
// Whether event `i` starts a new local date after the event before it.
bool opensDate(const std::vector<mo::TraceEventV1>& events, int i);
// The runtime's display name for a harness name (its descriptor's
// display_name); the name itself for one the catalogue does not know.
std::string runtimeName(std::string_view harness);

// The heading and labelled sections of one event, wrapped at `width`.
std::vector<std::string> eventDetails(int width, const mo::TraceEventV1& event);
std::string eventTitle(const mo::TraceEventV1& event);
// ("Tue, Mar 4", "9:05 PM") in the local zone; ("Unknown date", "--:--")
// for a timestamp that is no RFC 3339 time.
std::pair<std::string, std::string> displayTime(std::string_view timestamp);
std::string tracePath(const mo::TraceSummaryV1& summary);
std::string contentLabel(const mo::TraceSummaryV1& summary);
std::string sharingLabel(const mo::TraceSummaryV1& summary);
std::string traceUsageLabel(const mo::TraceSummaryV1& summary);
std::vector<std::string> sharingLines(const mo::TraceSummaryV1& summary);
// First index and end of the five-event window around `selected`.
std::pair<int, int> eventWindow(int count, int selected);

}  // namespace wispen::endpoint::traceview::detail
