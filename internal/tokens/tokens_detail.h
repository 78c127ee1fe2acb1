// Private parts of internal/tokens shared by its files and its tests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tokens/tokens.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::tokens::detail {

using morvellanobserve::Event;
using morvellanobserve::Time;

// One usage-bearing event, reduced to what the report needs.
struct usageEvent {
  Time ts;
  int64_t order = 0;
  std::string action, name, endpoint, harness, session, user, model, repository, run;
  std::string traceID, spanID, parentSpanID;
  Usage usage;
  bool contextOnly = false;
  int64_t contextUsed = 0, contextLimit = 0;
  bool cumulative = false;
  std::string metricName, rawSource;
  Time sourceStart;
  std::string seriesField;
  Decimal seriesValue;
  std::string collectionMethod, codexSessionSource, tokenSource;
  // The model response (or message) the numbers belong to, trimmed: what
  // lets a polled record and a live one of the same request meet.
  std::string requestID;
};

// Times: zero-aware comparison helpers.
int CompareTime(const Time& a, const Time& b);
inline bool TimeBefore(const Time& a, const Time& b) { return CompareTime(a, b) < 0; }
Time ParseTime(std::string_view text);  // zero when it does not parse

std::string TrimLower(std::string_view s);
std::string userKey(std::string_view name, std::string_view uid);
std::string RunKey(const Event& e);
bool isLiveCollectionMethod(std::string_view method);

// The user context maps built from the context list.
struct UserContexts {
  std::map<std::string, std::string> session;        // endpoint\0harness\0session
  std::map<std::string, std::string> endpoint;       // endpoint\0harness
  std::map<std::string, std::string> endpointUser;   // endpoint\0harness\0user name
};
UserContexts sessionUserContexts(const std::vector<Event>& contexts);

// Per live scope key (endpoint\0harness\0session), live method to earliest start.
using LiveStarts = std::map<std::string, std::map<std::string, Time>>;
LiveStarts liveCaptureStarts(const std::vector<const std::vector<Event>*>& lists);

struct Resolved {
  std::vector<usageEvent> records;
  int64_t suppressed = 0;
};
Resolved resolveUsageEvents(const std::vector<Event>& events, const UserContexts& contexts,
                            const LiveStarts& starts, const Time& since);
// The pipeline after collection, over records already collected.
Resolved resolveRecords(std::vector<usageEvent> records, const LiveStarts& starts, const Time& since);

// The pipeline's steps, in order.
std::vector<usageEvent> collectUsageEvents(const std::vector<Event>& events, const UserContexts& contexts);
std::vector<usageEvent> preferCodexTurnSpans(std::vector<usageEvent> records);
std::vector<usageEvent> preferLiveOverPoll(std::vector<usageEvent> records, const LiveStarts& starts,
                                           const Time& since, int64_t* suppressed);
std::vector<usageEvent> dedupeOverlappingChannels(std::vector<usageEvent> records);
void resolveCumulativeSeries(std::vector<usageEvent>& records);
bool inSince(const Time& ts, const Time& since);

// Pricing of the records in place; the report's pricing summary.
bool requestScoped(const usageEvent& e);
PricingSummary priceUsageEvents(std::vector<usageEvent>& records, const pricing::Pricer& pricer);
std::optional<PricingOverrides> overridesSummary(const pricing::Pricer& pricer);
std::vector<int64_t> sortedInt64Keys(const std::map<int64_t, int64_t>& m);

// "%.4f"-style cell of an estimate.
// A count with a comma between each group of three digits (116,210,157).
std::string groupedCount(int64_t n);
std::string formatEstimate(const Usage& u);
std::string effectiveString(const Usage& u);

inline std::string TrimLower(std::string_view s) { return unicode::ToLower(sys::TrimSpace(s)); }

}  // namespace wispen::tokens::detail
