// The local store: the browser holds every matching trace and every shown
// event in memory, fetched from the trace reads in pages of the largest
// size they serve.
#include "internal/endpoint/traceview/traceview_detail.h"

#include "internal/endpoint/detect/detect.h"

namespace wispen::endpoint::traceview::detail {

namespace {
constexpr int64_t kPageSize = 2000;
}  // namespace

std::function<Result<mo::TraceListResultV1>(const std::filesystem::path&, dashboard::TraceQuery)>
    readTraceList = dashboard::ReadTraceList;
std::function<Result<std::optional<mo::TraceShowResultV1>>(const std::filesystem::path&,
                                                           std::string_view, dashboard::TraceQuery)>
    showTrace = dashboard::ShowTrace;
std::function<std::vector<TraceFinding>(const std::filesystem::path&, bool, std::string_view)>
    sessionFindings = [](const std::filesystem::path& log, bool user_mode, std::string_view session) {
      // The session's findings as the views list them (SessionFindingList),
      // with the call ids of the events they cite.
      std::vector<TraceFinding> out;
      if (session.empty()) return out;
      auto scan = detect::ScanLog(user_mode, "", log, session, nullptr);
      if (!scan) return out;
      for (auto& f : scan->findings) {
        if (f.session_id != session) continue;
        TraceFinding t{std::move(f.rule_id), std::move(f.title), std::move(f.severity), std::move(f.reason), {}};
        for (const auto& e : f.events) {
          if (!e.event.id.empty()) t.event_ids.push_back(e.event.id);
          if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call && !e.gen_ai->tool->call->id.empty())
            t.tool_call_ids.push_back(e.gen_ai->tool->call->id);
          if (e.command && !e.command->command.empty()) t.commands.push_back(e.command->command);
        }
        out.push_back(std::move(t));
      }
      return out;
    };

Result<mo::TraceListResultV1> localStore::List(const std::string& query) const {
  mo::TraceListResultV1 out;
  for (int64_t page = 1;; ++page) {
    dashboard::TraceQuery q;
    q.events.text = query;
    q.Limit = kPageSize;
    q.Page = page;
    auto got = readTraceList(logPath, std::move(q));
    if (!got) return got.error();
    std::vector<mo::TraceSummaryV1> traces = std::move(got->traces);
    const bool truncated = got->truncated;
    const int64_t matched = got->total_matched;
    if (page == 1) out = std::move(*got);
    for (auto& t : traces) out.traces.push_back(std::move(t));
    const auto count = static_cast<int64_t>(out.traces.size());
    if (!truncated || count >= matched) {
      out.truncated = false;
      break;
    }
    if (traces.empty()) {
      out.truncated = true;
      break;
    }
  }
  out.returned = static_cast<int64_t>(out.traces.size());
  out.limit = out.returned;
  out.page = 1;
  return out;
}

Result<ShowOutcome> localStore::Show(const std::string& id,
                                     const std::vector<std::string>& eventTypes) const {
  ShowOutcome out;
  int64_t offset = 1;
  for (bool first = true;; first = false) {
    dashboard::TraceQuery q;
    q.EventTypes = eventTypes;
    q.Limit = kPageSize;
    q.Offset = offset;
    auto got = showTrace(logPath, id, std::move(q));
    if (!got) return got.error();
    if (!*got) return ShowOutcome{};
    mo::TraceShowResultV1& page = **got;
    if (first) {
      out.result = page;
      out.result.events.clear();
    }
    const auto returned = static_cast<int64_t>(page.events.size());
    for (auto& e : page.events) out.result.events.push_back(std::move(e));
    offset += returned;
    if (returned == 0 || page.range.total_events <= static_cast<int64_t>(out.result.events.size()))
      break;
  }
  const auto count = static_cast<int64_t>(out.result.events.size());
  out.result.range.offset = 1;
  out.result.range.limit = count;
  out.result.range.returned_events = count;
  out.found = true;
  if (out.result.trace.session && !out.result.trace.session->id.empty())
    out.findings = sessionFindings(logPath, userMode, out.result.trace.session->id);
  return out;
}

}  // namespace wispen::endpoint::traceview::detail
