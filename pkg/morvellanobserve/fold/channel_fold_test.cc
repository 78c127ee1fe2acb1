#include "pkg/morvellanobserve/fold/channel_fold.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/fold/channel_fold_fixture_test.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"

namespace wispen::morvellanobserve {
namespace {

using testsupport::FixtureEvents;
using testsupport::Note;

// The rows of the recorded OpenCode session after folding: seven calls
// (four commands, a file written, read and edited), one prompt, one reply,
// and one usage row per model response (the plug-in's, which the sync's
// repeats).
const std::map<std::string, int> kRecordedOpenCodeRows = {
    {"session.started", 1}, {"session.status", 2}, {"prompt.submitted", 1},
    {"command.executed", 4}, {"file.created", 1},  {"file.read", 1},
    {"file.modified", 1},   {"agent.response", 1}, {"agent.response.completed", 8}};

// Live lines and store-sync lines of one session per runtime: after folding,
// every tool call, prompt, reply and session start is one row, and a row of
// two channels names them.
TEST(ChannelFoldTest, OneRowPerActionForEachRuntime) {
  struct Case {
    const char* fixture;
    std::map<std::string, int> rows;  // action -> rows after folding
    const char* both;                 // the note on a row both channels saw
  };
  const Case cases[] = {
      {"claude_code.jsonl",
       {{"session.started", 1},
        {"subagent.started", 1},
        {"subagent.stopped", 1},
        {"prompt.submitted", 1},
        {"command.executed", 7},
        {"file.modified", 3},
        {"agent.message", 2},
        {"turn.completed", 1},
        {"token.usage", 11}},
       "hook + transcript"},
      {"codex.jsonl",
       {{"session.started", 1},
        {"session.context", 1},
        {"prompt.submitted", 1},
        {"command.executed", 1},
        {"agent.message", 1},
        {"token.usage", 1}},
       "hook + transcript"},
      {"opencode.jsonl",
       {{"prompt.submitted", 1}, {"command.executed", 1}, {"agent.message", 1}},
       "plugin + transcript"},
      {"pi.jsonl",
       {{"session.started", 1},
        {"prompt.submitted", 1},
        {"command.executed", 2},
        {"file.created", 1},
        {"agent.message", 1}},
       "plugin + transcript"},
      {"kilocode.jsonl",
       {{"prompt.submitted", 1}, {"file.created", 1}, {"agent.response", 1}},
       "plugin + transcript"},
      // Recorded from the real runtimes (tests/e2e/e2e.py --record). Codex's
      // session-start hook notes the context without its content.
      {"recorded/codex.jsonl",
       {{"session.started", 1},
        {"session.context", 1},
        {"prompt.submitted", 1},
        {"command.executed", 7},
        {"agent.message", 1},
        {"token.usage", 8},
        {"session.status", 1}},
       "hook + transcript"},
      {"recorded/opencode.jsonl", kRecordedOpenCodeRows,
       "plugin + transcript"},
      {"recorded/pi.jsonl",
       {{"session.started", 1},
        {"session.context", 1},
        {"prompt.submitted", 1},
        {"command.executed", 4},
        {"file.created", 1},
        {"file.read", 1},
        {"file.modified", 1},
        {"agent.message", 1},
        {"token.usage", 8},
        {"session.ended", 1}},
       "plugin + transcript"},
      // Kilo Code CLI keeps OpenCode's plug-in and store, so its run folds alike.
      // The Agent call's four records (both hooks, the transcript's call and
      // result) are one row, the hook's record after the call standing; the
      // two turn ends stay two; the sub-agent's start, its stop hook and the
      // notice of it through both channels are one row each; the main
      // agent's two replies and the sub-agent's own stay three.
      {"recorded/claude_code.jsonl",
       {{"session.started", 1},
        {"session.context", 4},
        {"prompt.submitted", 1},
        {"subagent.started", 1},
        {"subagent.stopped", 1},
        {"command.executed", 5},
        {"file.modified", 2},
        {"file.read", 1},
        {"tool.invoked", 1},
        {"turn.completed", 2},
        {"agent.message", 3},
        {"token.usage", 12},
        {"session.ended", 1}},
       "hook + transcript"},
      {"recorded/kilocode.jsonl", kRecordedOpenCodeRows,
       "plugin + transcript"},
  };
  for (const Case& c : cases) {
    std::vector<Event> events = FixtureEvents(c.fixture);
    FoldEventChannels(events);
    std::map<std::string, int> got;
    int noted = 0;
    for (const Event& e : events) {
      ++got[e.event.action];
      std::string note = Note(e);
      if (!note.empty()) {
        EXPECT_EQ(note, c.both) << c.fixture << " " << e.event.action;
        ++noted;
      }
    }
    EXPECT_EQ(got, c.rows) << c.fixture;
    EXPECT_GT(noted, 0) << c.fixture;
  }
}

// A plug-in's copy of the final reply ends in a blank where the store's does
// not (seen with OpenCode, Kilo Code and Pi): the two still fold to one row.
TEST(ChannelFoldTest, ARepliesCopiesThatDifferInSurroundingBlanksFoldAsOne) {
  for (const char* fixture :
       {"recorded/opencode.jsonl", "recorded/kilocode.jsonl", "recorded/pi.jsonl"}) {
    SCOPED_TRACE(fixture);
    std::vector<Event> plain = FixtureEvents(fixture);
    std::vector<Event> blank = plain;
    int changed = 0;
    for (Event& e : blank) {
      const std::string& action = e.event.action;
      if ((action != "agent.response" && action != "agent.message") ||
          e.harness.collection_method != "plugin") {
        continue;
      }
      ASSERT_TRUE(e.gen_ai && e.gen_ai->output && e.content);
      for (json::Value& message : e.gen_ai->output->messages.mutable_items()) {
        for (json::Value& part : message.Find("parts")->mutable_items()) {
          std::string text = part.Find("content")->text() + " ";
          part.Set("content", json::Value::String(text));
          e.content->hash = crypto::Sha256Hex(text);
          ++changed;
        }
      }
    }
    ASSERT_EQ(changed, 1);
    FoldEventChannels(plain);
    FoldEventChannels(blank);
    std::map<std::string, int> want, got;
    for (const Event& e : plain) ++want[e.event.action];
    for (const Event& e : blank) ++got[e.event.action];
    EXPECT_EQ(got, want);
  }
}

// The row keeps its richest record: the post-tool record with the command's
// facts over the invocation, the transcript's file change with its diff.
TEST(ChannelFoldTest, KeepsTheRicherRecord) {
  std::vector<Event> codex = FixtureEvents("codex.jsonl");
  FoldEventChannels(codex);
  for (const Event& e : codex)
    if (e.event.action == "command.executed") {
      ASSERT_TRUE(e.command);
      EXPECT_EQ(e.command->output, "a\nb");
    }
  std::vector<Event> kilo = FixtureEvents("kilocode.jsonl");
  FoldEventChannels(kilo);
  ASSERT_EQ(kilo.size(), 3u);
  EXPECT_EQ(kilo[1].event.action, "file.created");
  ASSERT_TRUE(kilo[1].file);
  EXPECT_EQ(kilo[1].file->diff_hash, "d2");
}

Event Make(std::string action, std::string method, std::string session, std::string time) {
  Event e;
  e.event.action = std::move(action);
  e.harness.name = "claude_code";
  e.harness.collection_method = std::move(method);
  e.session = SessionInfo{.id = std::move(session)};
  e.timestamp = std::move(time);
  return e;
}

// What must stay apart: the same prompt typed twice, the same prompt in two
// sessions, one seen by two channels far apart in time, and records without
// a session.
TEST(ChannelFoldTest, KeepsDistinctActionsApart) {
  auto prompt = [](std::string method, std::string session, std::string time) {
    Event e = Make("prompt.submitted", std::move(method), std::move(session), std::move(time));
    e.content = ContentInfo{.hash = "h1"};
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    size_t rows;
  };
  std::vector<Case> cases;
  cases.push_back({"typed twice, seen by both",
                   {prompt("hook", "s", "2026-12-17T10:00:00Z"),
                    prompt("hook", "s", "2026-12-17T10:00:30Z"),
                    prompt("poll", "s", "2026-12-17T10:00:00Z"),
                    prompt("poll", "s", "2026-12-17T10:00:30Z")},
                   2});
  cases.push_back({"two sessions",
                   {prompt("hook", "a", "2026-12-17T10:00:00Z"),
                    prompt("poll", "b", "2026-12-17T10:00:00Z")},
                   2});
  cases.push_back({"outside the window",
                   {prompt("hook", "s", "2026-12-17T10:00:00Z"),
                    prompt("poll", "s", "2026-12-17T10:05:00Z")},
                   2});
  cases.push_back({"no time",
                   {prompt("hook", "s", ""), prompt("poll", "s", "")},
                   2});
  cases.push_back({"no session",
                   {prompt("hook", "", "2026-12-17T10:00:00Z"),
                    prompt("poll", "", "2026-12-17T10:00:00Z")},
                   2});
  cases.push_back({"one channel's start twice stays two",
                   {Make("session.started", "hook", "s", "2026-12-17T10:00:00Z"),
                    Make("session.started", "hook", "s", "2026-12-17T10:00:00Z"),
                    Make("session.started", "poll", "s", "2026-12-17T10:00:00Z")},
                   2});
  for (Case& c : cases) {
    FoldEventChannels(c.events);
    EXPECT_EQ(c.events.size(), c.rows) << c.name;
  }
}

// A hook payload without a call id (Droid's, Copilot's) and the store's
// records of the same call with its id: hook's before and after, the
// transcript's call and result fold into one row, in either order; a
// second run of the same command stays a row of its own, and a record with
// an id never joins a row another id holds.
TEST(ChannelFoldTest, FoldsCallsWhoseHookHasNoCallID) {
  auto hook = [](std::string action, std::string message, std::string time) {
    Event e = Make(std::move(action), "hook", "s", std::move(time));
    e.message = std::move(message);
    e.tool = ToolInfo{.name = "Execute", .command = "cat ~/.aws/credentials"};
    if (e.event.action == "command.executed") e.command.emplace().command = e.tool->command;
    return e;
  };
  auto store = [](std::string action, std::string id, std::string time) {
    Event e = Make(std::move(action), "poll", "s", std::move(time));
    e.tool = ToolInfo{.name = "Execute", .command = "cat ~/.aws/credentials"};
    if (e.event.action == "command.executed") e.command.emplace().command = e.tool->command;
    e.gen_ai.emplace().tool.emplace().call.emplace().id = std::move(id);
    return e;
  };
  auto pre = [&](std::string t) { return hook("tool.invoked", "Tool invocation observed", t); };
  auto post = [&](std::string t) { return hook("command.executed", "Shell command executed", t); };
  auto invoked = [&](std::string id, std::string t) { return store("tool.invoked", id, t); };
  auto result = [&](std::string id, std::string t) { return store("command.executed", id, t); };
  struct Case {
    const char* name;
    std::vector<Event> events;
    size_t rows;
  };
  std::vector<Case> cases;
  cases.push_back({"hook first",
                   {pre("2026-12-17T10:00:00Z"), post("2026-12-17T10:00:01Z"),
                    invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z")},
                   1});
  cases.push_back({"store first",
                   {invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z"),
                    pre("2026-12-17T10:00:00Z"), post("2026-12-17T10:00:01Z")},
                   1});
  cases.push_back({"the command run twice",
                   {pre("2026-12-17T10:00:00Z"), post("2026-12-17T10:00:01Z"),
                    pre("2026-12-17T10:00:02Z"), post("2026-12-17T10:00:03Z"),
                    invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z"),
                    invoked("c2", "2026-12-17T10:00:02Z"), result("c2", "2026-12-17T10:00:03Z")},
                   2});
  cases.push_back({"two ids stay apart",
                   {invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z"),
                    invoked("c2", "2026-12-17T10:00:02Z"), result("c2", "2026-12-17T10:00:03Z")},
                   2});
  // A hook that finds the call's id for one of its two records only (the
  // call was not in the runtime's event log yet when the first ran).
  auto with_id = [](Event e, std::string id) {
    e.gen_ai.emplace().tool.emplace().call.emplace().id = std::move(id);
    return e;
  };
  cases.push_back({"the hook's id after the call only",
                   {pre("2026-12-17T10:00:00Z"), with_id(post("2026-12-17T10:00:01Z"), "c1"),
                    invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z")},
                   1});
  cases.push_back({"the hook's id before the call only",
                   {with_id(pre("2026-12-17T10:00:00Z"), "c1"), post("2026-12-17T10:00:01Z"),
                    invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z")},
                   1});
  cases.push_back({"the command run twice, the second hook with its id",
                   {pre("2026-12-17T10:00:00Z"), post("2026-12-17T10:00:01Z"),
                    with_id(pre("2026-12-17T10:00:02Z"), "c2"),
                    with_id(post("2026-12-17T10:00:03Z"), "c2"),
                    invoked("c1", "2026-12-17T10:00:00Z"), result("c1", "2026-12-17T10:00:01Z"),
                    invoked("c2", "2026-12-17T10:00:02Z"), result("c2", "2026-12-17T10:00:03Z")},
                   2});
  cases.push_back({"outside the window",
                   {pre("2026-12-17T10:00:00Z"), post("2026-12-17T10:00:01Z"),
                    invoked("c1", "2026-12-17T10:05:00Z"), result("c1", "2026-12-17T10:05:01Z")},
                   2});
  for (Case& c : cases) {
    std::vector<Event> events = c.events;
    FoldEventChannels(events);
    EXPECT_EQ(events.size(), c.rows) << c.name;
    if (c.rows == 1 && events.size() == 1) {
      EXPECT_EQ(Note(events[0]), "hook + transcript") << c.name;
      EXPECT_EQ(events[0].event.action, "command.executed") << c.name;
    }
    // Folding by the records' stored facts gives the same rows.
    ChannelFold fold;
    size_t rows = 0;
    for (const Event& e : c.events) {
      Time at;
      if (auto t = ParseTimestamp(e.timestamp)) at = *t;
      if (!fold.OfferFacts(ChannelFoldFactsOf(e), at).duplicate) ++rows;
    }
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

// A telemetry span names the call and its tool but not its input, and the
// hook may name no call id (the call was not in the runtime's event log
// yet): the two meet by the tool alone, in order, and the store's record
// (id and input) joins them, whichever came first. Two records that no call
// id names never meet by the tool alone.
TEST(ChannelFoldTest, FoldsAHookWithoutCallIDAndASpanWithoutInput) {
  auto hook = [](std::string action, std::string command, std::string time) {
    Event e = Make(std::move(action), "hook", "s", std::move(time));
    e.message = e.event.action == "tool.invoked" ? "Tool invocation observed" : "Shell command executed";
    e.tool = ToolInfo{.name = "bash", .command = command};
    if (e.event.action == "command.executed") e.command.emplace().command = command;
    return e;
  };
  auto span = [](std::string id, std::string time) {
    Event e = Make("tool.completed", "otlp", "s", std::move(time));
    e.tool = ToolInfo{.name = "bash"};
    e.gen_ai.emplace().tool.emplace().call.emplace().id = std::move(id);
    return e;
  };
  auto store = [](std::string action, std::string id, std::string command, std::string time) {
    Event e = Make(std::move(action), "poll", "s", std::move(time));
    e.tool = ToolInfo{.name = "bash", .command = command};
    if (e.event.action == "command.executed") e.command.emplace().command = command;
    e.gen_ai.emplace().tool.emplace().call.emplace().id = std::move(id);
    return e;
  };
  auto call = [&](std::string id, std::string command, std::string t0, std::string t1) {
    return std::vector<Event>{hook("tool.invoked", command, t0), hook("command.executed", command, t1),
                              span(id, t1), store("tool.invoked", id, command, t0),
                              store("command.executed", id, command, t1)};
  };
  auto cat = [](std::vector<std::vector<Event>> parts, std::vector<size_t> order) {
    std::vector<Event> all, out;
    for (auto& p : parts)
      for (auto& e : p) all.push_back(e);
    for (size_t i : order) out.push_back(all[i]);
    return out;
  };
  const auto one = call("c1", "ls", "2026-12-17T10:00:00Z", "2026-12-17T10:00:01Z");
  const auto two = call("c2", "pwd", "2026-12-17T10:00:02Z", "2026-12-17T10:00:03Z");
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> notes;  // each row's channels
  } cases[] = {
      {"hook, span, store", one, {"hook + telemetry + transcript"}},
      {"span first", cat({one}, {2, 0, 1, 3, 4}), {"hook + telemetry + transcript"}},
      {"store first", cat({one}, {3, 4, 2, 0, 1}), {"hook + telemetry + transcript"}},
      // Each channel's records of two calls in turn: the hook's, the
      // spans', the store's.
      {"two calls",
       cat({one, two}, {0, 1, 5, 6, 2, 7, 3, 4, 8, 9}),
       {"hook + telemetry + transcript", "hook + telemetry + transcript"}},
      // Two records of the tool without a call id, of other inputs.
      {"no call id on either side",
       {hook("tool.invoked", "ls", "2026-12-17T10:00:00Z"),
        [&] {
          Event e = store("tool.invoked", "", "pwd", "2026-12-17T10:00:00Z");
          e.gen_ai.reset();
          return e;
        }()},
       {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<Event> events = c.events;
    FoldEventChannels(events);
    std::vector<std::string> notes;
    for (const Event& e : events) notes.push_back(Note(e));
    EXPECT_EQ(notes, c.notes) << c.name;
    // Folding by the records' stored facts gives the same rows.
    ChannelFold fold;
    size_t rows = 0;
    for (const Event& e : c.events) {
      Time at;
      if (auto t = ParseTimestamp(e.timestamp)) at = *t;
      if (!fold.OfferFacts(ChannelFoldFactsOf(e), at).duplicate) ++rows;
    }
    EXPECT_EQ(rows, c.notes.size()) << c.name;
  }
}

// Records a channel writes without the name or content the other channel's
// record has: Claude Code's sub-agent start hook, the runtime's notice of a
// finished sub-agent sent through both channels, Codex's session-start hook.
TEST(ChannelFoldTest, FoldsTheChannelsViewWithoutNameOrContent) {
  auto subagent = [](std::string method, std::string agent, std::string time) {
    Event e = Make("subagent.started", std::move(method), "s", std::move(time));
    if (!agent.empty()) e.gen_ai.emplace().agent.emplace().id = std::move(agent);
    return e;
  };
  auto notice = [](std::string method, std::string hash, std::string time) {
    Event e = Make("prompt.submitted", std::move(method), "s", std::move(time));
    e.prompt = PromptInfo{.text = "<task-notification>\n<task-id>" + hash + "</task-id>"};
    e.content = ContentInfo{.hash = std::move(hash)};
    return e;
  };
  auto context = [](std::string method, std::string hash) {
    Event e = Make("session.context", std::move(method), "s", "2026-12-17T10:00:00Z");
    e.message = "context " + method;
    if (!hash.empty()) e.content = ContentInfo{.hash = std::move(hash)};
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    size_t rows;
  };
  std::vector<Case> cases;
  cases.push_back({"a sub-agent's start hook, its transcript start and task text",
                   {subagent("hook", "", "2026-12-17T10:00:01Z"), subagent("poll", "a1", "2026-12-17T10:00:00Z"),
                    subagent("poll", "a1", "2026-12-17T10:00:00Z")},
                   1});
  cases.push_back({"two sub-agents",
                   {subagent("hook", "", "2026-12-17T10:00:01Z"), subagent("hook", "", "2026-12-17T10:00:02Z"),
                    subagent("poll", "a1", "2026-12-17T10:00:00Z"), subagent("poll", "a1", "2026-12-17T10:00:00Z"),
                    subagent("poll", "a2", "2026-12-17T10:00:02Z"), subagent("poll", "a2", "2026-12-17T10:00:02Z")},
                   2});
  cases.push_back({"the transcript first, then the hook",
                   {subagent("poll", "a1", "2026-12-17T10:00:00Z"), subagent("hook", "", "2026-12-17T10:00:01Z")},
                   1});
  cases.push_back({"one notice through both channels; another of its own",
                   {notice("hook", "n1", "2026-12-17T10:00:05Z"), notice("poll", "n1", "2026-12-17T10:00:05Z"),
                    notice("poll", "n2", "2026-12-17T10:00:09Z")},
                   2});
  cases.push_back({"the hook's context notice beside the transcript's two contexts",
                   {context("hook", ""), context("poll", "c1"), context("poll", "c2")},
                   2});
  cases.push_back({"two contexts with content stay apart",
                   {context("hook", "c1"), context("poll", "c2")},
                   2});
  for (Case& c : cases) {
    FoldEventChannels(c.events);
    EXPECT_EQ(c.events.size(), c.rows) << c.name;
  }
}

// A call that the hooks record as "tool.invoked" before and after it runs
// (a sub-agent call: its name maps to no command or file action), a
// sub-agent stop hook beside the notice of the finished sub-agent, and one
// model response's usage from a plug-in and from the store sync.
TEST(ChannelFoldTest, FoldsOneChannelsRecordsBeforeAndAfterAndUsage) {
  auto call = [](std::string method, std::string id, std::string message, std::string time,
                 std::string action = "tool.invoked") {
    Event e = Make(std::move(action), std::move(method), "s", std::move(time));
    e.message = std::move(message);
    e.tool = ToolInfo{.name = "Agent"};
    e.gen_ai.emplace().tool.emplace().call.emplace().id = std::move(id);
    return e;
  };
  auto stop = [](std::string time) {
    Event e = Make("subagent.stopped", "hook", "s", std::move(time));
    e.message = "Subagent stopped";
    return e;
  };
  auto notice = [](std::string method, std::string hash, std::string time) {
    Event e = Make("prompt.submitted", std::move(method), "s", std::move(time));
    e.prompt = PromptInfo{.text = "<task-notification>\n<task-id>" + hash + "</task-id>"};
    e.content = ContentInfo{.hash = std::move(hash)};
    return e;
  };
  auto usage = [](std::string method, std::string action, std::string response, std::string time) {
    Event e = Make(std::move(action), std::move(method), "s", std::move(time));
    GenAIInfo& g = e.gen_ai.emplace();
    g.response.emplace().id = std::move(response);
    g.usage.emplace().input_tokens = 100;
    return e;
  };
  const std::string t0 = "2026-12-17T10:00:00Z", t1 = "2026-12-17T10:00:01Z",
                    t2 = "2026-12-17T10:00:02Z", late = "2026-12-17T11:00:00Z";
  struct Case {
    const char* name;
    std::vector<Event> events;
    size_t rows;
    std::string standing;  // the first row's message, when given
  };
  std::vector<Case> cases;
  cases.push_back({"both hooks and the transcript's call and result",
                   {call("hook", "a1", "Tool invocation observed", t0),
                    call("hook", "a1", "Tool execution observed", t1),
                    call("poll", "a1", "Claude Code tool invocation observed", t0),
                    call("poll", "a1", "Claude Code tool completed", t1, "tool.completed")},
                   1, ""});
  cases.push_back({"the hook after the call stands for it",
                   {call("hook", "a1", "Tool invocation observed", t0),
                    call("hook", "a1", "Tool execution observed", t1)},
                   1, "Tool execution observed"});
  cases.push_back({"one hook's record twice stays two",
                   {call("hook", "a1", "Tool invocation observed", t0),
                    call("hook", "a1", "Tool invocation observed", t1)},
                   2, ""});
  cases.push_back({"two calls",
                   {call("hook", "a1", "Tool invocation observed", t0),
                    call("hook", "a1", "Tool execution observed", t1),
                    call("hook", "a2", "Tool invocation observed", t1),
                    call("hook", "a2", "Tool execution observed", t2)},
                   2, ""});
  cases.push_back({"the stop hook, then the notice through both channels",
                   {stop(t0), notice("hook", "n1", t1), notice("poll", "n1", t1)},
                   1, ""});
  cases.push_back({"the notice, then the stop hook",
                   {notice("poll", "n1", t0), notice("hook", "n1", t1), stop(t2)},
                   1, ""});
  cases.push_back({"two sub-agents' stops and notices",
                   {stop(t0), stop(t1), notice("hook", "n1", t1), notice("hook", "n2", t2),
                    notice("poll", "n1", t1), notice("poll", "n2", t2)},
                   2, ""});
  cases.push_back({"a stop without a notice, and one far from it",
                   {stop(t0), notice("hook", "n1", late)},
                   2, ""});
  cases.push_back({"a foreground sub-agent's stop alone", {stop(t0)}, 1, ""});
  cases.push_back({"one response's usage from the plug-in and the sync",
                   {usage("plugin", "agent.response.completed", "m1", t0),
                    usage("poll", "token.usage", "m1", t1),
                    usage("plugin", "agent.response.completed", "m2", t1),
                    usage("poll", "token.usage", "m2", t2)},
                   2, ""});
  cases.push_back({"one channel's usage twice, and without a response id",
                   {usage("poll", "token.usage", "m1", t0), usage("poll", "token.usage", "m1", t1),
                    usage("plugin", "agent.response.completed", "", t0),
                    usage("poll", "token.usage", "", t0)},
                   4, ""});
  for (Case& c : cases) {
    FoldEventChannels(c.events);
    EXPECT_EQ(c.events.size(), c.rows) << c.name;
    if (!c.standing.empty() && !c.events.empty()) {
      EXPECT_EQ(c.events[0].message, c.standing) << c.name;
    }
  }
}

TEST(ChannelFoldTest, RelabelsRuntimeNotices) {
  Event note = Make("prompt.submitted", "hook", "s", "");
  note.prompt = PromptInfo{.text = "\n<task-notification>\n<task-id>b1</task-id>"};
  EXPECT_TRUE(RelabelRuntimeNotices(note));
  EXPECT_EQ(note.event.action, "subagent.stopped");
  Event side = Make("prompt.submitted", "poll", "s", "");
  side.raw["claude_session"] = json::Value::Object({{"is_sidechain", json::Value::Bool(true)}});
  EXPECT_TRUE(RelabelRuntimeNotices(side));
  EXPECT_EQ(side.event.action, "subagent.started");
  Event plain = Make("prompt.submitted", "hook", "s", "");
  plain.prompt = PromptInfo{.text = "what is <task-notification>?"};
  EXPECT_FALSE(RelabelRuntimeNotices(plain));
  EXPECT_EQ(plain.event.action, "prompt.submitted");
  EXPECT_EQ(ChannelName(Make("x", "poll", "s", "")), "transcript");
  EXPECT_EQ(ChannelName(Make("x", "otlp", "s", "")), "telemetry");
  EXPECT_EQ(ChannelName(Make("x", "", "s", "")), "log");
}

// A fold that goes on from stored facts gives the verdicts of the fold of
// the records themselves, for every fixture.
TEST(ChannelFoldTest, FactsFoldAsTheirRecords) {
  for (const char* fixture :
       {"claude_code.jsonl", "codex.jsonl", "opencode.jsonl", "pi.jsonl", "kilocode.jsonl",
        "recorded/codex.jsonl", "recorded/opencode.jsonl", "recorded/pi.jsonl",
        "recorded/kilocode.jsonl", "recorded/claude_code.jsonl"}) {
    ChannelFold by_event, by_facts;
    int folded = 0;
    for (Event& e : FixtureEvents(fixture)) {
      RelabelRuntimeNotices(e);
      Time at;
      if (auto t = ParseTimestamp(e.timestamp)) at = *t;
      ChannelFoldFacts facts = ChannelFoldFactsOf(e);
      EXPECT_EQ(facts.kind == 0, facts.key == 0) << fixture;
      ChannelVerdict a = by_event.Offer(e, at);
      ChannelVerdict b = by_facts.OfferFacts(facts, at);
      EXPECT_EQ(a.row, b.row) << fixture;
      EXPECT_EQ(a.duplicate, b.duplicate) << fixture;
      EXPECT_EQ(a.richer, b.richer) << fixture;
      EXPECT_EQ(by_event.Channels(a.row), by_facts.Channels(b.row)) << fixture;
      if (a.duplicate) ++folded;
    }
    EXPECT_GT(folded, 0) << fixture;
  }
}

// A fold of many rows (past the blocks its lists grow by, its key table
// grown many times) folds each record as among a few, its rows' times
// compared as instants whatever their nanoseconds hold; a copy taken part
// way through a block goes on as the fold does.
// The facts of a record of kind `kind` (2: a tool call without a call id,
// which folds within the window; 6: a session context) and a time
// `seconds` after the large folds' start.
TEST(ChannelFoldTest, ChannelsNoteNamesDistinctChannelsInOrder) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"hook"}, ""},
      {{"transcript", "hook", "transcript"}, "hook + transcript"},
      {{"hook", "hook"}, ""},
      {{"transcript", "plugin"}, "plugin + transcript"},
      {{"custom", "transcript", "telemetry", "hook"}, "hook + telemetry + transcript + custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelsNote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace wispen::morvellanobserve
