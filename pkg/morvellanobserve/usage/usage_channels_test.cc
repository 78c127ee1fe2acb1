// A trace's token total counts each model response once when a live channel
// and the session-store sync both report it, as the token report does.
#include "pkg/morvellanobserve/usage/usage_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::morvellanobserve {
namespace {

// One record of session "s1": its second on the clock, its channel, the
// usage it carries (input, output, cost; all zero: none) and the response
// it names.
struct UsageLine {
  UsageLine(int at, std::string channel, int64_t in = 0, int64_t out = 0, double usd = 0,
            std::string named = "")
      : second(at),
        method(std::move(channel)),
        input(in),
        output(out),
        cost(usd),
        response(std::move(named)) {}
  int second;
  std::string method;
  int64_t input, output;
  double cost;
  std::string response;
};

Event UsageChannelEvent(const UsageLine& l) {
  Event e;
  e.timestamp = "2026-12-17T09:00:" + std::string(l.second < 10 ? "0" : "") +
                std::to_string(l.second) + "Z";
  e.event.action = l.input || l.output || l.cost ? "token.usage" : "tool.invoked";
  e.harness.name = "pi_cli";
  e.harness.collection_method = l.method;
  e.session = SessionInfo{};
  e.session->id = "s1";
  if (l.input || l.output || l.cost) {
    e.gen_ai.emplace();
    e.gen_ai->usage.emplace();
    if (l.input) e.gen_ai->usage->input_tokens = l.input;
    if (l.output) e.gen_ai->usage->output_tokens = l.output;
    if (l.cost) e.gen_ai->usage->cost_usd = l.cost;
    if (!l.response.empty()) {
      e.gen_ai->response.emplace();
      e.gen_ai->response->id = l.response;
    }
  }
  return e;
}

TEST(TraceUsageChannels, EachResponseCountsOnceAcrossLiveAndPolledRecords) {
  struct Case {
    const char* name;
    std::vector<UsageLine> lines;  // in log order
    int64_t input, output;
    double cost;
  };
  const std::vector<Case> cases = {
      {"a polled reply repeats the live usage of its response",
       {{1, "plugin"}, {2, "plugin", 100, 10}, {3, "plugin", 110, 11}, {4, "poll", 110, 11}},
       210, 21, 0},
      {"the live usage arrives after the polled record it repeats",
       {{1, "plugin"}, {2, "poll", 100, 10}, {3, "plugin", 100, 10}},
       100, 10, 0},
      {"a polled record before live capture began counts whole",
       {{1, "poll", 50, 5}, {2, "plugin", 100, 10}, {3, "poll", 100, 10}},
       150, 15, 0},
      {"live capture that never delivers usage takes nothing from the sync",
       {{1, "hook"}, {2, "poll", 100, 10}, {3, "hook"}, {4, "poll", 120, 12}},
       220, 22, 0},
      {"a counter the live channels never report stays with the sync",
       {{1, "plugin", 100, 10}, {2, "poll", 100, 10, 0.25}},
       100, 10, 0.25},
      {"the cutover is the first record of the method that delivers usage",
       {{1, "hook"}, {2, "poll", 40, 4}, {3, "plugin"}, {4, "poll", 60, 6}, {5, "plugin", 60, 6}},
       100, 10, 0},
      {"a polled response the live records name stands in its own row",
       {{1, "plugin", 100, 10, 0, "r1"}, {2, "poll", 70, 7, 0, "r2"}},
       170, 17, 0},
      {"a polled response in a session whose live records name none",
       {{1, "plugin", 100, 10}, {2, "poll", 100, 10, 0, "r1"}},
       100, 10, 0},
      {"without live capture every polled record counts",
       {{1, "poll", 100, 10}, {2, "poll", 100, 10}},
       200, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> events;
    for (const UsageLine& l : c.lines) events.push_back(UsageChannelEvent(l));
    TraceBuilder whole = NewTraceBuilder("session:pi_cli:s1", events[0]);
    for (const Event& e : events) whole.Add(e, TraceEventFromEvent("", 0, e));
    TraceSummaryV1 s = whole.Summary();
    ASSERT_TRUE(s.token_usage);
    EXPECT_EQ(s.token_usage->input_tokens, c.input);
    EXPECT_EQ(s.token_usage->output_tokens, c.output);
    EXPECT_DOUBLE_EQ(s.token_usage->cost_usd, c.cost);
    // Saved after any record and restored, the fold goes on to the same
    // total.
    for (size_t cut = 1; cut < events.size(); ++cut) {
      TraceBuilder first = NewTraceBuilder("session:pi_cli:s1", events[0]);
      for (size_t i = 0; i < cut; ++i) first.Add(events[i], TraceEventFromEvent("", 0, events[i]));
      TraceBuilderState saved;
      ASSERT_TRUE(json::Unmarshal(json::Marshal(first.State()), saved));
      EXPECT_EQ(saved, first.State());
      TraceBuilder rest = RestoreTraceBuilder(saved);
      for (size_t i = cut; i < events.size(); ++i)
        rest.Add(events[i], TraceEventFromEvent("", 0, events[i]));
      EXPECT_EQ(rest.Summary().token_usage, s.token_usage) << "cut at " << cut;
    }
  }
}

// Claude Code reports each request's usage in its api_request log and again
// in its llm_request span, which names the response as the session store's
// record of it does: the span counts nothing, so the request counts once
// whichever order the live records and the sync's arrive in.
TEST(TraceUsageChannels, ARequestSpanRepeatingTheApiRequestLogCountsNothing) {
  auto line = [](int at, std::string method, std::string message, std::string response) {
    Event e = UsageChannelEvent({at, std::move(method), 1200, 60, method == "poll" ? 0 : 0.00459,
                                 std::move(response)});
    e.harness.name = "claude_code";
    e.message = std::move(message);
    return e;
  };
  const Event span = line(1, "otlp", "claude_code.llm_request", "m1");
  const Event log = line(2, "otlp", "api_request", "");
  const Event polled = line(3, "poll", "", "m1");
  EXPECT_TRUE(RepeatsRequestUsage(span));
  EXPECT_FALSE(RepeatsRequestUsage(log));
  EXPECT_FALSE(TraceUsage(span).has_value());
  const std::vector<std::vector<Event>> orders = {
      {span, log, polled}, {log, span, polled}, {span, polled, log}};
  for (const auto& events : orders) {
    TraceBuilder b = NewTraceBuilder("session:claude_code:s1", events[0]);
    for (const Event& e : events) b.Add(e, TraceEventFromEvent("", 0, e));
    TraceSummaryV1 s = b.Summary();
    ASSERT_TRUE(s.token_usage);
    EXPECT_EQ(s.token_usage->input_tokens, 1200) << events[0].message;
    EXPECT_EQ(s.token_usage->output_tokens, 60) << events[0].message;
    EXPECT_DOUBLE_EQ(s.token_usage->cost_usd, 0.00459) << events[0].message;
  }
}

// A runtime's token and cost metrics repeat the usage its request logs
// report: in a session whose other records report a counter, the metrics'
// part of it counts nothing, whichever comes first in the log; a counter only
// the metrics report, and the metrics of a session without other usage,
// count. As in the token report.
TEST(TraceUsageChannels, MetricsGiveUpWhatTheSessionsOtherRecordsReport) {
  auto line = [](int at, std::string message, int64_t in, int64_t out, double usd, bool metric) {
    Event e = UsageChannelEvent({at, "otlp", in, out, usd});
    e.harness.name = "claude_code";
    e.message = std::move(message);
    if (metric) e.raw["metric_name"] = json::Value::String(e.message);
    return e;
  };
  const Event log1 = line(2, "api_request", 1200, 60, 0.25, false);
  const Event log2 = line(4, "api_request", 1300, 70, 0.5, false);
  const Event tokens = line(5, "claude_code.token.usage", 2500, 0, 0, true);
  const Event cost = line(5, "claude_code.cost.usage", 0, 0, 0.75, true);
  const Event lines_metric = line(5, "claude_code.token.usage", 0, 130, 0, true);
  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t input, output;
    double cost;
  };
  const std::vector<Case> cases = {
      {"metrics after the logs", {log1, log2, tokens, cost, lines_metric}, 2500, 130, 0.75},
      {"metrics between the logs", {log1, tokens, cost, log2, lines_metric}, 2500, 130, 0.75},
      {"metrics before the logs", {tokens, lines_metric, cost, log1, log2}, 2500, 130, 0.75},
      {"only metrics", {tokens, cost}, 2500, 0, 0.75},
      {"a counter only the metrics report", {line(2, "api_request", 1200, 0, 0, false), lines_metric},
       1200, 130, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceBuilder b = NewTraceBuilder("session:claude_code:s1", c.events[0]);
    for (const Event& e : c.events) b.Add(e, TraceEventFromEvent("", 0, e));
    TraceSummaryV1 s = b.Summary();
    ASSERT_TRUE(s.token_usage);
    EXPECT_EQ(s.token_usage->input_tokens, c.input);
    EXPECT_EQ(s.token_usage->output_tokens, c.output);
    EXPECT_DOUBLE_EQ(s.token_usage->cost_usd, c.cost);
    for (size_t cut = 1; cut < c.events.size(); ++cut) {
      TraceBuilder first = NewTraceBuilder("session:claude_code:s1", c.events[0]);
      for (size_t i = 0; i < cut; ++i) first.Add(c.events[i], TraceEventFromEvent("", 0, c.events[i]));
      TraceBuilderState saved;
      ASSERT_TRUE(json::Unmarshal(json::Marshal(first.State()), saved));
      EXPECT_EQ(saved, first.State());
      TraceBuilder rest = RestoreTraceBuilder(saved);
      for (size_t i = cut; i < c.events.size(); ++i)
        rest.Add(c.events[i], TraceEventFromEvent("", 0, c.events[i]));
      EXPECT_EQ(rest.Summary().token_usage, s.token_usage) << "cut at " << cut;
    }
  }
}

// An agent invocation's span sums its model calls' spans: beside them (and
// the session store's total) it counts nothing, alone it counts. As in the
// token report.
TEST(TraceUsageChannels, AnAgentInvocationCountsOnlyWithoutItsCalls) {
  auto line = [](int at, std::string method, std::string operation, int64_t in, int64_t out) {
    Event e = UsageChannelEvent({at, std::move(method), in, out});
    e.harness.name = "copilot_cli";
    if (!operation.empty()) e.raw["gen_ai.operation.name"] = json::Value::String(operation);
    return e;
  };
  const Event agent = line(1, "otlp", "invoke_agent", 2410, 91);
  const Event call1 = line(2, "otlp", "chat", 1200, 45);
  const Event call2 = line(3, "otlp", "chat", 1210, 46);
  const Event store = line(4, "poll", "", 2410, 91);
  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t input, output;
  };
  const std::vector<Case> cases = {
      {"the invocation before its calls", {agent, call1, call2, store}, 2410, 91},
      {"the invocation after its calls", {call1, call2, agent, store}, 2410, 91},
      {"the invocation and the store's total", {agent, store}, 2410, 91},
      {"the invocation alone", {agent}, 2410, 91},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceBuilder b = NewTraceBuilder("session:copilot_cli:s1", c.events[0]);
    for (const Event& e : c.events) b.Add(e, TraceEventFromEvent("", 0, e));
    TraceSummaryV1 s = b.Summary();
    ASSERT_TRUE(s.token_usage);
    EXPECT_EQ(s.token_usage->input_tokens, c.input);
    EXPECT_EQ(s.token_usage->output_tokens, c.output);
    for (size_t cut = 1; cut < c.events.size(); ++cut) {
      TraceBuilder first = NewTraceBuilder("session:copilot_cli:s1", c.events[0]);
      for (size_t i = 0; i < cut; ++i) first.Add(c.events[i], TraceEventFromEvent("", 0, c.events[i]));
      TraceBuilderState saved;
      ASSERT_TRUE(json::Unmarshal(json::Marshal(first.State()), saved));
      TraceBuilder rest = RestoreTraceBuilder(saved);
      for (size_t i = cut; i < c.events.size(); ++i)
        rest.Add(c.events[i], TraceEventFromEvent("", 0, c.events[i]));
      EXPECT_EQ(rest.Summary().token_usage, s.token_usage) << "cut at " << cut;
    }
  }
}

// Records are folded in time order, so a polled record can come before the
// first live record of its session although the live channel's turn began
// earlier (its usage record says when): from the turn's start it gives up
// what the live channel reports, as in the token report.
TEST(TraceUsageChannels, ALiveTurnThatBeganEarlierCoversPollsFoldedBeforeIt) {
  auto live = [](int at, int64_t in, int64_t out, int turn_start) {
    Event e = UsageChannelEvent({at, "plugin", in, out});
    if (turn_start != 0)
      e.raw["turn_start_timestamp"] =
          json::Value::String("2026-12-17T09:00:0" + std::to_string(turn_start) + "Z");
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t input, output;
  };
  const std::vector<Case> cases = {
      {"a poll inside the live turn",
       {UsageChannelEvent({2, "poll", 100, 10}), live(3, 0, 0, 0), live(5, 100, 10, 1)}, 100, 10},
      {"a poll before the live turn counts whole",
       {UsageChannelEvent({1, "poll", 50, 5}), UsageChannelEvent({3, "poll", 100, 10}),
        live(5, 100, 10, 2)},
       150, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceBuilder b = NewTraceBuilder("session:pi_cli:s1", c.events[0]);
    for (const Event& e : c.events) b.Add(e, TraceEventFromEvent("", 0, e));
    TraceSummaryV1 s = b.Summary();
    ASSERT_TRUE(s.token_usage);
    EXPECT_EQ(s.token_usage->input_tokens, c.input);
    EXPECT_EQ(s.token_usage->output_tokens, c.output);
    for (size_t cut = 1; cut < c.events.size(); ++cut) {
      TraceBuilder first = NewTraceBuilder("session:pi_cli:s1", c.events[0]);
      for (size_t i = 0; i < cut; ++i) first.Add(c.events[i], TraceEventFromEvent("", 0, c.events[i]));
      TraceBuilderState saved;
      ASSERT_TRUE(json::Unmarshal(json::Marshal(first.State()), saved));
      EXPECT_EQ(saved, first.State());
      TraceBuilder rest = RestoreTraceBuilder(saved);
      for (size_t i = cut; i < c.events.size(); ++i)
        rest.Add(c.events[i], TraceEventFromEvent("", 0, c.events[i]));
      EXPECT_EQ(rest.Summary().token_usage, s.token_usage) << "cut at " << cut;
    }
  }
}

// A record another channel's record of its row stands for counts nothing,
// but its live capture still begins the session's cutover and tells what
// the live channels deliver.
TEST(TraceUsageChannels, ObservedRecordsTellOfLiveCapture) {
  const Event polled_start = UsageChannelEvent({0, "poll"});
  const Event live_start = UsageChannelEvent({1, "plugin"});
  const Event polled = UsageChannelEvent({2, "poll", 100, 10});
  const Event live = UsageChannelEvent({3, "plugin", 100, 10});
  TraceBuilder b = NewTraceBuilder("session:pi_cli:s1", polled_start);
  b.Add(polled_start, TraceEventFromEvent("", 0, polled_start));
  b.Observe(live_start);
  b.Add(polled, TraceEventFromEvent("", 0, polled));
  b.Add(live, TraceEventFromEvent("", 0, live));
  ASSERT_TRUE(b.Summary().token_usage);
  EXPECT_EQ(b.Summary().token_usage->input_tokens, 100);

  // An observed live record that names no response counts (a polled
  // record after live capture began gives its counters up to it), as the
  // token report counts both channels' records; an observed polled record
  // adds nothing.
  TraceBuilder c = NewTraceBuilder("session:pi_cli:s1", polled);
  c.Add(polled, TraceEventFromEvent("", 0, polled));
  c.Observe(live);
  c.Observe(UsageChannelEvent({4, "poll", 100, 10}));
  EXPECT_EQ(c.Summary().token_usage->input_tokens, 200);  // the poll came before live capture
  TraceBuilder d = NewTraceBuilder("session:pi_cli:s1", live_start);
  d.Add(live_start, TraceEventFromEvent("", 0, live_start));
  d.Add(polled, TraceEventFromEvent("", 0, polled));
  d.Observe(live);
  EXPECT_EQ(d.Summary().token_usage->input_tokens, 100);
  // One that names its response is the row of that response: counted once.
  TraceBuilder n = NewTraceBuilder("session:pi_cli:s1", live_start);
  n.Add(live_start, TraceEventFromEvent("", 0, live_start));
  const Event named_poll = UsageChannelEvent({2, "poll", 100, 10, 0, "r1"});
  n.Add(named_poll, TraceEventFromEvent("", 0, named_poll));
  n.Observe(UsageChannelEvent({3, "plugin", 100, 10, 0, "r1"}));
  EXPECT_EQ(n.Summary().token_usage->input_tokens, 100);
}

TEST(TraceUsageChannels, ScopesAndMethods) {
  LiveUsageScope a, b;
  ASSERT_TRUE(LiveUsageScopeFor(" Host ", "codex_desktop", " S1 ", a));
  ASSERT_TRUE(LiveUsageScopeFor("host", "codex_cli", "s1", b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(LiveUsageScopeFor("host", "codex_cli", "  ", b));
  EXPECT_EQ(LiveCollectionMethodIndex(" Plugin "), 3);
  EXPECT_EQ(LiveCollectionMethodIndex("poll"), -1);
  EXPECT_TRUE(IsPolledCollectionMethod(" POLL"));
  EXPECT_FALSE(IsPolledCollectionMethod("hook"));
  UsageFieldSet f;
  f.Mark(1, 0, 3, 0, 0, true);
  EXPECT_EQ(UsageFieldSet::FromBits(f.Bits()), f);
  TraceUsageV1 u{5, 6, 7, 8, 2, 1, 0.5};
  f.Clear(u);
  EXPECT_EQ(u, (TraceUsageV1{0, 6, 0, 8, 2, 1, 0}));
  // Neither a session without live usage, nor a poll before the cutover,
  // gives anything up; a named poll gives up only its response's fields.
  UsageFieldSet live = UsageFieldSet::FromBits(3);
  UsageFieldSet request = UsageFieldSet::FromBits(1);
  EXPECT_EQ(PolledUsageCovered(UsageFieldSet{}, false, false, nullptr, true), UsageFieldSet{});
  EXPECT_EQ(PolledUsageCovered(live, false, false, nullptr, false), UsageFieldSet{});
  EXPECT_EQ(PolledUsageCovered(live, false, true, nullptr, true), live);
  EXPECT_EQ(PolledUsageCovered(live, true, true, &request, false), request);
  EXPECT_EQ(PolledUsageCovered(live, true, true, nullptr, true), UsageFieldSet{});
  EXPECT_EQ(PolledUsageCovered(live, true, false, nullptr, true), live);
}

}  // namespace
}  // namespace wispen::morvellanobserve
