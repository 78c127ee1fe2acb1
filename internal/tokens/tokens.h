// Token usage: usage records collected from runtime-log events with every
// request counted once across capture channels, priced at the runtime's
// reported cost or at list price, summed into the token report and the
// capture coverage, and rendered as text. Reads the events it is given, never
// the log; the files it touches are the unlinked temporary files a large
// report spills its waiting records to and a long list of report times its
// full blocks. Depends on the event library and the pricing package.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pricing/pricing.h"
#include "internal/tokens/decimal.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/fold/fold_array.h"
#include "pkg/morvellanobserve/fold/fold_spill.h"

namespace wispen::tokens {

// Where a live capture happened: host, runtime and session.
struct LiveScope {
  std::string endpoint;  // host name, trimmed and lower-cased
  std::string harness;   // canonical runtime name; a flavour over its base's sessions is the base
  std::string session;   // session id, trimmed and lower-cased; never empty
};

// The live scope of a host name, runtime name and session id; false when
// the session id is blank.
bool LiveScopeFor(std::string_view endpoint, std::string_view harness, std::string_view session,
                  LiveScope& out);

// For an event captured live ("hook", "otlp", "proxy", "plugin" or "gateway"
// after trimming and lower-casing its collection method) that has a session
// with a non-blank id and a timestamp that parses to a non-zero time: true,
// the key (scope endpoint, harness, session and the method joined by NUL)
// and the capture time. Otherwise false. Never fails.
struct LiveCapture {
  std::string key;
  morvellanobserve::Time at;
};
bool LiveCaptureKey(const morvellanobserve::Event& event, LiveCapture& out);
// Whether a collection method, trimmed and lower-cased, is a live one: an
// event of another never opens a live capture.
bool LiveCaptureMethod(std::string_view collection_method);

// Whether the report reads more of an event than counting it: it carries
// usage or context counters, or declares the model of its session (which a
// context-only record of that session may take).
bool CarriesUsage(const morvellanobserve::Event& event);
// Cuts an event down to the members the report and the coverage read (time
// and order, action, message, endpoint, user, harness, session, run, trace,
// model, repository, the usage and context counters and the raw attributes
// of capture channels) and clears the rest: content, tool calls, prompts.
void SlimForUsage(morvellanobserve::Event& event);
// Decodes one runtime-log line into `out`, a default-constructed event, for
// SlimForUsage: at least the members it keeps and those the log's
// normalisation reads are decoded as UnmarshalEvent decodes them; the others
// may be left out. False (with `out` unspecified) exactly when UnmarshalEvent
// fails on the line.
bool DecodeForUsage(std::string_view line, morvellanobserve::Event& out);
// DecodeForUsage, then `normalise` (when not null), then SlimForUsage, in
// fewer steps: `out`, a default-constructed event, ends as SlimForUsage
// leaves the normalised event UnmarshalEvent gives. `normalise` may change
// only the members SlimForUsage keeps and the event's category (as the log's
// normalisation does). False exactly when UnmarshalEvent fails on the line.
bool DecodeSlimForUsage(std::string_view line, morvellanobserve::Event& out,
                        void (*normalise)(morvellanobserve::Event&));

// Where an event stands in its log's order of appends: by parsed time (the
// zero time first), at equal times a zero sequence first, then the smaller
// sequence, then the older file and the lower line. A caller with a plain
// list gives each event its index as the line.
struct EventPlace {
  morvellanobserve::Time at;
  uint64_t sequence = 0;
  int64_t file = 0;  // smaller: older
  int64_t line = 0;
};
bool PlaceBefore(const EventPlace& a, const EventPlace& b);

// The counters and cost of one usage record or of a sum of records.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_creation_1h_input_tokens = 0;  // part of the cache writes
  int64_t reasoning_output_tokens = 0;         // part of the output
  // Dollars the runtimes reported; derived from `reported` by settle.
  double cost_usd = 0;
  double estimated_cost_usd = 0;
  double effective_cost_usd = 0;
  std::string cost_source;  // "reported", "estimated", "mixed" or ""
  int64_t unpriced_events = 0;
  int64_t unpriced_tokens = 0;
  int64_t events = 0;

  // Exact sums the dollar fields are derived from.
  Decimal reported;                           // reported cost, exact
  pricing::Microdollars estimated;            // list-price estimate
  Decimal effectiveReported;                  // reported cost counted as effective
  pricing::Microdollars effectiveEstimated;   // estimate counted as effective
  int64_t reportedEvents = 0;
  int64_t estimatedEvents = 0;

  // input + output + cache read + cache creation.
  int64_t TotalTokens() const;
  // Sums `other` into this one, then settles.
  void add(const Usage& other);
  // The sums of add without settling (for loops that settle once at the end).
  void accumulate(const Usage& other);
  // Recomputes the dollar fields and the cost source from the exact sums.
  void settle();
  // Sets the reported cost (exact decimal of the value's shortest text).
  void SetReportedCost(double usd);
};

struct Group {
  std::string key;
  Usage usage;
};

struct TimeBucket {
  std::string start;  // UTC, RFC 3339 without fraction
  Usage usage;
};

struct ModelUtilization {
  std::string model;
  int64_t context_window = 0;
  int64_t calls = 0;
  int64_t max_input_tokens = 0;
  double max_ratio = 0;
  double p95_ratio = 0;
  int64_t near_limit_calls = 0;
};

struct Step {
  std::string timestamp, action, name, model, trace_id, span_id, parent_span_id;
  Usage usage;
  std::vector<Step> children;
};

struct SessionDetail {
  std::string session_id;
  Usage usage;
  std::vector<Step> steps;
};

struct PricingCatalog {
  std::string name, license, url, commit, fetched_at, generated_at;
};

struct PricingOverrides {
  std::string path, sha256;
  int64_t models = 0;
  int64_t aliases = 0;
  std::string error;
};

struct RatesPerMTok {
  double input = 0, output = 0, cache_read = 0, cache_write = 0, cache_write_1h = 0;
};

struct BandUse {
  int64_t above_tokens = 0;
  int64_t requests = 0;
};

struct ModelPricing {
  std::string model, key, source, alias, provider, match;
  std::vector<std::string> stripped;
  RatesPerMTok rates_usd_per_mtok;
  int64_t events = 0;
  int64_t request_scoped_events = 0;
  std::vector<BandUse> bands_applied;
  std::vector<std::string> fallbacks;
  double estimated_cost_usd = 0;
  pricing::Microdollars estimated;  // not written
};

struct UnpricedModel {
  std::string model;
  int64_t events = 0;
  int64_t tokens = 0;
  std::vector<std::string> candidates;
  std::string candidates_source;
};

struct PricingSummary {
  PricingCatalog catalog;
  std::optional<PricingOverrides> overrides;
  std::string tier = "standard";
  std::vector<ModelPricing> models;
  std::vector<UnpricedModel> unpriced;
};

// The token report.
struct Report {
  Usage totals;
  std::vector<Group> by_model, by_session, by_user, by_harness, by_repository, by_run;
  // The usage of records that name no user, and no repository: with these
  // the groups of by_user and by_repository add up to the totals.
  Usage without_user, without_repository;
  std::vector<ModelUtilization> utilization;
  std::vector<TimeBucket> series;
  std::optional<SessionDetail> session_detail;
  int64_t events_with_usage = 0;
  int64_t total_events = 0;
  std::optional<PricingSummary> pricing;
  int64_t suppressed_poll_events = 0;
};

struct AggregateOptions {
  // Width of the time-series buckets; 0 or less: no series.
  std::chrono::nanoseconds Bucket{0};
  // Ratio from which a call counts as near the limit; 0 or less means 0.8.
  double NearLimitRatio = 0;
  // Non-blank: build the session detail (the scoped entry also filters to it).
  std::string SessionID;
  // Keep the first Top entries of each grouping; 0 or less keeps all.
  int64_t Top = 0;
  // The prices; none: the built-in catalog without overrides.
  std::optional<pricing::Pricer> Pricer;
  // Start of the window; the zero time means none.
  morvellanobserve::Time Since;
  // Events of the log not passed in that count toward total_events (see
  // CountsInReport): a reader keeps only the events that carry usage.
  int64_t OtherEvents = 0;
  // Threads the report's final pass resolves and prices sessions on (the
  // report is the same for any count); 1 or less: the calling thread only.
  int Jobs = 1;
};

// The report of `events`, which also serve as the context list.
Report Aggregate(const std::vector<morvellanobserve::Event>& events, const AggregateOptions& options);
// The report of `events` with a separate context list (session.context
// events and the first live record of every live capture), keeping only the
// events of the options' session and of the CI run `run_id` (its run id or
// run key) when those are set. The context list is never filtered.
Report AggregateScopedWithContexts(const std::vector<morvellanobserve::Event>& events,
                                   const std::vector<morvellanobserve::Event>& contexts,
                                   std::string_view run_id, const AggregateOptions& options);
// The same over events the caller hands over: they are freed as soon as
// they have been turned into usage records, so that the report's peak
// memory holds one form of the log's usage, not both.
Report AggregateScopedWithContexts(std::vector<morvellanobserve::Event>&& events,
                                   const std::vector<morvellanobserve::Event>& contexts,
                                   std::string_view run_id, const AggregateOptions& options);
// Whether an event counts toward total_events of the scoped report with
// `run_id` and the options' session and start.
bool CountsInReport(const morvellanobserve::Event& event, std::string_view run_id, const AggregateOptions& options);
// The time CountsInReport compares with the window's start: the event's
// timestamp, zero when it does not parse.
morvellanobserve::Time ReportTime(const morvellanobserve::Event& event);
// Whether an event of that time is inside a window starting at `since`
// (always for the zero `since`, never for a zero time otherwise).
bool InReportWindow(const morvellanobserve::Time& at, const morvellanobserve::Time& since);
// The window starts that hold the same events as `since` (InReportWindow):
// for a start other than zero, every start after `after` up to `upto` (each
// unbounded while unset); the zero start holds every event, zero times too,
// so only the zero start holds what it holds. ReportTimes::Narrow sets the
// bounds from the times it keeps.
struct WindowHold {
  morvellanobserve::Time since;
  std::optional<morvellanobserve::Time> after;  // the latest time before `since`
  std::optional<morvellanobserve::Time> upto;   // the earliest time at or after it
  bool Holds(const morvellanobserve::Time& start) const;
};
// The times of events a report counted, kept so that a window's start
// given later counts those inside it (InReportWindow): 12 bytes a time, in
// blocks of FoldArray's size. Each full block is set aside in the list's
// own temporary file (opened at its first full block), so that memory holds
// one block; a block that cannot be set aside (no file can be made, a write
// fails) stays in memory. A copy shares the file and the blocks set aside.
class ReportTimes {
 public:
  void Add(const morvellanobserve::Time& at);
  // How many lie inside a window starting at `since`. A block set aside is
  // read back only when its times lie on both sides of `since`; one that
  // cannot be read back counts none of its times and makes Lost() true.
  int64_t CountSince(const morvellanobserve::Time& since) const;
  // Narrows `hold` to the starts that hold the same of these times as its
  // `since` does (zero times lie in no window with a start). Reads back
  // only a block set aside whose times lie on both sides of `since`; false
  // when one cannot be read back (`hold` then says nothing).
  bool Narrow(WindowHold& hold) const;
  // Whether a count missed a block it could not read back.
  bool Lost() const { return lost_; }
  int64_t size() const { return size_; }
  // The times as bytes for a saved state, appended to `out`; false when a
  // block set aside cannot be read back (or one was lost).
  bool Save(std::string& out) const;
  // Replaces these times with those Save wrote; false, these unchanged,
  // when the bytes are not whole.
  bool Restore(std::string_view bytes);

 private:
  struct At {
    uint32_t seconds_low = 0, seconds_high = 0;
    int32_t nanos = 0;
  };
  static constexpr size_t kBlock = morvellanobserve::FoldArray<At>::kBlock;
  std::vector<At> last_;                      // the times after the last full block
  std::vector<std::vector<At>> kept_;         // full blocks not set aside
  std::shared_ptr<morvellanobserve::FoldSpill> spill_;
  bool opened_ = false;  // the file was asked for
  // A full block set aside, with its earliest and latest times that are
  // not zero and how many it holds.
  struct SetAside {
    morvellanobserve::FoldSpill::Handle region;
    morvellanobserve::Time earliest, latest;
    int64_t timed = 0;
  };
  std::vector<SetAside> spilled_;
  int64_t size_ = 0;
  mutable bool lost_ = false;
};
// The report over the events and a context list (no scoping).
Report aggregate(const std::vector<morvellanobserve::Event>& events,
                 const std::vector<morvellanobserve::Event>& contexts, const AggregateOptions& options);

// What ReportBuilder::Add makes of one event before it touches the
// builder: the event's time, its live-capture key, and its usage record in
// the form the builder files it. It depends on the event alone, so that it
// can be made on the thread that decoded the event.
struct PreparedUsage {
  morvellanobserve::Time at;  // the event's timestamp; zero when it does not parse
  bool live = false;          // the event opens a live capture (capture is set)
  LiveCapture capture;
  enum class Kind { kNone, kRecord, kDeclaration } kind = Kind::kNone;
  std::string group;  // the session the record waits under (trimmed, lower case)
  std::string bytes;  // the encoded record
  bool span_needs_model = false;  // a turn span that takes its session's model
  bool turn_span = false;         // a turn span: span_key and span_start are set
  std::string span_key;
  morvellanobserve::Time span_start;
};
PreparedUsage PrepareUsage(const morvellanobserve::Event& event);
// The same for an event whose timestamp was read already: `at` is what
// ReportTime gives for it.
PreparedUsage PrepareUsage(const morvellanobserve::Event& event, const morvellanobserve::Time& at);

// The model an event declares for its session (a context-only record of the
// session without a model of its own takes the one its session declared
// last before it) and the key the declaration is filed under: host, runtime
// and session id, each trimmed and lower-cased, joined by NUL. False, with
// `key` unspecified, when the event declares none (no session id, no model).
bool SessionModelDeclaration(const morvellanobserve::Event& event, std::string& key, std::string& model);

// The token report built from events handed over one at a time, in any
// order, without holding them: each usage-bearing event is turned into its
// usage record at once. The records wait, cut to what the report reads, in
// a bounded buffer that spills sorted runs to an unlinked temporary file;
// at the end the runs are merged session by session, so that the memory
// held is the report's per-session, per-model and per-host state plus the
// records of one session (the records without a session count as one).
// The answer is the one Aggregate gives for the same events and contexts.
class ReportBuilder {
 public:
  // The default buffer of waiting records before a run spills.
  static constexpr size_t kRunBytes = size_t{32} << 20;

  // With `scoped`, only the events of options.SessionID and of the CI run
  // `run_id` (its run id or run key), when those are set, count.
  // options.Since and options.SessionID are fixed here; the other members
  // are read by Finish.
  ReportBuilder(const AggregateOptions& options, std::string_view run_id, bool scoped,
                size_t run_bytes = kRunBytes);
  ~ReportBuilder();
  ReportBuilder(const ReportBuilder&) = delete;
  ReportBuilder& operator=(const ReportBuilder&) = delete;

  // An event of the context list: a session.context record or the first
  // live record of a live capture.
  void AddContext(const morvellanobserve::Event& event, const EventPlace& place);
  // An event the report is over.
  void Add(const morvellanobserve::Event& event, const EventPlace& place);
  // Add with what PrepareUsage made of the same event (on any thread):
  // the builder then only files it.
  void Add(const morvellanobserve::Event& event, const EventPlace& place, const PreparedUsage& prepared);
  // Whether every record waits in memory so far (no run has spilled).
  bool InMemory() const;
  // Keeps the time of each event added (a few words each), so that Peek
  // can take its window's start from its options; for a builder made
  // without one. Call before the first Add.
  void KeepTimes();
  // The report of what was added so far, as Finish builds it, with
  // `contexts` added to the context list for this report only (in their
  // order, after the others); the builder goes on taking events. With
  // KeepTimes, options.Since is the window's start. Between calls the
  // builder keeps each session's share of the report (its sums, not its
  // records) and makes again only the shares of the sessions that took
  // records or whose user or live starts changed, and every share when
  // what all of them depend on changed (a host's user, the span starts,
  // the prices, the bucket width); a session the window cuts through is
  // kept resolved and summed again over the records the window holds.
  Result<Report> Peek(const AggregateOptions& options, const std::vector<morvellanobserve::Event>& contexts);
  // Peek over context records held elsewhere, in the same order.
  Result<Report> PeekHeld(const AggregateOptions& options,
                          const std::vector<const morvellanobserve::Event*>& contexts);
  // Narrows `hold` by the times of the events taken so far (KeepTimes):
  // a Peek whose window starts at any start `hold` then holds counts the
  // same events as one from `hold.since`, each of its window decisions
  // being made on one of those times. False without KeepTimes or when
  // the times cannot be read back.
  bool NarrowWindow(WindowHold& hold) const;
  // The report, with `options`' bucket, top, pricer, near-limit ratio and
  // other-event count; an error when the spill file cannot be written or
  // read back (the builder is spent either way).
  Result<Report> Finish(const AggregateOptions& options);
  // What the builder took so far, as bytes a builder made again with the
  // same options, run and scope takes up (Restore) after a restart: the
  // context list's users, the live and span starts, the event times and
  // the sessions' shares kept between Peek calls, appended to `out`; the
  // waiting records, appended to `records`, which a builder taking them
  // up reads from where they lie when a report needs them, each session's
  // checked against its hash in `out` first. False when the builder failed
  // or its records or times cannot be read back from their temporary
  // files.
  bool Save(std::string& out, std::string& records);
  // Takes up a state Save wrote, on a builder that took nothing yet, made
  // with the same scope, window start and KeepTimes: `bytes` what went to
  // `out`, and what went to `records` in the file `records_fd` (kept open
  // here through a duplicate) from `records_start` on. False, the builder
  // unchanged, when the bytes are not a whole state of this version and
  // scope or the file is shorter than they say. The builder then answers
  // as the one that saved would, and goes on taking events; a session's
  // records that no longer match their hash are the error of the report
  // that reads them.
  bool Restore(std::string_view bytes, int records_fd, uint64_t records_start);

 private:
  struct State;
  struct reportInputs;
  Result<Report> build(const AggregateOptions& options, reportInputs in);
  // build for Peek, from the shares of the sessions kept from the last
  // call, made again for the sessions that took records since.
  Result<Report> buildKept(const AggregateOptions& options, reportInputs in);
  std::unique_ptr<State> s_;
};

// The context window of a model name by the longest matching prefix of its
// spellings; false when no row matches.
bool ContextWindow(std::string_view model, int64_t* window);

// Dollars per million tokens of a rate set.
RatesPerMTok RatesUSDPerMTok(const pricing::RateSet& rates);

// One runtime configuration file as the inventory lists it.
struct InstalledConfig {
  std::string Runtime;
  std::string Path;
  std::string Kind;
  bool WispenManaged = false;
  bool Exists = false;
};

struct RuntimeCoverage {
  std::string harness, status, expectation, reason;
  bool installed = false;
  int64_t events = 0;
  int64_t usage_events = 0;
  int64_t tokens = 0;
};

struct CoverageReport {
  std::vector<RuntimeCoverage> runtimes;
  int64_t silent = 0;
  int64_t covered = 0;
  int64_t total_events = 0;
};

// The sorted, distinct runtime names of the existing configurations that
// carry the endpoint's own entries.
std::vector<std::string> InstalledRuntimes(const std::vector<InstalledConfig>& configs);
// Per runtime: whether token telemetry arrived in `events`.
CoverageReport Coverage(const std::vector<morvellanobserve::Event>& events,
                        const std::vector<std::string>& installed);

// The JSON forms (members in their fixed order, empty lists left out).
json::Value ReportJSON(const Report& report);
// The text json::Encode gives of ReportJSON(report) with `extra` set under
// `extra_key` (none when null), written without building the value.
std::string EncodeReportJSON(const Report& report, std::string_view extra_key = {},
                             const json::Value* extra = nullptr);
json::Value UsageJSON(const Usage& usage);
json::Value CoverageJSON(const CoverageReport& report);

// The plain-text reports; write errors are ignored.
void RenderText(std::ostream& out, const Report& report);
void RenderCoverageText(std::ostream& out, const CoverageReport& report);

}  // namespace wispen::tokens
