// The lens data of a trace or of a session folded as one trace.
#include <algorithm>

#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/tokens/tokens.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/lens/lens_data_json.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/rule.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::endpoint::dashboard {

namespace {

mo::LensTokenTotalsV1 totalsOf(const tokens::Usage& u) {
  return mo::LensTokenTotalsV1{u.input_tokens,
                               u.output_tokens,
                               u.cache_read_input_tokens,
                               u.cache_creation_input_tokens,
                               u.cache_creation_1h_input_tokens,
                               u.reasoning_output_tokens,
                               u.cost_usd};
}

std::vector<Event> eventsOf(const std::vector<EventRecord>& records) {
  std::vector<Event> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.event);
  return out;
}

}  // namespace

bool fitLensEvents(mo::TraceBundleV1& bundle, int64_t budget) {
  int64_t total = 0;
  for (size_t i = 0; i < bundle.events.size(); ++i) {
    total += static_cast<int64_t>(json::Marshal(bundle.events[i]).size()) + 1;
    if (total > budget) {
      bundle.events.resize(i);
      if (bundle.range) {
        bundle.range->returned_events = static_cast<int64_t>(i);
        bundle.range->limit = static_cast<int64_t>(i);
      }
      return true;
    }
  }
  return false;
}

namespace {

// The findings over the records, whose events (in the same order) are
// handed over in `events`.
Result<mo::LensFindingsV1> scanFindings(const std::vector<EventRecord>& records, std::vector<Event> events,
                                        bool user_mode, std::string_view rules_dir) {
  if (records.empty()) return errors::New("no live events to scan");
  auto scan = detect::Scan(user_mode, rules_dir, [&]() -> Result<std::vector<Event>> {
    // An event without an id gets its record's, so findings can point at it.
    for (size_t i = 0; i < events.size() && i < records.size(); ++i) {
      if (events[i].event.id.empty()) events[i].event.id = records[i].id;
    }
    return std::move(events);
  });
  if (!scan) return scan.error();
  std::map<std::string, std::map<std::string, std::string>> taxonomy;
  for (const auto& c : scan->rules) taxonomy[c.rule().id] = c.rule().taxonomy;
  mo::LensFindingsV1 out;
  out.rules_evaluated = static_cast<int64_t>(scan->rules.size());
  for (const auto& f : scan->findings) {
    mo::LensFindingV1 item{f.rule_id, f.title, f.severity, f.posture, f.reason, {}, {}};
    if (auto it = taxonomy.find(f.rule_id); it != taxonomy.end()) item.taxonomy = it->second;
    for (const auto& e : f.events) {
      if (!e.event.id.empty()) item.event_ids.push_back(e.event.id);
    }
    out.items.push_back(std::move(item));
  }
  out.skipped = detect::SkippedStrings(scan->skipped);
  out.invalid = detect::InvalidStrings(scan->invalid);
  for (const auto& failure : scan->failures) {
    if (std::find(out.failed.begin(), out.failed.end(), failure.rule_id) == out.failed.end()) {
      out.failed.push_back(failure.rule_id);
    }
  }
  return out;
}

}  // namespace

Result<mo::LensFindingsV1> lensFindings(const std::vector<EventRecord>& records, bool user_mode,
                                        std::string_view rules_dir) {
  return scanFindings(records, eventsOf(records), user_mode, rules_dir);
}

std::optional<mo::LensTokenCoverageV1> lensTokenCoverage(const std::vector<Event>& events,
                                                         std::string_view runtime) {
  std::string name = mo::NormalizeHarnessName(sys::TrimSpace(runtime));
  if (name.empty() || events.empty()) return std::nullopt;
  auto report = tokens::Coverage(events, {});
  for (const auto& row : report.runtimes) {
    if (row.harness == name) return mo::LensTokenCoverageV1{row.harness, row.status, row.expectation, row.reason};
  }
  return std::nullopt;
}

std::optional<mo::LensTokenUsageV1> lensTokenUsage(const std::vector<Event>& events) {
  if (events.empty()) return std::nullopt;
  auto report = tokens::aggregate(events, events, tokens::AggregateOptions{});
  mo::LensTokenUsageV1 out;
  out.totals = totalsOf(report.totals);
  out.events_with_usage = report.events_with_usage;
  for (const auto& g : report.by_model) {
    out.by_model.push_back(mo::LensTokenModelV1{g.key, totalsOf(g.usage), g.usage.events});
  }
  return out;
}

mo::LensDataV1 lensDataFromShow(const std::vector<EventRecord>& records, bool user_mode,
                                std::string_view rules_dir, mo::TraceShowResultV1 show) {
  mo::LensDataV1 data;
  data.api_version = std::string(mo::kLensDataAPIVersion);
  // The events move into the bundle instead of being copied: a long trace
  // holds tens of thousands of them.
  std::vector<mo::TraceEventV1> trace_events = std::move(show.events);
  show.events.clear();
  data.trace = TraceBundleFromShow(LensProgramVersion, show);
  data.trace.events = std::move(trace_events);
  data.truncated = fitLensEvents(data.trace, kLensEventBudget);
  std::vector<Event> events = eventsOf(records);
  data.token_coverage = lensTokenCoverage(events, show.trace.harness.name);
  data.token_usage = lensTokenUsage(events);
  // The scan goes last so it can take the events instead of a copy.
  if (auto findings = scanFindings(records, std::move(events), user_mode, rules_dir)) {
    data.findings = std::move(*findings);
  }
  return data;
}

Result<std::pair<mo::LensDataV1, bool>> BuildLensData(const fs::path& log_path, std::string_view trace_id,
                                                      bool user_mode, std::string_view rules_dir) {
  TraceQuery query;
  query.events.unlimited = true;
  auto shown = ShowTrace(log_path, trace_id, query);
  if (!shown) return shown.error();
  if (!*shown) return std::pair{mo::LensDataV1{}, false};
  std::vector<EventRecord> records;
  auto walk = StreamEventRecords(log_path, [&](EventRecord&& r) -> Status {
    if (mo::TraceProjectionID(r.event) == trace_id) records.push_back(std::move(r));
    return {};
  });
  if (!walk) return walk.error();
  return std::pair{lensDataFromShow(records, user_mode, rules_dir, std::move(**shown)), true};
}

Result<std::pair<mo::LensDataV1, bool>> BuildSessionLensData(const fs::path& log_path,
                                                             std::string_view session_id, bool user_mode,
                                                             std::string_view rules_dir) {
  // The trace form "session:<runtime>:<id>" names the same session.
  if (session_id.starts_with("session:")) {
    std::string_view rest = session_id.substr(8);
    if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0)
      session_id = rest.substr(colon + 1);
  }
  EventQuery query;
  query.session = std::string(session_id);
  query.unlimited = true;
  auto read = ReadEvents(log_path, query);
  if (!read) return read.error();
  std::vector<EventRecord> records;
  records.reserve(read->events.size());
  for (auto& r : read->events) {
    if (r.event.session && r.event.session->id == session_id) records.push_back(std::move(r));
  }
  if (records.empty()) return std::pair{mo::LensDataV1{}, false};
  logread::SortRecordsAppendOrder(records);

  std::string runtime = mo::NormalizeHarnessName(records.front().event.harness.name);
  if (runtime.empty()) runtime = std::string(sys::TrimSpace(records.front().event.harness.name));
  std::string trace_id = "session:" + runtime + ":" + std::string(session_id);
  traceFold fold = newTraceFold(trace_id, records.front().event);
  for (const auto& r : records) {
    mo::TraceEventV1 te = mo::TraceEventFromEvent(r.id, 0, r.event);
    te.channels = detail::RawString(r.event, mo::kChannelsRawKey);
    fold.add(r.event, std::move(te));
  }

  mo::TraceShowResultV1 show;
  show.trace = fold.summary();
  show.events = fold.builder.Events();
  show.spans = mo::TraceSpans(show.events);
  auto n = static_cast<int64_t>(show.events.size());
  show.range = mo::TraceRangeV1{n, n, 1, n, 0};
  return std::pair{lensDataFromShow(records, user_mode, rules_dir, std::move(show)), true};
}

std::string EncodeLensData(const mo::LensDataV1& data, bool indent) {
  json::WriteOptions options;
  options.indent = indent;
  return json::Marshal(data, options);
}

}  // namespace wispen::endpoint::dashboard
