// Which capture channel's token counts stand when a live channel (hook,
// plug-in, telemetry, proxy, gateway) and the session-store sync ("poll")
// both report a session's model responses: from the moment live capture of
// the session began, a polled record gives up the counters the live
// channels deliver; where both name their responses, only the counters the
// live channels delivered for the same response. The token report and the
// trace totals apply this one rule. Depends on the event record alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::morvellanobserve {

// Adds each of `add`'s seven figures to `total`.
void AddTraceUsage(TraceUsageV1& total, const TraceUsageV1& add);

// The live collection methods, in the order their bits take in masks.
inline constexpr std::array<std::string_view, 5> kLiveCollectionMethods = {"hook", "otlp", "proxy",
                                                                           "plugin", "gateway"};

// The index of a live collection method (trimmed, any case) in
// kLiveCollectionMethods; -1 for any other method.
int LiveCollectionMethodIndex(std::string_view method);
inline bool IsLiveCollectionMethod(std::string_view method) {
  return LiveCollectionMethodIndex(method) >= 0;
}
// Whether the method (trimmed, any case) is the session-store sync.
bool IsPolledCollectionMethod(std::string_view method);

// Where live capture stands for polling: host name (trimmed, lower-cased),
// runtime (normalised, the desktop codex folded into the CLI) and session id
// (trimmed, lower-cased). False, and `out` untouched, for a blank session id.
struct LiveUsageScope {
  std::string endpoint;
  std::string harness;
  std::string session;
  bool operator==(const LiveUsageScope&) const = default;
};
bool LiveUsageScopeFor(std::string_view endpoint, std::string_view harness,
                       std::string_view session, LiveUsageScope& out);

// Which token counters a channel has reported non-zero.
struct UsageFieldSet {
  bool input = false, output = false, cache_read = false, cache_creation = false,
       reasoning = false, cost = false;
  // Sets the flag of every non-zero counter.
  void Mark(int64_t input_tokens, int64_t output_tokens, int64_t cache_read_tokens,
            int64_t cache_creation_tokens, int64_t reasoning_tokens, bool cost_nonzero);
  void Merge(const UsageFieldSet& other);
  bool Any() const { return input || output || cache_read || cache_creation || reasoning || cost; }
  // The flags as bits (input 1, output 2, cache read 4, cache creation 8,
  // reasoning 16, cost 32) and back.
  int Bits() const;
  static UsageFieldSet FromBits(int bits);
  // Zeroes the counters the set holds (cache creation with its 1-hour part).
  void Clear(TraceUsageV1& usage) const;
  bool operator==(const UsageFieldSet&) const = default;
};

// The rule for one polled usage record of a scope whose live channels
// reported `live` (a record's counters are never given up to a scope
// without live usage). When the record and some live record of the scope
// each name their response (`names_request`, `live_names_requests`), the
// record gives up what the live channels delivered for the same response:
// `request` (null: they never delivered it, and the record counts whole).
// Otherwise it gives up everything the live channels reported when it lies
// at or after the scope's live cutover (`from_cutover`), and nothing before.
UsageFieldSet PolledUsageCovered(const UsageFieldSet& live, bool live_names_requests,
                                 bool names_request, const UsageFieldSet* request,
                                 bool from_cutover);

// The token total of one trace with the rule above, for its records folded
// in log order (time order) one at a time. The cutover of a scope is the
// first record of a live method that also delivered usage; since that
// method may deliver its first usage only later, a polled record that lies
// after live capture began is held back, summed with the held records of
// the same standing (the live methods already seen by its time, whether it
// names its response), until the total is asked for. A record that names
// its response stands in a row with the live record of the same response
// (the channel fold makes them one), so it counts whole in a scope whose
// live records name theirs. Polled records of a scope that has seen no
// live capture yet wait, the last few with their times, since a live record
// that says when its turn began (turn_start_timestamp) can move the cutover
// back before them; older ones count whole. A metric record's usage
// (raw.metric_name) repeats the usage the session's other records report,
// as the token report reads it: it is held, summed per scope, and gives up
// the counters the scope's records other than metrics and polled ones
// reported. An agent invocation's record (gen_ai operation "invoke_agent")
// sums the usage of its model calls: it is held, and counts only in a scope
// where no other record reports usage. Holds a few words per scope, and
// the times and usage of at most kPendingPolls polled records.
class TraceUsageChannels {
 public:
  struct Held {
    bool named = false;
    int seen = 0;  // bit per live method seen by the record's time
    TraceUsageV1 usage;
    bool operator==(const Held&) const = default;
  };
  // A polled record folded before any live record of its scope.
  struct Pending {
    int64_t at = 0;  // Unix nanoseconds
    bool named = false;
    TraceUsageV1 usage;
    bool operator==(const Pending&) const = default;
  };
  // How many such records wait with their times.
  static constexpr size_t kPendingPolls = 16;
  struct Scope {
    LiveUsageScope scope;
    // Unix nanoseconds of each live method's first record (0: none yet).
    std::vector<int64_t> first;
    int usage_methods = 0;  // bit per live method that delivered usage
    int fields = 0;         // UsageFieldSet bits of the live usage
    bool names_requests = false;
    std::vector<Held> held;
    // The UsageFieldSet bits of the usage of its records that are neither
    // metrics nor polled, and the sum of its metric records' usage.
    int direct_fields = 0;
    std::optional<TraceUsageV1> metrics;
    // The sum of its agent invocations' usage, and whether any other record
    // reported usage.
    std::optional<TraceUsageV1> aggregates;
    bool calls = false;
    // Polled records folded before any live record, and the sum of those
    // beyond the last kPendingPolls.
    std::vector<Pending> pending;
    std::optional<TraceUsageV1> whole;
    bool operator==(const Scope&) const = default;
  };
  // The saved form: one entry per session seen live or whose records carry
  // usage.
  using State = std::vector<Scope>;

  TraceUsageChannels() = default;
  explicit TraceUsageChannels(State state) : state_(std::move(state)) {}
  // Notes one record (`usage` its projected usage, null when none). True
  // when the usage is held back: the caller does not add it to the total.
  bool Fold(const Event& event, const TraceUsageV1* usage);
  // Notes a record that another record of its row stands for (two channels
  // recorded one step). A live record tells of live capture as Fold notes
  // it; true when its usage counts all the same: a live record that names
  // no response is the channel the rule keeps for the polled record it
  // folded with. A polled one, and one that names its response (its row is
  // that response, counted once), count nothing.
  bool Observe(const Event& event, const TraceUsageV1* usage);
  // The held usage as it counts now; none when nothing is held.
  std::optional<TraceUsageV1> HeldTotal() const;
  const State& SavedState() const { return state_; }

 private:
  State state_;
  Scope* ScopeOf(const Event& event, bool create);
  void NoteLive(const Event& event, const TraceUsageV1* usage);
  // Notes a record's usage beside the metrics and agent invocations; true
  // when it is a metric or agent invocation record of a session, whose usage
  // is now held.
  bool HoldRepeated(const Event& event, const TraceUsageV1* usage);
};

}  // namespace wispen::morvellanobserve

namespace wispen::morvellanobserve {

template <std::same_as<TraceUsageChannels::Held> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"named", &T::named, json::kOmitEmpty},
                    json::Field{"seen", &T::seen, json::kOmitEmpty},
                    json::Field{"usage", &T::usage}};
}
template <std::same_as<TraceUsageChannels::Pending> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"at", &T::at, json::kOmitEmpty},
                    json::Field{"named", &T::named, json::kOmitEmpty},
                    json::Field{"usage", &T::usage}};
}
template <std::same_as<LiveUsageScope> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"endpoint", &T::endpoint, json::kOmitEmpty},
                    json::Field{"harness", &T::harness, json::kOmitEmpty},
                    json::Field{"session", &T::session, json::kOmitEmpty}};
}
template <std::same_as<TraceUsageChannels::Scope> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"scope", &T::scope},
                    json::Field{"first", &T::first, json::kOmitEmpty},
                    json::Field{"usage_methods", &T::usage_methods, json::kOmitEmpty},
                    json::Field{"fields", &T::fields, json::kOmitEmpty},
                    json::Field{"names_requests", &T::names_requests, json::kOmitEmpty},
                    json::Field{"held", &T::held, json::kOmitEmpty},
                    json::Field{"direct_fields", &T::direct_fields, json::kOmitEmpty},
                    json::Field{"metrics", &T::metrics, json::kOmitEmpty},
                    json::Field{"aggregates", &T::aggregates, json::kOmitEmpty},
                    json::Field{"calls", &T::calls, json::kOmitEmpty},
                    json::Field{"pending", &T::pending, json::kOmitEmpty},
                    json::Field{"whole", &T::whole, json::kOmitEmpty}};
}

}  // namespace wispen::morvellanobserve
