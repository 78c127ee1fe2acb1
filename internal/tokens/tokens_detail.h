// Private parts of internal/tokens shared by its files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tokens/tokens.h"
#include "lib/statebytes/statebytes.h"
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
  std::string collectionMethod, storeSource, tokenSource;
  // The model response (or message) the numbers belong to, trimmed: what
  // lets a polled record and a live one of the same request meet.
  std::string requestID;
  // An agent invocation's span, whose usage is the sum of the model calls
  // it made (the generative-AI conventions' invoke_agent operation).
  bool aggregate = false;
};

// The bytes of a saved report builder's state (ReportBuilder::Save) and of
// the spill's records, written in order and read back in the same order.
struct SavedOut : statebytes::Writer {
  explicit SavedOut(std::string& out) : statebytes::Writer(out) {}
  void T(const Time& t) {
    I(t.unix_seconds);
    I(t.nanos);
    I(t.offset_seconds);
  }
};
// Reads what SavedOut wrote; a read past the end or of a value out of its
// range fails the reader for good (ok() false) and gives zero.
struct SavedIn : statebytes::Reader {
  using statebytes::Reader::Reader;
  Time T() {
    Time t;
    t.unix_seconds = I();
    t.nanos = I32();
    t.offset_seconds = I32();
    return ok() ? t : Time{};
  }
};

// A sum's counters and exact amounts as a saved state holds them.
void SaveUsage(SavedOut& w, const Usage& u);
bool RestoreUsage(SavedIn& r, Usage& u);

// Times: zero-aware comparison helpers.
int CompareTime(const Time& a, const Time& b);
inline bool TimeBefore(const Time& a, const Time& b) { return CompareTime(a, b) < 0; }
Time ParseTime(std::string_view text);  // zero when it does not parse

std::string TrimLower(std::string_view s);
std::string userKey(std::string_view name, std::string_view uid);
std::string RunKey(const Event& e);
bool isLiveCollectionMethod(std::string_view method);
// The raw `token_source` of an event: the string member of `raw`, else that
// of an object member of `raw` (a collector that keeps its raw attributes
// under a name of its own); null when neither holds one.
const std::string* RawTokenSource(const Event& e);
const std::string* RawTokenSource(const std::map<std::string, json::Value>& raw);
// Cuts an event's `raw` to what SlimForUsage keeps of it: the string
// attributes the usage records read, the token source and each runtime
// store's provenance source. The kept entries stay where they are, so that
// an event that holds only what is kept (most do) costs no new map.
void SlimRawForUsage(std::map<std::string, json::Value>& raw);

// The runtimes' token facts that records are compared against, from their
// descriptors: the non-empty values of one field, in list order.
const std::vector<std::string_view>& TurnSpanSources();
const std::vector<std::string_view>& TurnUsageMetrics();
const std::vector<std::string_view>& StoreProvenanceKeys();

// The user context maps built from the context list.
struct UserContexts {
  std::map<std::string, std::string> session;        // endpoint\0harness\0session
  std::map<std::string, std::string> endpoint;       // endpoint\0harness
  std::map<std::string, std::string> endpointUser;   // endpoint\0harness\0user name
};
UserContexts sessionUserContexts(const std::vector<Event>& contexts);

// The same maps built one event at a time in any order: of the session's
// context records the last by place names the user, else the first of its
// other records; the host-wide maps keep a user only while every context
// record agrees on it.
class UserContextsBuilder {
 public:
  void Add(const Event& e, const EventPlace& place);
  UserContexts Finish();
  // What was added so far, for a saved state; Restore reads it into a
  // builder that took nothing (false when the bytes are not one).
  void Save(SavedOut& w) const;
  bool Restore(SavedIn& r);

 private:
  struct placed {
    EventPlace place;
    std::string user;
  };
  std::map<std::string, placed> context_, other_;
  UserContexts out_;
  std::set<std::string> ambiguousEndpoint_, ambiguousUser_;
};

// The user a usage record is attributed to: its session's context user,
// else the host's user of that name, else the host's only user; `r.user`
// holds the record's own user on entry. `userName` is the event's user name
// trimmed and lower-cased.
void attributeUser(usageEvent& r, bool hasSession, const std::string& userName, const UserContexts& contexts);
// attributeUser over records handed over one after another: worked out
// again only when a record's host, runtime, session, own user or user name
// differs from the record's before it, as a session's records mostly share
// them.
class UserAttribution {
 public:
  explicit UserAttribution(const UserContexts& contexts) : contexts_(contexts) {}
  void Attribute(usageEvent& r, bool hasSession, const std::string& userName);

 private:
  const UserContexts& contexts_;
  bool known_ = false, hasSession_ = false;
  std::string endpoint_, harness_, session_, own_, userName_, user_;
};

// One event's usage record (user left as its own); false for an event that
// carries neither usage nor context. `needsModel` tells a context-only
// record that takes its session's last declared model. `at`, when given,
// is the event's time as ParseTime reads it.
bool collectOne(const Event& e, int64_t order, usageEvent& r, bool* needsModel, const Time* at = nullptr);
// The model an event declares for its session ("" when none).
std::string declaredModel(const Event& e);
// The key of a record's session (host, runtime and session, lower-cased).
std::string recordSessionKey(const usageEvent& r);

// Earliest start of the turn spans (the records a runtime's OTLP trace spans
// make, each one turn's usage) per source (host, runtime, model).
using SpanStarts = std::map<std::string, Time>;
void noteTurnSpanStart(SpanStarts& starts, const usageEvent& r);
// For a turn span: true, the key noteTurnSpanStart files it under and the
// start it notes.
bool turnSpanStart(const usageEvent& r, std::string& key, Time& start);
bool isTurnSpan(const usageEvent& r);

// Per live scope key (endpoint\0harness\0session), live method to earliest start.
using LiveStarts = std::map<std::string, std::map<std::string, Time>>;
LiveStarts liveCaptureStarts(const std::vector<const std::vector<Event>*>& lists);
void noteLiveStart(LiveStarts& starts, const Event& e);
// noteLiveStart for a capture LiveCaptureKey gave.
void noteLiveCapture(LiveStarts& starts, const LiveCapture& cap);

struct Resolved {
  std::vector<usageEvent> records;
  int64_t suppressed = 0;
  // With resolveRecords' `times`: the times of the records suppressed, each
  // inside the window or not (a window given later counts those inside).
  std::vector<Time> suppressedTimes;
};
Resolved resolveUsageEvents(const std::vector<Event>& events, const UserContexts& contexts,
                            const LiveStarts& starts, const Time& since);
// The pipeline after collection, over records already collected; the turn
// span starts are those of `spans` when given, else of the records.
Resolved resolveRecords(std::vector<usageEvent> records, const LiveStarts& starts, const Time& since,
                        const SpanStarts* spans = nullptr, bool times = false);

// The pipeline's steps, in order.
std::vector<usageEvent> collectUsageEvents(const std::vector<Event>& events, const UserContexts& contexts);
// Drops a runtime's per-turn usage metric at or after a turn span of its
// source: the span counts that turn.
std::vector<usageEvent> preferTurnSpans(std::vector<usageEvent> records, const SpanStarts& spanStart);
std::vector<usageEvent> preferLiveOverPoll(std::vector<usageEvent> records, const LiveStarts& starts,
                                           const Time& since, int64_t* suppressed,
                                           std::vector<Time>* suppressedTimes = nullptr);
std::vector<usageEvent> dedupeOverlappingChannels(std::vector<usageEvent> records);
// Drops each agent invocation's total whose model calls are recorded one by
// one in the same session and trace: they count, the total would count them
// again.
std::vector<usageEvent> dropCoveredAggregates(std::vector<usageEvent> records);
void resolveCumulativeSeries(std::vector<usageEvent>& records);
bool inSince(const Time& ts, const Time& since);

// Pricing of the records in place; the report's pricing summary.
bool requestScoped(const usageEvent& e);
PricingSummary priceUsageEvents(std::vector<usageEvent>& records, const pricing::Pricer& pricer);
// The same over records handed over session by session (each call holds
// every record of the sessions it names): models are looked up once.
struct PricingTally;
class UsagePricing {
 public:
  explicit UsagePricing(const pricing::Pricer& pricer);
  ~UsagePricing();
  void Price(std::vector<usageEvent>& records);
  // The same over records held elsewhere, their cost fields set afresh (a
  // record priced before is priced as if it never was).
  void Price(const std::vector<usageEvent*>& records);
  PricingSummary Summary();
  // What Price tallied since the last call (the models priced and those
  // that could not be), taken out of what Summary lists: a share of the
  // summary that AddTally adds back, under the same pricer, in any order.
  std::shared_ptr<const PricingTally> TakeTally();
  void AddTally(const PricingTally& tally);
  // A tally as a saved state holds it; nullptr when the bytes are not one.
  static void SaveTally(SavedOut& w, const PricingTally& tally);
  static std::shared_ptr<const PricingTally> RestoreTally(SavedIn& r);

 private:
  struct state;
  const pricing::Pricer& pricer_;
  std::unique_ptr<state> s_;
};
std::optional<PricingOverrides> overridesSummary(const pricing::Pricer& pricer);
std::vector<int64_t> sortedInt64Keys(const std::map<int64_t, int64_t>& m);

// A usage record waiting for its session's pass, or a declaration of its
// session's model by an event without usage.
struct pendingRecord {
  usageEvent r;
  bool declarationOnly = false;  // only endpoint, harness, session and model are set
  bool declares = false;         // the event names its session's model
  bool needsModel = false;
  bool hasSession = false;
  std::string userName;  // trimmed and lower-cased
};
void encodePending(const pendingRecord& p, std::string& out);
// About the bytes encodePending writes of `p` (at least them unless its
// reported cost's text is long), for room made at once.
size_t encodedPendingSize(const pendingRecord& p);
// Decodes into `p`, which is as a default-constructed record: a field the
// bytes do not hold is left as it is.
bool decodePending(std::string_view bytes, pendingRecord& p);

// Byte records waiting to be read back in order of a group key, then of
// their place. Up to `runBytes` wait in memory; beyond, each full buffer is
// sorted and written as one run to an unlinked temporary file, and reading
// back merges the runs.
class RecordSpill {
 public:
  explicit RecordSpill(size_t runBytes);
  ~RecordSpill();
  RecordSpill(const RecordSpill&) = delete;
  RecordSpill& operator=(const RecordSpill&) = delete;
  Status Add(std::string_view group, const EventPlace& place, std::string_view bytes);
  bool InMemory() const;
  // Every record in order, or those of the groups in `only`; may be called
  // again for a second pass. The records of a few groups are read from
  // where they lie, not found by a walk of them all.
  Status ForEach(const std::function<void(std::string_view group, std::string_view bytes)>& each,
                 const std::set<std::string>* only = nullptr);
  // Groups that cut the records into about `parts` stretches of whole
  // groups of about as many bytes each, in order: the first group of each
  // stretch but the first (fewer when there are few groups).
  std::vector<std::string> GroupCuts(size_t parts) const;
  // Puts every record where ForEachBetween reads it; until the next Add,
  // ForEachBetween may then be called on several threads at once.
  Status Settle();
  // After Settle, the records of the groups from `from` (null: the first)
  // up to but not including `to` (null: past the last), in ForEach's order.
  Status ForEachBetween(const std::string* from, const std::string* to,
                        const std::function<void(std::string_view group, std::string_view bytes)>& each) const;
  // Every record in order with its group, as one opaque piece (its group,
  // place and bytes), for a saved state.
  Status ForEachRecord(const std::function<void(std::string_view group, std::string_view record)>& each);
  // Records a saved state left in a file, kept where they lie and read back
  // as the earliest run: the file `fd` (duplicated here), each group's
  // pieces as ForEachRecord gave them, each after its four-byte length, at
  // `start` (from the file's start) for `size` bytes, their SHA-256 checked
  // before a record of them is read. False, nothing taken, when the groups
  // are not in order or the spill took records already.
  struct SavedGroup {
    std::string group;
    uint64_t start = 0, size = 0;
    std::array<uint8_t, 32> sha256{};
  };
  bool Adopt(int fd, std::vector<SavedGroup> groups);
  // The four-byte length a piece of a saved group goes after.
  static void PutLength(std::string& out, size_t n);

 private:
  Status walk(const std::function<void(std::string_view group, std::string_view bytes, std::string_view record)>& each,
              const std::set<std::string>* only);
  // The reading part of walk, once Settle has put the records where they
  // are read: the groups in `only` (null: every group) from `from` up to
  // `to` (null: no bound).
  Status read(const std::function<void(std::string_view group, std::string_view bytes, std::string_view record)>& each,
              const std::set<std::string>* only, const std::string* from, const std::string* to) const;
  struct state;
  std::unique_ptr<state> s_;
};

// "%.4f"-style cell of an estimate.
// A count with a comma between each group of three digits (116,210,157).
std::string groupedCount(int64_t n);
std::string formatEstimate(const Usage& u);
std::string effectiveString(const Usage& u);

// Keys are mostly ASCII: lowered eight bytes at a time, the rest through
// the Unicode tables. Trimmed of the white space sys::TrimSpace trims, here
// where it is called for every key made.
inline std::string TrimLower(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  constexpr uint64_t kHigh = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, out.data() + i, 8);
    if (w & kHigh) return unicode::ToLower(s);
    // A byte below 0x80 is an upper-case letter when adding 0x3f sets its
    // top bit (at least 'A') and adding 0x25 does not (at most 'Z'); no sum
    // carries into the next byte. Setting bit 0x20 lowers it.
    const uint64_t upper = (w + 0x3f3f3f3f3f3f3f3fu) & ~(w + 0x2525252525252525u) & kHigh;
    if (upper != 0) {
      w |= upper >> 2;
      std::memcpy(out.data() + i, &w, 8);
    }
  }
  for (; i < out.size(); ++i) {
    const auto u = static_cast<unsigned char>(out[i]);
    if (u >= 0x80) return unicode::ToLower(s);
    if (static_cast<unsigned>(u - 'A') < 26u) out[i] = static_cast<char>(u + 32);
  }
  return out;
}

}  // namespace wispen::tokens::detail
