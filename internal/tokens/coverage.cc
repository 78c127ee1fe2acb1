// Capture coverage: per runtime, whether its token telemetry arrived, and how
// usage is expected to arrive for it at all.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::tokens {

namespace {

struct expectationRow {
  std::string_view harness, expectation, reason;
};

constexpr std::string_view kReported = "reported", kGeneric = "generic_otlp", kNone = "none";
constexpr std::string_view kNoHookTokens = "hook payloads carry no token counts";
constexpr std::string_view kSemconvOnly = "only if it emits OTel GenAI semconv usage";

// Sources of usage that are no runtime of the catalogue; a runtime's own
// expectation is its descriptor's token_usage.
constexpr expectationRow kOtherSources[] = {
    {"morvellan_observe", kReported, "SDK spans carry semconv usage"},
    {"factory_droid", kGeneric, kSemconvOnly},
};

void expectationFor(const std::string& harness, std::string* expectation, std::string* reason) {
  for (const expectationRow& row : kOtherSources) {
    if (row.harness == harness) {
      *expectation = row.expectation;
      *reason = row.reason;
      return;
    }
  }
  bool found = false;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (found) return;
    if (d.harness == harness && !d.token_usage.empty()) {
      *expectation = d.token_usage;
      *reason = d.token_usage_reason;
      found = true;
    } else if (!d.cloud_harness.empty() && d.cloud_harness == harness) {
      // Its cloud agents' events carry no token counts either.
      *expectation = kNone;
      *reason = kNoHookTokens;
      found = true;
    }
  });
  if (found) return;
  *expectation = kGeneric;
  *reason = "unrecognized runtime; usage is read only from OTel GenAI semconv names";
}

int statusRank(const std::string& status) {
  if (status == "silent") return 0;
  if (status == "covered") return 1;
  if (status == "inactive") return 2;
  return 3;
}

struct counters {
  int64_t events = 0, usageEvents = 0, tokens = 0;
  bool installed = false;
};

std::string coverageName(std::string_view name) {
  return morvellanobserve::NormalizeHarnessName(sys::TrimSpace(name));
}

}  // namespace

std::vector<std::string> InstalledRuntimes(const std::vector<InstalledConfig>& configs) {
  std::set<std::string> names;
  for (const InstalledConfig& c : configs) {
    if (!c.Exists || !c.WispenManaged) continue;
    std::string name(sys::TrimSpace(c.Runtime));
    if (!name.empty()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

CoverageReport Coverage(const std::vector<morvellanobserve::Event>& events,
                        const std::vector<std::string>& installed) {
  std::map<std::string, counters> byHarness;
  for (const std::string& name : installed) {
    std::string h = coverageName(name);
    if (!h.empty()) byHarness[h].installed = true;
  }
  for (const auto& e : events) {
    std::string h = coverageName(e.harness.name);
    if (!h.empty()) ++byHarness[h].events;
  }
  detail::UserContexts users = detail::sessionUserContexts(events);
  detail::LiveStarts starts = detail::liveCaptureStarts({&events});
  detail::Resolved resolved = detail::resolveUsageEvents(events, users, starts, morvellanobserve::Time{});
  for (const detail::usageEvent& r : resolved.records) {
    if (r.contextOnly) continue;
    std::string h = coverageName(r.harness);
    if (h.empty()) continue;
    counters& c = byHarness[h];
    ++c.usageEvents;
    c.tokens += r.usage.TotalTokens();
  }
  CoverageReport report;
  for (const auto& [h, c] : byHarness) {
    RuntimeCoverage row;
    row.harness = h;
    expectationFor(h, &row.expectation, &row.reason);
    row.installed = c.installed;
    row.events = c.events;
    row.usage_events = c.usageEvents;
    row.tokens = c.tokens;
    if (c.usageEvents >= 1) {
      row.status = "covered";
    } else if (c.events == 0) {
      row.status = "inactive";
    } else if (row.expectation == kNone) {
      row.status = "not_instrumented";
    } else {
      row.status = "silent";
    }
    if (row.status == "silent") ++report.silent;
    if (row.status == "covered") ++report.covered;
    report.runtimes.push_back(std::move(row));
  }
  report.total_events = static_cast<int64_t>(events.size());
  std::stable_sort(report.runtimes.begin(), report.runtimes.end(),
                   [](const RuntimeCoverage& a, const RuntimeCoverage& b) {
                     const int ra = statusRank(a.status), rb = statusRank(b.status);
                     if (ra != rb) return ra < rb;
                     if (a.tokens != b.tokens) return a.tokens > b.tokens;
                     return a.harness < b.harness;
                   });
  return report;
}

}  // namespace wispen::tokens
