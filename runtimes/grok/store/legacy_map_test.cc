#include "runtimes/grok/store/legacy_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtimes/grok/store/legacy_fixture_test.h"
#include "runtimes/grok/store/legacy_map_detail.h"
#include "runtimes/grok/store/legacy_store.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession {
namespace {

namespace fs = std::filesystem;

using json::Value;
using testfix::MakeSession;
using testfix::Uuid5;

// 2024-05-01T10:00:00Z in microseconds.
constexpr int64_t kT0us = 1714557600000000;

std::vector<std::string> Actions(const MapResult& r) {
  std::vector<std::string> out;
  for (const MappedEvent& m : r.out) out.push_back(m.Event.event.action);
  return out;
}

const MappedEvent* Find(const MapResult& r, std::string_view action) {
  for (const MappedEvent& m : r.out) {
    if (m.Event.event.action == action) return &m;
  }
  return nullptr;
}

// One update line: the record's time in microseconds after kT0us, its kind
// and the rest of its body.
std::string UpdateLine(int64_t after_us, std::string_view kind, std::string_view body = "") {
  return fmt::format(R"({{"timestamp_us":{},"params":{{"update":{{"sessionUpdate":"{}"{}{}}}}}}})",
                     kT0us + after_us, kind, body.empty() ? "" : ",", body) +
         "\n";
}

std::string Chunk(int64_t after_us, std::string_view kind, std::string_view text) {
  return UpdateLine(after_us, kind,
                    fmt::format(R"("content":{{"type":"text","text":"{}"}})", text));
}

class GrokLegacyMapTest : public testutil::TempHomeTest {
 protected:
  fs::path Root() const { return Home() / ".grok/sessions"; }

  SessionData Read(const testfix::Session& s, int64_t* malformed = nullptr) {
    auto ref = sessionRefAt(s.dir.string());
    EXPECT_TRUE(ref) << ref.error().Message();
    ReadResult r = readSession(*ref);
    EXPECT_FALSE(r.error);
    if (malformed != nullptr) *malformed = r.malformed;
    return r.data;
  }
  MapOptions Young(const SessionData& d) const {
    MapOptions o;
    o.Now = TimePoint(std::chrono::milliseconds(d.Ref.ModTimeUnixMS)) + std::chrono::minutes(1);
    return o;
  }
};

TEST_F(GrokLegacyMapTest, ChatHistoryMapsPromptReplyAndToolWithStableIds) {
  auto s = MakeSession(Root(), "%2Fw%2Fproj", "S1",
                       R"({"generated_title":"T","current_model_id":"xai/grok-4"})");
  s.Write("chat_history.jsonl",
          R"({"type":"user","content":"hello"})"
          "\n\nnot json\n"
          R"({"type":"assistant","content":[{"type":"text","text":"Looking"}],)"
          R"("reasoning":{"text":"think first"},"tool_calls":[{"id":"c1","name":"READ_FILE",)"
          R"("arguments":"{\"target_file\":\"/w/a.go\"}"}]})"
          "\n"
          R"({"type":"tool_result","tool_call_id":"c1","content":"package a"})"
          "\n");
  int64_t malformed = 0;
  const SessionData d = Read(s, &malformed);
  EXPECT_EQ(malformed, 1);
  MapOptions o;
  o.Settled = true;
  const MapResult r = mapSession(d, o);
  EXPECT_FALSE(r.held);
  EXPECT_EQ(r.conversation, "chat_history");
  const std::vector<std::string> want = {"session.started", "prompt.submitted", "agent.reasoning",
                                         "agent.message",   "tool.invoked",     "file.read"};
  ASSERT_EQ(Actions(r), want);

  const std::string path = s.dir.string();
  for (const MappedEvent& m : r.out) {
    EXPECT_EQ(m.Event.harness.name, "grok");
    EXPECT_EQ(m.Event.harness.collection_method, "poll");
    EXPECT_EQ(m.Event.origin, "local");
    EXPECT_EQ(m.Event.event.fidelity, "observed");
    EXPECT_EQ(m.Event.session->id, "S1");
    EXPECT_EQ(m.Event.session->working_directory, "/w/proj");
  }
  const MappedEvent& started = r.out[0];
  EXPECT_EQ(started.SourceKind, "session");
  EXPECT_EQ(started.Event.event.id, "");
  EXPECT_EQ(started.Event.model, "grok-4");
  EXPECT_EQ(started.Event.raw.at("grok").Find("title")->text(), "T");

  EXPECT_EQ(r.out[1].Event.prompt->text, "hello");
  EXPECT_EQ(r.out[1].Event.event.id, Uuid5("S1:" + path + ":1:1:prompt.submitted"));
  EXPECT_EQ(r.out[2].Event.event.id, Uuid5("S1:" + path + ":4:1:agent.reasoning"));
  const MappedEvent& call = r.out[4];
  EXPECT_EQ(call.Event.event.id, Uuid5("S1:" + path + ":4:3:tool.invoked"));
  EXPECT_EQ(call.Event.event.category, "tool");
  EXPECT_EQ(call.Event.tool->path, "/w/a.go");
  EXPECT_EQ(call.Event.file->path, "/w/a.go");
  EXPECT_EQ(call.Event.file->operation, "read");
  const MappedEvent& result = r.out[5];
  EXPECT_EQ(result.Event.event.id, Uuid5("S1:" + path + ":5:1:file.read"));
  EXPECT_EQ(result.Event.event.category, "file");
  EXPECT_EQ(result.Event.gen_ai->tool->call->result, Value::String("package a"));
  EXPECT_EQ(result.SourceLine, 5);

  // Mapped again past line 4: only line 5, with the same id.
  o.MinChatLine = 4;
  o.SkipStarted = true;
  const MapResult again = mapSession(d, o);
  ASSERT_EQ(again.out.size(), 1u);
  EXPECT_EQ(again.out[0].Event.event.id, result.Event.event.id);
}

// Lifecycle rows fall between chat lines by line number and among
// themselves by time; decisions are trimmed before they name an action.
TEST_F(GrokLegacyMapTest, LifecycleRowsMergeInOrder) {
  auto s = MakeSession(Root(), "w", "S1");
  s.Write("chat_history.jsonl", R"({"type":"user","content":"q"})"
                                "\n"
                                R"({"type":"assistant","content":"a"})"
                                "\n"
                                R"({"type":"user","content":"r"})"
                                "\n");
  s.Write("events.jsonl",
          R"({"type":"turn_started","ts":"2024-05-01T10:00:00Z"})"
          "\n"
          R"({"type":"permission_resolved","ts":"2024-05-01T10:00:01Z","decision":" APPROVE ",)"
          R"("tool_name":"bash","wait_ms":7})"
          "\n"
          R"({"type":"tool_completed","ts":"2024-05-01T10:00:02Z","outcome":"","tool_name":"bash"})"
          "\n"
          R"({"type":"permission_resolved","ts":"2024-05-01T10:00:03Z","decision":"Maybe "})"
          "\n"
          R"({"type":"tool_completed","ts":"2024-05-01T10:00:04Z","outcome":"SUCCESS"})"
          "\n"
          R"({"type":"yolo_toggled","ts":"2024-05-01T10:00:05Z","session_id":"S1","wait_ms":0})"
          "\n");
  const MapResult r = mapSession(Read(s), Young(Read(s)));
  const std::vector<std::string> want = {"session.started",  "prompt.submitted", "agent.message",
                                         "approval.allowed", "prompt.submitted", "tool.failed",
                                         "approval.maybe",   "session.context"};
  ASSERT_EQ(Actions(r), want);
  EXPECT_EQ(r.lifecycleDecided, 6);
  EXPECT_EQ(r.out[0].Event.timestamp, "2024-05-01T10:00:00.000000000Z");  // first turn start
  const auto& allowed = r.out[3].Event;
  EXPECT_EQ(allowed.approval->decision, "allowed");
  EXPECT_TRUE(allowed.approval->required);
  EXPECT_EQ(allowed.tool->name, "bash");
  EXPECT_EQ(allowed.raw.at("grok").Find("approval_wait_ms")->text(), "7");
  EXPECT_EQ(allowed.timestamp, "2024-05-01T10:00:01.000000000Z");
  EXPECT_EQ(allowed.event.id, "");  // lifecycle events carry no id
  EXPECT_EQ(r.out[5].Event.severity, "high");
  EXPECT_EQ(r.out[5].SourceKind, "lifecycle");
  EXPECT_EQ(r.out[5].SourceLine, 3);
  EXPECT_EQ(r.out[6].Event.approval->decision, "maybe");
  // The YOLO toggle keeps the whole row, empty members left out (free-form
  // objects are written in key order).
  EXPECT_EQ(json::Marshal(r.out[7].Event.raw.at("grok")),
            R"({"session_id":"S1","ts":"2024-05-01T10:00:05Z","type":"yolo_toggled"})");
}

TEST_F(GrokLegacyMapTest, UpdateStreamJoinsChunksAndReportsTurnUsageOnce) {
  auto s = MakeSession(Root(), "w", "S1");
  const std::string head =
      Chunk(0, "user_message_chunk", "go") + Chunk(1000, "agent_message_chunk", "a") +
      Chunk(2000, "agent_message_chunk", "b") + Chunk(3000, "agent_message_chunk", "c");
  const std::string done = UpdateLine(
      4000, "turn_completed",
      R"("prompt_id":"p1","stop_reason":"end_turn","usage":{"inputTokens":100,)"
      R"("cachedReadTokens":30,"cacheCreationTokens":10,"outputTokens":5,"totalTokens":115})");

  // The message run reaches the end of the stream: it may still grow.
  s.Write("updates.jsonl", head);
  SessionData d = Read(s);
  MapResult open = mapSession(d, Young(d));
  EXPECT_TRUE(open.held);
  EXPECT_EQ(open.conversation, "updates");
  EXPECT_EQ(Find(open, "agent.message"), nullptr);
  ASSERT_NE(Find(open, "prompt.submitted"), nullptr);

  s.Write("updates.jsonl", head + done);
  d = Read(s);
  MapResult r = mapSession(d, Young(d));
  EXPECT_FALSE(r.held);
  const std::vector<std::string> want = {"session.started", "prompt.submitted", "agent.message",
                                         "session.context", "token.usage"};
  ASSERT_EQ(Actions(r), want);
  EXPECT_EQ(r.out[1].Event.prompt->id, "p1");
  EXPECT_EQ(r.out[1].Event.prompt->text, "go");
  EXPECT_EQ(r.out[1].Event.timestamp, "2024-05-01T10:00:00.000000000Z");
  const MappedEvent& msg = r.out[2];
  EXPECT_EQ(msg.Event.content->bytes, 3);
  EXPECT_EQ(msg.Event.gen_ai->output->messages.items()[0].Find("content")->text(), "abc");
  EXPECT_EQ(msg.Event.timestamp, "2024-05-01T10:00:00.001000000Z");  // the run's first record
  EXPECT_EQ(msg.SourceLine, 4);                                      // its last
  EXPECT_EQ(msg.Event.prompt->id, "p1");
  const std::string path = s.dir.string();
  EXPECT_EQ(msg.Event.event.id, Uuid5("S1:" + path + ":updates:4:1:agent.message"));
  EXPECT_EQ(r.out[3].Event.message, "Grok turn ended");
  const MappedEvent& usage = r.out[4];
  EXPECT_EQ(usage.Event.event.id, Uuid5("S1:" + path + ":updates:5:2:token.usage"));
  EXPECT_EQ(usage.TurnKey, "p1");
  const auto& u = *usage.Event.gen_ai->usage;
  EXPECT_EQ(u.input_tokens, 60);
  EXPECT_EQ(u.cache_read->input_tokens, 30);
  EXPECT_EQ(u.cache_creation->input_tokens, 10);
  EXPECT_EQ(u.output_tokens, 5);
  EXPECT_EQ(usage.Event.raw.at("grok").Find("source")->text(), "session_updates");

  // Mapped again past the second chunk the joined message is the same.
  MapOptions o = Young(d);
  o.MinUpdatesLine = 3;
  MapResult again = mapSession(d, o);
  ASSERT_NE(Find(again, "agent.message"), nullptr);
  EXPECT_EQ(Find(again, "agent.message")->Event.event.id, msg.Event.event.id);

  // A reported turn gives no second token.usage; its turn end stays.
  o = Young(d);
  o.ReportedTurns = {"p1"};
  MapResult reported = mapSession(d, o);
  EXPECT_EQ(Find(reported, "token.usage"), nullptr);
  EXPECT_NE(Find(reported, "session.context"), nullptr);
}

TEST_F(GrokLegacyMapTest, ToolUpdatesGiveResultsOnlyWhenFinished) {
  auto s = MakeSession(Root(), "w", "S1");
  s.Write(
      "updates.jsonl",
      UpdateLine(
          0, "tool_call",
          R"("toolCallId":"c1","title":"run_terminal_command","rawInput":{"command":"ls"})") +
          UpdateLine(1, "tool_call_update", R"("toolCallId":"c1","status":"in_progress")") +
          UpdateLine(2, "tool_call_update",
                     R"("toolCallId":"c1","status":"failed","rawOutput":{"exit_code":2},)"
                     R"("content":[{"type":"content","content":{"type":"text","text":"no"}}])") +
          UpdateLine(3, "tool_call_update",
                     R"("toolCallId":"c9","status":"Completed","title":"fetch")"));
  SessionData d = Read(s);
  MapOptions o;
  o.Settled = true;
  MapResult r = mapSession(d, o);
  const std::vector<std::string> want = {"session.started", "tool.invoked", "command.executed",
                                         "tool.completed"};
  ASSERT_EQ(Actions(r), want);
  EXPECT_EQ(r.out[1].Event.command->command, "ls");
  const auto& failed = r.out[2].Event;
  EXPECT_EQ(failed.severity, "high");
  EXPECT_EQ(failed.command->exit_code, 2);
  EXPECT_EQ(failed.command->output, "no");
  EXPECT_EQ(failed.error->type, "tool_execution_failed");
  EXPECT_EQ(failed.raw.at("grok").Find("outcome")->text(), "failed");
  EXPECT_EQ(r.out[3].Event.tool->name, "fetch");  // unknown call: its own update's name
}

// A session younger than a day with both streams maps one of them; the
// other is offered by AlternateMapOptions; rewrites change the chat ids.
TEST_F(GrokLegacyMapTest, OneStreamAtATime) {
  auto s = MakeSession(Root(), "w", "S1");
  s.Write("chat_history.jsonl", R"({"type":"user","content":"go"})"
                                "\n"
                                R"({"type":"assistant","content":"done"})"
                                "\n");
  s.Write("updates.jsonl", Chunk(0, "user_message_chunk", "go") +
                               Chunk(1, "agent_message_chunk", "done") +
                               UpdateLine(2, "turn_completed"));
  const SessionData d = Read(s);
  const MapResult r = mapSession(d, Young(d));
  EXPECT_EQ(r.conversation, "updates");
  for (const MappedEvent& m : r.out) EXPECT_NE(m.SourceKind, "chat");
  EXPECT_EQ(Actions(r).size(), 4u);  // start, prompt, message, turn end

  auto [alt, ok] = AlternateMapOptions(d, Young(d));
  ASSERT_TRUE(ok);
  EXPECT_EQ(alt.Conversation, "chat_history");
  alt.ChatRewrites = 1;
  const MapResult chat = mapSession(d, alt);
  ASSERT_EQ(Actions(chat).size(), 3u);
  for (const MappedEvent& m : chat.out) EXPECT_NE(m.SourceKind, "updates");
  EXPECT_EQ(chat.out[1].Event.event.id,
            Uuid5("S1:" + s.dir.string() + ":1:1:prompt.submitted:rewrite:1"));

  fs::remove(s.dir / "chat_history.jsonl");
  EXPECT_FALSE(AlternateMapOptions(Read(s), Young(d)).second);
}

// Undecided sessions wait; an over-long line is counted and passed over.
TEST_F(GrokLegacyMapTest, UndecidedSessionWaitsUntilSettled) {
  auto s = MakeSession(Root(), "w", "S1");
  s.Write("chat_history.jsonl", R"({"type":"user","content":"hello"})"
                                "\n" +
                                    std::string(kChatLineCap + 1, 'x') + "\n" +
                                    R"({"type":"user","content":"again","synthetic_reason":""})"
                                    "\n");
  int64_t malformed = 0;
  const SessionData d = Read(s, &malformed);
  EXPECT_EQ(malformed, 1);
  const MapResult young = mapSession(d, Young(d));
  EXPECT_TRUE(young.held);
  EXPECT_EQ(young.conversation, "");
  EXPECT_EQ(Actions(young), std::vector<std::string>{"session.started"});

  MapOptions old;
  old.Now = TimePoint(std::chrono::milliseconds(d.Ref.ModTimeUnixMS)) + std::chrono::hours(24);
  const MapResult settled = mapSession(d, old);
  EXPECT_FALSE(settled.held);
  const std::vector<std::string> want = {"session.started", "prompt.submitted", "prompt.submitted"};
  EXPECT_EQ(Actions(settled), want);
  EXPECT_EQ(settled.out[2].SourceLine, 3);
}

// The update stream chosen before, now without lines: lifecycle rows up to
// the first turn end come out and the rest waits, held.
TEST_F(GrokLegacyMapTest, EmptyUpdateStreamHoldsWaitingRows) {
  auto s = MakeSession(Root(), "w", "S1");
  s.Write("updates.jsonl", "");
  s.Write("events.jsonl",
          R"({"type":"permission_requested","ts":"2024-05-01T10:00:00Z","tool_name":"bash"})"
          "\n"
          R"({"type":"turn_ended","ts":"2024-05-01T10:00:01Z","outcome":"success"})"
          "\n"
          R"({"type":"permission_requested","ts":"2024-05-01T10:00:02Z"})"
          "\n");
  SessionData d = Read(s);
  MapOptions o;
  o.Conversation = "updates";
  o.Settled = true;
  const MapResult r = mapSession(d, o);
  const std::vector<std::string> want = {"session.started", "approval.requested"};
  EXPECT_EQ(Actions(r), want);
  EXPECT_TRUE(r.held);
  EXPECT_EQ(r.lifecycleDecided, 1);
}

TEST_F(GrokLegacyMapTest, ALeanReadMapsTheUpdateStreamAsTheWholeRead) {
  // The collector reads a session lean (record heads and bytes, each record
  // decoded again when it is mapped); the events, their order and what is
  // held must be those of the whole read.
  testutil::Override now{sys::Now, [] { return TimePoint(std::chrono::microseconds(kT0us)); }};
  const std::string tool_done =
      R"("toolCallId":"c1","status":"Failed","content":[{"type":"content","content":{"type":"text","text":"boom"}}],)"
      R"("rawOutput":{"exit_code":2},"_meta":{"modelId":"xai/grok-4","x.ai/tool":{"name":"run_terminal_command"}})";
  struct Case {
    std::string name;
    std::string updates;
    std::string events;  // events.jsonl
    bool settled;
    std::string chat = "";  // chat_history.jsonl
  };
  const std::vector<Case> cases = {
      {"turns, tools, plan and usage",
       Chunk(0, "user_message_chunk", "run it") + Chunk(1, "user_message_chunk", " now") +
           Chunk(2, "agent_thought_chunk", "think") +
           Chunk(3, "agent_message_chunk", "Running") + Chunk(4, "agent_message_chunk", " it") +
           UpdateLine(5, "tool_call",
                      R"("toolCallId":"c1","title":"run_terminal_command","rawInput":{"command":"make"})") +
           "\nnot json\n" + UpdateLine(6, "tool_call_update", tool_done) +
           UpdateLine(7, "plan", R"("entries":[{"content":"a","status":"done"}])") +
           UpdateLine(8, "turn_completed",
                      R"("prompt_id":"p1","stop_reason":"end_turn","usage":{"inputTokens":90,"outputTokens":4}})") +
           Chunk(9, "user_message_chunk", "again") + Chunk(10, "agent_message_chunk", "ok") +
           UpdateLine(11, "turn_completed", R"("usage":{"inputTokens":5,"outputTokens":1})"),
       R"({"type":"turn_started","ts":"2024-05-01T10:00:00Z"})"
       "\n"
       R"({"type":"tool_completed","ts":"2024-05-01T10:00:00.000006Z","outcome":"error","tool_call_id":"c1"})"
       "\n"
       R"({"type":"yolo_toggled","ts":"2024-05-01T10:00:00.000007Z","session_id":"S1"})"
       "\n",
       true},
      {"a young session whose last run may grow",
       Chunk(0, "user_message_chunk", "hello") + Chunk(1, "agent_message_chunk", "partial"), "",
       false},
      {"a chat history with a tool call answered later",
       "",
       R"({"type":"permission_resolved","ts":"2024-05-01T10:00:01Z","decision":"approve",)"
       R"("tool_name":"bash"})"
       "\n",
       true,
       R"({"type":"user","content":"hello"})"
       "\n\nnot json\n"
       R"({"type":"assistant","content":[{"type":"text","text":"Looking"}],)"
       R"("reasoning":{"text":"think first"},"tool_calls":[{"id":"c1","name":"run_terminal_command",)"
       R"("arguments":"{\"command\":\"make\"}"}]})"
       "\n"
       R"({"type":"tool_result","tool_call_id":"c1","content":"ignored: the terminal log wins"})"
       "\n"
       R"({"type":"user","content":"thanks","synthetic_reason":"resume"})"
       "\n"},
      {"a young chat history with no reply yet", "", "", false,
       R"({"type":"user","content":"hello"})"
       "\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSession(Root(), "w" + std::to_string(++n), "S1",
                         R"({"current_model_id":"xai/grok-4"})");
    if (!c.updates.empty()) s.Write("updates.jsonl", c.updates);
    if (!c.chat.empty()) s.Write("chat_history.jsonl", c.chat);
    if (!c.events.empty()) s.Write("events.jsonl", c.events);
    fs::create_directories(s.dir / "terminal");
    s.Write("terminal/c1.log", "make: *** failed\n");
    auto ref = sessionRefAt(s.dir.string());
    ASSERT_TRUE(ref);
    const ReadResult whole = readSession(*ref);
    const ReadResult lean = readSession(*ref, /*lean=*/true);
    EXPECT_TRUE(lean.data.Updates.empty());
    EXPECT_TRUE(lean.data.Chat.empty());
    EXPECT_EQ(lean.data.ChatLines, whole.data.ChatLines);
    EXPECT_EQ(lean.malformed, whole.malformed);
    EXPECT_EQ(lean.data.UpdatesLines, whole.data.UpdatesLines);
    MapOptions o;
    o.Settled = c.settled;
    o.Now = TimePoint(std::chrono::milliseconds(ref->ModTimeUnixMS));
    const MapResult want = mapSession(whole.data, o);
    std::vector<std::string> got;
    o.Each = [&](MappedEvent& m) {
      got.push_back(m.SourceKind + " " + std::to_string(m.SourceLine) + " " + m.TurnKey + " " +
                    morvellanobserve::MarshalEvent(m.Event));
    };
    const MapResult streamed = mapSession(lean.data, o);
    ASSERT_FALSE(want.out.empty());
    EXPECT_EQ(streamed.conversation, want.conversation);
    std::vector<std::string> expected;
    for (const MappedEvent& m : want.out) {
      expected.push_back(m.SourceKind + " " + std::to_string(m.SourceLine) + " " + m.TurnKey +
                         " " + morvellanobserve::MarshalEvent(m.Event));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(streamed.held, want.held);
    EXPECT_EQ(streamed.lifecycleDecided, want.lifecycleDecided);
  }
}

// An update's time in seconds, milliseconds or microseconds past the clock's
// range stands at its last instant instead of wrapping to another time.
TEST(GrokUpdateTimes, PastTheClockRangeSaturate) {
  struct Case {
    const char* line;
    bool at_end;  // the record's time is the clock's last instant
  } cases[] = {
      {R"({"timestamp":1714557600,"params":{"update":{"sessionUpdate":"plan"}}})", false},
      {R"({"timestamp":74576000005,"params":{"update":{"sessionUpdate":"plan"}}})", true},
      {R"({"timestamp":9223372036854775807,"params":{"update":{"sessionUpdate":"plan"}}})", true},
      {R"({"timestamp_us":17114557600000005,"params":{"update":{"sessionUpdate":"plan"}}})", true},
      {R"({"params":{"update":{"sessionUpdate":"plan"},"_meta":{"agentTimestampMs":9223372036854775}}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Update u;
    ASSERT_TRUE(detail::decodeUpdate(c.line, 1, &u));
    const UpdateHead h = detail::updateHead(u);
    ASSERT_GT(h.AtUS, 0);
    const TimePoint t = detail::updateTime(h);
    EXPECT_EQ(t == TimePoint::max(), c.at_end);
    EXPECT_GT(t, TimePoint{});
  }
}

}  // namespace
}  // namespace wispen::groksession

