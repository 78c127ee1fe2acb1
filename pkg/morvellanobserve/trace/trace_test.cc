#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/share/share_bundle.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::morvellanobserve {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/trace/testdata") +
                   "/trace/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Event> FixtureEvents() {
  std::vector<Event> events;
  std::istringstream lines(ReadTestdata("session.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto e = UnmarshalEvent(line);
    EXPECT_TRUE(e) << line;
    if (e) events.push_back(std::move(*e));
  }
  return events;
}

TraceBuilder Fold(const std::vector<Event>& events, size_t from, TraceBuilder b) {
  for (size_t i = from; i < events.size(); ++i) {
    Event e = events[i];
    NormalizeTraceEvent(e);
    b.Add(e, TraceEventFromEvent("", 0, e));
  }
  return b;
}

TEST(TraceBundle, FixtureSessionMatchesExpectedBundle) {
  auto events = FixtureEvents();
  ASSERT_EQ(events.size(), 9u);
  TraceBuilder b = Fold(events, 0, NewTraceBuilder(TraceProjectionID(events[0]), events[0]));
  auto bundle = b.Bundle("cli", "2026-01-02T11:00:00Z", "1.2.3");
  EXPECT_EQ(json::Marshal(bundle, {.indent = true}) + "\n", ReadTestdata("bundle.json"));
  // The bundle reads back into the same record.
  TraceBundleV1 back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(bundle), back));
  EXPECT_EQ(back, bundle);
}

TEST(TraceBuilder, RestoredStateFoldsLikeOneBuilder) {
  auto events = FixtureEvents();
  TraceBuilder whole = Fold(events, 0, NewTraceBuilder("x", events[0]));
  TraceBuilder first(NewTraceBuilder("x", events[0]));
  for (size_t i = 0; i < 4; ++i) {
    Event e = events[i];
    NormalizeTraceEvent(e);
    first.Add(e, TraceEventFromEvent("", 0, e));
  }
  TraceBuilderState saved;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(first.State()), saved));
  TraceBuilder rest = Fold(events, 4, RestoreTraceBuilder(saved));
  EXPECT_EQ(rest.Summary(), whole.Summary());
  EXPECT_EQ(rest.Events().size(), 5u);
}

Event Ev(std::string action, std::string category = "") {
  Event e;
  e.event.action = std::move(action);
  e.event.category = std::move(category);
  return e;
}

TraceSummaryV1 FoldAll(std::vector<Event> events) {
  TraceBuilder b = NewTraceBuilder("trace:x", events.empty() ? Event{} : events[0]);
  for (auto& e : events) {
    NormalizeTraceEvent(e);
    b.Add(e, TraceEventFromEvent("", 0, e));
  }
  return b.Summary();
}

TEST(TraceBuilder, TitlePriorityAndCuts) {
  Event session = Ev("session.started", "session");
  session.message = "start";
  Event tool = Ev("tool.invoked");
  tool.tool = ToolInfo{"Bash", "", "", ""};
  Event prompt = Ev("prompt.submitted");
  prompt.prompt = PromptInfo{"", "first prompt"};
  Event prompt2 = prompt;
  prompt2.prompt->text = "second prompt";
  EXPECT_EQ(FoldAll({session}).title, "session.started");
  EXPECT_EQ(FoldAll({session}).preview, "start");
  EXPECT_EQ(FoldAll({session, tool}).title, "Bash");
  EXPECT_EQ(FoldAll({session, tool, prompt, prompt2}).title, "first prompt");

  auto bare = FoldAll({Ev("")});
  EXPECT_EQ(bare.title, "other");
  EXPECT_EQ(bare.preview, "other");

  Event long_prompt = Ev("prompt.submitted");
  long_prompt.prompt = PromptInfo{"", std::string(100, 'a')};
  EXPECT_EQ(FoldAll({long_prompt}).title, std::string(80, 'a'));
  long_prompt.prompt->text = std::string(79, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(FoldAll({long_prompt}).title, std::string(79, 'a'));
  EXPECT_EQ(FoldAll({long_prompt}).preview, long_prompt.prompt->text);
}

TEST(TraceBuilder, RetentionModelsAndShareRecords) {
  auto with_retention = [](std::string r) {
    Event e = Ev("tool.completed");
    e.content = ContentInfo{};
    e.content->retention = std::move(r);
    return e;
  };
  EXPECT_EQ(
      FoldAll({with_retention("metadata"), with_retention("full"), with_retention("metadata")})
          .content.retention,
      "mixed");
  EXPECT_EQ(FoldAll({with_retention("metadata"), with_retention("metadata")}).content.retention,
            "metadata");
  auto none = FoldAll({Ev("tool.completed")});
  EXPECT_EQ(none.content, (TraceContentSummaryV1{"metadata", false, false}));

  Event a = Ev("agent.message");
  a.model = "openai/gpt-x";
  Event b = Ev("agent.message");
  b.model = "b-model";
  auto models = FoldAll({a, b});
  ASSERT_TRUE(models.model);
  EXPECT_EQ(models.model->names, (std::vector<std::string>{"b-model", "gpt-x"}));
  EXPECT_EQ(models.model->primary, "b-model");

  Event shared = Ev("session.shared");
  shared.raw["shared_url"] = json::Value::String("x");
  shared.raw["remote_event_count"] = json::Value::Number("3.0");
  std::vector<Event> five(4, Ev("tool.completed"));
  five.push_back(shared);
  auto stale = FoldAll(five);
  EXPECT_EQ(stale.sharing.url, "x");
  EXPECT_EQ(stale.shared_event_count, 3);
  EXPECT_EQ(stale.sharing.state, "stale");
  auto fresh = FoldAll({Ev("tool.completed"), Ev("tool.completed"), shared});
  EXPECT_EQ(fresh.sharing.state, "shared");
}

TEST(TraceBuilder, EmptyBundle) {
  Event empty;
  TraceBuilder b = NewTraceBuilder(TraceProjectionID(empty), empty);
  auto bundle = b.Bundle("cli", "t", "");
  EXPECT_EQ(bundle.id, "event:::");
  EXPECT_TRUE(bundle.events.empty());
  EXPECT_TRUE(bundle.spans.empty());
  EXPECT_EQ(bundle.range, (TraceRangeV1{0, 0, 1, 0, 0}));
  EXPECT_NE(json::Marshal(bundle).find("\"events\":[]"), std::string::npos);
}

TEST(TraceEvent, ProjectionIds) {
  Event e;
  e.trace = TraceInfo{" abc ", "", ""};
  EXPECT_EQ(TraceProjectionID(e), "trace:abc");
  e.trace->id = "session:x";
  EXPECT_EQ(TraceProjectionID(e), "session:x");
  e.trace.reset();
  e.harness.name = "Claude Code";
  e.session = SessionInfo{" s1 ", ""};
  EXPECT_EQ(TraceProjectionID(e), "session:claude_code:s1");
  e.session.reset();
  e.event.id = "id1";
  EXPECT_EQ(TraceProjectionID(e), "event:id1");
  EXPECT_EQ(TraceProjectionID(Event{}), "event:::");
}

TEST(TraceEvent, MetricNormalisation) {
  Event e;
  e.raw["metric_name"] = json::Value::String(" tokens ");
  NormalizeTraceEvent(e);
  EXPECT_EQ(e.event.category, "metric");
  EXPECT_EQ(e.event.action, "tokens");
  Event m = Ev("", "metric");
  NormalizeTraceEvent(m);
  EXPECT_EQ(m.event.action, "metric.observed");
  Event t = Ev("token.usage", "metric");
  t.message = "other";
  NormalizeTraceEvent(t);
  EXPECT_EQ(t.event.action, "token.usage");
  Event p = Ev("policy.denied");
  NormalizeTraceEvent(p);
  EXPECT_EQ(p.event.category, "approval");
}

TEST(TraceEvent, TypesContentAndUsage) {
  struct Case {
    Event e;
    std::string type, actor;
  } cases[] = {
      {Ev("prompt.submitted"), "user_message", "user"},
      {Ev("tool.invoked"), "tool_call", "tool"},
      {Ev("tool.invoked.x"), "tool_call", "tool"},
      {Ev("tool.failed"), "tool_result", "tool"},
      {Ev("agent.response.completed", "session"), "session", "runtime"},
      {Ev("endpoint.heartbeat", "health"), "other", "wispen"},
      {Ev("metric.x", "metric"), "other", "runtime"},
      {Ev("mcp.tool_invoked", "mcp"), "mcp", "tool"},
      {Ev("Agent.Reasoning.Step"), "agent_reasoning", "assistant"},
  };
  for (const auto& c : cases) {
    auto te = TraceEventFromEvent("fb", 3, c.e);
    EXPECT_EQ(te.type, c.type) << c.e.event.action;
    EXPECT_EQ(te.actor, c.actor) << c.e.event.action;
    EXPECT_EQ(te.id, "fb");
    EXPECT_EQ(te.number, 3);
  }
  EXPECT_TRUE(detail::traceNoise("endpoint.heartbeat", "health"));

  auto failed = TraceEventFromEvent("", 0, Ev("tool.failed"));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->type, "tool_execution_failed");

  // Assistant text on a session-level completion makes it an agent message,
  // cut to 4096 bytes and passed through redaction.
  const std::string token = "ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2";
  const std::string masked = redactString(token);
  ASSERT_EQ(masked.find(token), std::string::npos);
  Event done = Ev("agent.response.completed", "session");
  done.gen_ai.emplace();
  done.gen_ai->output.emplace();
  auto msgs = json::Parse("[{\"role\":\"assistant\",\"content\":\"" + token + " " +
                          std::string(5000, 'b') + "\"}]");
  ASSERT_TRUE(msgs);
  done.gen_ai->output->messages = *msgs;
  auto te = TraceEventFromEvent("", 0, done);
  EXPECT_EQ(te.type, "agent_message");
  ASSERT_TRUE(te.content);
  EXPECT_TRUE(te.content->truncated);
  EXPECT_TRUE(te.content->redacted);
  EXPECT_TRUE(te.content->text.starts_with(masked + " bbb"));
  EXPECT_TRUE(te.content->text.ends_with("...[truncated]"));
  EXPECT_EQ(te.content->text.size(), 4096u - 15 - token.size() + masked.size() + 14);

  Event reasoning = Ev("agent.reasoning");
  reasoning.message = "thinking";
  reasoning.gen_ai.emplace();
  reasoning.gen_ai->output.emplace();
  reasoning.gen_ai->output->messages = *json::Parse("[{\"type\":\"text\",\"text\":\"x\"}]");
  auto rte = TraceEventFromEvent("", 0, reasoning);
  ASSERT_TRUE(rte.content);
  EXPECT_EQ(rte.content->text, "thinking");
  EXPECT_EQ(rte.content->retention, "full");
  EXPECT_TRUE(rte.content->included);

  Event usage = Ev("token.usage", "metric");
  usage.gen_ai.emplace();
  usage.gen_ai->usage.emplace();
  usage.gen_ai->usage->cost_usd = 0.0;
  usage.gen_ai->usage->input_tokens = 0;
  EXPECT_FALSE(TraceEventFromEvent("", 0, usage).usage);
  usage.gen_ai->usage->cache_creation = GenAIUsageCacheCreationInfo{100, 250};
  auto u = TraceEventFromEvent("", 0, usage).usage;
  ASSERT_TRUE(u);
  EXPECT_EQ(u->cache_creation_input_tokens, 100);
  EXPECT_EQ(u->cache_creation_1h_input_tokens, 100);

  Event cmd = Ev("command.invoked");
  cmd.command = CommandInfo{};
  cmd.command->exit_code = 0;
  auto cte = TraceEventFromEvent("", 0, cmd);
  EXPECT_NE(json::Marshal(cte).find("\"exit_code\":0"), std::string::npos);
  EXPECT_TRUE(detail::traceToolCompletion(cte));
  EXPECT_FALSE(detail::traceToolInvocation(cte));
}

class ShareBundleTest : public testutil::TempHomeTest {};

TEST_F(ShareBundleTest, FixtureSessionIsScrubbedSortedAndDeduplicated) {
  auto events = FixtureEvents();
  // Noise and share records stay out; a repeated id keeps the first in order.
  Event noise = Ev("endpoint.heartbeat", "health");
  noise.timestamp = "2026-01-02T10:00:00Z";
  events.push_back(noise);
  Event dup = events[8];
  dup.message = "duplicate";
  events.push_back(dup);
  // An untimed event sorts last; a same-instant invocation comes first.
  Event untimed = Ev("tool.completed");
  untimed.event.id = "e0";
  untimed.timestamp = "not a time";
  events.insert(events.begin(), untimed);
  Event done = Ev("tool.completed");
  done.event.id = "a-done";
  done.timestamp = "2026-01-02T10:00:02Z";
  events.push_back(done);
  events[1].vcs = VCSInfo{};
  events[1].vcs->ref = VCSRefInfo{VCSRefHeadInfo{"abc123", "HEAD", ""}};
  events[1].vcs->repository =
      VCSRepositoryInfo{VCSRepositoryURLInfo{"https://u:p@git.example.test/org/tool.git"}};
  events[2].raw["tool_input"] = json::Value::String("{\"file\":\"/home/u/proj/x\"}");
  events[2].branch = "dev";

  ShareBundleOptions opts;
  opts.home = "/home/u";
  opts.version = "1.2.3";
  opts.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767348000));
  auto b = BuildShareBundle(events, opts);

  std::vector<std::string> ids;
  for (const auto& te : b.events) ids.push_back(te.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3", "a-done", "e4", "e5", "e6", "e7", "e8",
                                           "e9", "e0"}));
  for (size_t i = 0; i < b.events.size(); ++i) EXPECT_EQ(b.events[i].number, int64_t(i) + 1);
  EXPECT_EQ(b.id, "session:claude_code:s1");
  EXPECT_FALSE(b.range);
  EXPECT_EQ(b.provenance.generated_at, "2026-01-02T10:00:00.000000000Z");
  EXPECT_EQ(b.events[5].file->path, "a_test.go");
  EXPECT_EQ(b.events[5].title, "a_test.go");
  EXPECT_EQ(b.events[8].tool->path, "missing.txt");
  EXPECT_EQ(b.events[1].content->text, "Fix the failing test");
  // Repository paths never leave the machine; the remote loses credentials.
  ASSERT_TRUE(b.summary.repository);
  EXPECT_EQ(b.summary.repository->path, "");
  EXPECT_EQ(b.summary.repository->branch, "main");
  EXPECT_EQ(b.summary.repository->remote_url, "https://git.example.test/org/tool.git");
  EXPECT_EQ(b.summary.repository->ref, "abc123");
  EXPECT_EQ(b.summary.session->working_directory, "");
  ASSERT_TRUE(b.summary.project);
  EXPECT_EQ(b.summary.project->name, "proj");
  std::string text = json::Marshal(b);
  EXPECT_EQ(text.find("/home/u"), std::string::npos) << text;
}

TEST_F(ShareBundleTest, SessionInOrderGivesTheBundleOfItsSortedCopy) {
  // A session in time order is built event by event; one out of order is
  // sorted first. Both give the same bundle, a repeated id keeping the first.
  auto events = FixtureEvents();
  ASSERT_EQ(events.size(), 9u);
  Event dup = events[7];
  dup.message = "duplicate";
  events.insert(events.begin() + 8, dup);
  std::vector<Event> shuffled = events;
  std::rotate(shuffled.begin(), shuffled.end() - 1, shuffled.end());
  std::swap(shuffled[3], shuffled[5]);
  ShareBundleOptions opts;
  opts.home = "/home/u";
  opts.version = "1.2.3";
  opts.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767348000));
  for (const auto& metadata : {false, true}) {
    if (metadata) {
      auto digest = NewMetadataDigest("omit", std::string(32, 'a') + std::string(32, '0'));
      ASSERT_TRUE(digest);
      opts.metadata = std::move(*digest);
    }
    auto streamed = BuildShareBundle(events, opts);
    auto sorted = BuildShareBundle(shuffled, opts);
    ASSERT_EQ(streamed.events.size(), 9u);
    EXPECT_EQ(json::Marshal(streamed.events), json::Marshal(sorted.events));
    EXPECT_EQ(json::Marshal(streamed), json::Marshal(sorted));
    for (const auto& te : streamed.events) EXPECT_NE(te.title, "duplicate");
  }
}

TEST_F(ShareBundleTest, SinkReceivesTheEventsTheBundleWouldHold) {
  // In order and out of order (where the build starts over once): the sink
  // gets the bundle's events, numbered, and the bundle keeps none of them
  // but has the same summary.
  auto events = FixtureEvents();
  std::vector<Event> shuffled = events;
  std::rotate(shuffled.begin(), shuffled.end() - 1, shuffled.end());
  ShareBundleOptions opts;
  opts.home = "/home/u";
  opts.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767348000));
  for (const auto* input : {&events, &shuffled}) {
    const TraceBundleV1 kept = BuildShareBundle(*input, opts);
    ASSERT_EQ(kept.events.size(), 9u);
    std::vector<TraceEventV1> got;
    int restarts = 0;
    ShareBundleOptions sunk = opts;
    sunk.encoded_event_sink = [&](TraceEventV1&& te, std::string_view, const ShareResumeFacts&) {
      got.push_back(std::move(te));
    };
    sunk.event_sink_restart = [&] {
      ++restarts;
      got.clear();
    };
    const TraceBundleV1 bundle = BuildShareBundle(*input, sunk);
    EXPECT_EQ(json::Marshal(got), json::Marshal(kept.events));
    EXPECT_TRUE(bundle.events.empty());
    EXPECT_TRUE(bundle.spans.empty());
    EXPECT_EQ(json::Marshal(bundle.summary), json::Marshal(kept.summary));
    EXPECT_EQ(restarts, input == &events ? 0 : 1);
  }
}

TEST_F(ShareBundleTest, MetadataOnlyAndKeyedIds) {
  auto events = FixtureEvents();
  events[2].raw["tool_input"] = json::Value::String("{\"file\":\"x\"}");
  constexpr std::string_view kKey =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ShareBundleOptions opts;
  opts.no_home_lookup = true;
  opts.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  opts.metadata = *NewMetadataDigest("omit", kKey);
  opts.keyed_ids = *NewMetadataDigest("keyed", kKey);
  auto b = BuildShareBundle(events, opts);
  ASSERT_EQ(b.events.size(), 9u);
  // python3: hmac.new(key, b"event.id:e1", sha256) laid out as a UUID.
  EXPECT_EQ(b.events[0].id, EventID(&*opts.keyed_ids, "e1"));
  EXPECT_EQ(b.events[0].id.size(), 36u);
  for (const auto& te : b.events) {
    EXPECT_EQ(te.summary, "") << te.id;
    if (te.content) {
      EXPECT_EQ(te.content->text, "");
      EXPECT_EQ(te.content->retention, "metadata");
    }
    if (te.command) {
      EXPECT_FALSE(te.command->output);
    }
    if (te.file) {
      EXPECT_FALSE(te.file->diff);
    }
    if (te.tool) {
      EXPECT_TRUE(te.tool->arguments.is_null()) << te.id;
    }
  }
  EXPECT_EQ(b.events[1].prompt_id, "p1");
}

// A long session built from the fixture's events, one a second: ids kept,
// replaced (some holding quotes, escapes and what an encoded number looks
// like) or left empty (the share id is then derived), a repeated id now and
// then, events that are not shared among them, each the decoding of its
// line.
struct LongShareSession {
  std::vector<std::string> lines;
  std::vector<Event> events;
};
LongShareSession LongShareSessionOf(size_t n) {
  const auto fixture = FixtureEvents();
  LongShareSession out;
  for (size_t k = 0; k < n; ++k) {
    Event e = fixture[k % fixture.size()];
    const int s = static_cast<int>(k);
    e.timestamp =
        fmt::format("2026-01-02T{:02d}:{:02d}:{:02d}Z", 10 + s / 3600, s / 60 % 60, s % 60);
    if (k % 3 == 0) {
      e.event.id.clear();
    } else if (k % 41 == 0) {
      e.event.id = out.events.back().event.id;  // a repeat: the first is kept
    } else if (k % 13 == 0) {
      // What an encoding's number looks like, inside an id that comes first.
      e.event.id = "e" + std::to_string(k) + ",\"number\":0,\\\"\u00e9<";
    } else {
      e.event.id = "e" + std::to_string(k);
    }
    if (k % 29 == 0) e.event.action = "session.shared";
    if (k % 7 == 0) e.message = "step " + std::to_string(k) + " in /home/u/proj/x \"q\" \u2028";
    out.lines.push_back(MarshalEvent(e));
    auto decoded = UnmarshalEvent(out.lines.back());
    EXPECT_TRUE(decoded) << out.lines.back();
    out.events.push_back(decoded ? std::move(*decoded) : e);
  }
  return out;
}

TEST_F(ShareBundleTest, ConvertThreadsAndSinksGiveTheSameEvents) {
  // Converted on the calling thread alone or on several, kept in the bundle
  // or handed to the sink: the same events in the same order, numbered
  // alike, the sink's texts their encodings, the same summary. Out of
  // order late in the session, the build starts over once, as it does on one
  // thread, whatever the workers had converted ahead.
  const LongShareSession session = LongShareSessionOf(400);
  std::vector<std::string_view> lines(session.lines.begin(), session.lines.end());
  std::vector<Event> late = session.events;
  std::swap(late[300], late[301]);
  std::vector<std::string_view> late_lines = lines;
  std::swap(late_lines[300], late_lines[301]);
  constexpr std::string_view kKey =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const bool in_order : {true, false}) {
    for (const bool keyed : {false, true}) {
      SCOPED_TRACE(fmt::format("in order {}, keyed {}", in_order, keyed));
      const std::vector<Event>& events = in_order ? session.events : late;
      ShareBundleOptions opts;
      opts.home = "/home/u";
      opts.version = "1.2.3";
      opts.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767348000));
      opts.lines = in_order ? &lines : &late_lines;
      if (keyed) opts.keyed_ids = *NewMetadataDigest("keyed", kKey);
      opts.convert_threads = 1;
      const TraceBundleV1 want = BuildShareBundle(events, opts);
      ASSERT_GT(want.events.size(), 300u);
      const std::string want_events = json::Marshal(want.events);
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(fmt::format("threads {}", threads));
        opts.convert_threads = threads;
        if (threads > 1) {
          EXPECT_EQ(json::Marshal(BuildShareBundle(events, opts)), json::Marshal(want));
        }
        ShareBundleOptions sunk = opts;
        std::vector<TraceEventV1> got;
        std::vector<std::string> texts;
        int restarts = 0;
        sunk.encoded_event_sink = [&](TraceEventV1&& te, std::string_view text,
                                      const ShareResumeFacts& facts) {
          EXPECT_EQ(text, json::Marshal(te));
          const ShareResumeFacts want_facts = ShareResumeFactsOf(te);
          EXPECT_EQ(std::tie(facts.id, facts.tool_call_id, facts.invocation, facts.completion),
                    std::tie(want_facts.id, want_facts.tool_call_id, want_facts.invocation,
                             want_facts.completion));
          got.push_back(std::move(te));
          texts.emplace_back(text);
        };
        sunk.event_sink_restart = [&] {
          ++restarts;
          got.clear();
          texts.clear();
        };
        const TraceBundleV1 bundle = BuildShareBundle(events, sunk);
        EXPECT_EQ(json::Marshal(got), want_events);
        EXPECT_EQ("[" + fmt::format("{}", fmt::join(texts, ",")) + "]", want_events);
        EXPECT_TRUE(bundle.events.empty());
        EXPECT_EQ(json::Marshal(bundle.summary), json::Marshal(want.summary));
        EXPECT_EQ(restarts, in_order ? 0 : 1);
      }
    }
  }
}

TEST_F(ShareBundleTest, AllNoiseGivesEmptyPrivateBundle) {
  ShareBundleOptions opts;
  opts.no_home_lookup = true;
  auto b = BuildShareBundle({Ev("endpoint.heartbeat", "health"), Ev("session.shared")}, opts);
  EXPECT_TRUE(b.events.empty());
  EXPECT_EQ(b.id, "event:::");
  EXPECT_EQ(b.summary.sharing.state, "local_only");
  EXPECT_EQ(b.summary.sharing.visibility, "private");
  auto doc = NewShareTrace("public", b);
  EXPECT_EQ(doc.summary.sharing.state, "shared");
  EXPECT_EQ(doc.visibility, "public");
  EXPECT_EQ(doc.schema_version, "wispen.trace.v1");
}

}  // namespace
}  // namespace wispen::morvellanobserve
