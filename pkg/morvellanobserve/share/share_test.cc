#include "pkg/morvellanobserve/share/share.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/share/share_bundle.h"

namespace wispen::morvellanobserve {
namespace {

// Hashed forms computed with Python: hashlib.sha256(sid.encode()).hexdigest()[:32]
TEST(ShareExternalID, Table) {
  struct Case {
    std::string harness, session, want;
  } cases[] = {
      {"Claude Code", "abc-123", "claude_code:abc-123"},
      {"a:b", "s1", "unknown:s1"},
      {"  My-Tool ", "s1", "unknown:s1"},  // unknown names come back untrimmed
      {"my-tool", "s1", "my-tool:s1"},
      {"claude", "a/b", "claude_code:sha256-c14cddc033f64b9dea80ea675cf280a0"},
      {"claude", "", "claude_code:sha256-e3b0c44298fc1c149afbf4c8996fb924"},
      {"claude", std::string(200, 'x'), "claude_code:sha256-aa20c23e3201834050679e1d88941b9a"},
      {"", "s1", "unknown:s1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShareExternalID(c.harness, c.session), c.want) << c.harness << "/" << c.session;
  }
  EXPECT_TRUE(ValidShareExternalID("a"));
  EXPECT_TRUE(ValidShareExternalID(std::string(200, 'a')));
  EXPECT_FALSE(ValidShareExternalID(std::string(201, 'a')));
  EXPECT_FALSE(ValidShareExternalID("-a"));
  EXPECT_FALSE(ValidShareExternalID("a b"));
}

TEST(ShareTitle, Table) {
  std::string hundred(100, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {hundred, std::string(79, 'a') + "\u2026"},
      {"  fix\tthe \n bug  ", "fix the bug"},
      {"[wispen-handoff from=claude_code session=s1]", ""},
      {"[wispen-handoff from=claude_code session=s1] continue here", "continue here"},
      {std::string(80, 'b'), std::string(80, 'b')},
      // 81 two-byte characters: code points count, not bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 79; ++i) s += "\xc3\xa9";
         return s + "\u2026";
       }()},
      {std::string(78, 'c') + " d" + std::string(10, 'e'), std::string(78, 'c') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareTitle(c.in), c.want) << c.in;
}

TEST(ShareRemoteURL, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pw@git.example.test/org/repo.git?x=1#frag",
       "https://git.example.test/org/repo.git"},
      {"git@github.example:org/repo.git", "github.example:org/repo.git"},
      {"C:\\work\\repo", ""},
      {"C:/work/repo", ""},
      {"file:///home/u/repo", ""},
      {"FILE://host/repo", ""},
      {"https://", ""},
      {"/local/path", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareRemoteURL(c.in), c.want) << c.in;
}

TraceEventV1 TE(std::string id, std::string action, std::string call = "") {
  TraceEventV1 te;
  te.id = std::move(id);
  te.action = std::move(action);
  te.tool_call_id = std::move(call);
  return te;
}

std::vector<std::string> Ids(const std::vector<TraceEventV1>& v) {
  std::vector<std::string> out;
  for (const auto& te : v) out.push_back(te.id);
  return out;
}

TEST(ShareEventsAfter, Table) {
  std::vector<TraceEventV1> plain = {TE("e1", "prompt.submitted"), TE("e2", "agent.message"),
                                     TE("e3", "agent.message"), TE("e4", "agent.message")};
  std::vector<TraceEventV1> pending = {TE("e1", "prompt.submitted"), TE("e2", "tool.invoked", "c1"),
                                       TE("e3", "agent.message"), TE("e4", "tool.completed", "c1")};
  std::vector<TraceEventV1> done = {TE("e1", "tool.invoked", "c1"),
                                    TE("e2", "tool.completed", "c1"), TE("e3", "agent.message")};
  using V = std::vector<std::string>;
  EXPECT_EQ(Ids(ShareEventsAfter(plain, "e3", 0)), (V{"e3", "e4"}));
  EXPECT_EQ(Ids(ShareEventsAfter(pending, "e3", 0)), (V{"e2", "e3", "e4"}));
  EXPECT_EQ(Ids(ShareEventsAfter(done, "e3", 0)), (V{"e3"}));
  EXPECT_EQ(Ids(ShareEventsAfter(plain, "nope", 0)), (V{"e1", "e2", "e3", "e4"}));
  EXPECT_EQ(Ids(ShareEventsAfter(plain, "", 0)), (V{"e1", "e2", "e3", "e4"}));
  EXPECT_EQ(Ids(ShareEventsAfter(plain, "", 2)), (V{"e2", "e3", "e4"}));
  EXPECT_EQ(Ids(ShareEventsAfter(plain, "", 5)), (V{"e1", "e2", "e3", "e4"}));
}

TEST(ShareRefreshCommand, Table) {
  struct Case {
    std::string harness, session, want;
  } cases[] = {
      {"Claude Code", "abc-123", "wispen share refresh claude_code:abc-123"},
      {"claude", "a/b", "wispen share refresh --harness claude_code a/b"},
      {"claude", "a$b/c", ""},
      {"claude", "a;rm -rf", ""},
      {"", "s", ""},
      {"claude", "  ", ""},
      // Raw harness names and odd session ids reach the shell only as quoted words.
      {"My Tool;x", "a/b", "wispen share refresh --harness 'My Tool;x' a/b"},
      {"claude", "a/*", "wispen share refresh --harness claude_code 'a/*'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShareRefreshCommand(c.harness, c.session), c.want) << c.harness << "/" << c.session;
  }
}

TEST(ShareProjects, Selection) {
  auto ev = [](std::string action, std::string category) {
    Event e;
    e.event.action = std::move(action);
    e.event.category = std::move(category);
    return e;
  };
  EXPECT_FALSE(ShareProjects(ev("session.shared", "")));
  EXPECT_FALSE(ShareProjects(ev("inventory.scan", "inventory")));
  EXPECT_FALSE(ShareProjects(ev("", "")));
  EXPECT_FALSE(ShareProjects(ev("endpoint.heartbeat", "health")));
  EXPECT_TRUE(ShareProjects(ev("tool.invoked", "")));
  Event usage = ev("token.usage", "metric");
  EXPECT_FALSE(ShareProjects(usage));
  usage.gen_ai.emplace();
  usage.gen_ai->usage.emplace();
  EXPECT_TRUE(ShareProjects(usage));
  // A metric name makes an uncategorised event a metric, and names an
  // action that is missing; only usage makes a metric shareable.
  Event named = ev("tool.invoked", "");
  named.raw["metric_name"] = json::Value::String("tokens");
  EXPECT_FALSE(ShareProjects(named));
  Event unnamed = ev("", "");
  unnamed.raw["metric_name"] = json::Value::String("");
  EXPECT_FALSE(ShareProjects(unnamed));
  unnamed.gen_ai = usage.gen_ai;
  EXPECT_TRUE(ShareProjects(unnamed));
  Event observed = ev("", "metric");
  observed.message = "  ";
  observed.gen_ai = usage.gen_ai;
  EXPECT_TRUE(ShareProjects(observed));
  // Normalising is read only: the event keeps its own action and category.
  EXPECT_EQ(unnamed.event.action, "");
  EXPECT_EQ(unnamed.event.category, "");
}

// The bundle takes clone and id in one step; they must be what cloning and
// then asking ShareEventID give, also for events that change on the way
// through JSON.
TEST(ShareEventID, CloneWithIDAsCloneThenID) {
  std::vector<Event> events;
  for (std::string_view line : {
           R"({"timestamp":"2025-01-02T00:00:01Z","event":{"action":"prompt.submitted"},)"
           R"("session":{"id":"s1"},"prompt":{"text":"hi"}})",
           R"({"timestamp":"x","event":{"action":"command.executed","id":"  e-7 "},)"
           R"("command":{"command":"make","exit_code":2}})",
           R"({"event":{"action":"tool.invoked"},"tool":{},"raw":{"n":1.50,"b":[],"o":{}}})",
           R"({"EVENT":{"Action":"tool.result"},"message":"a b"})",
       }) {
    auto e = UnmarshalEvent(line);
    ASSERT_TRUE(e) << line;
    events.push_back(std::move(*e));
  }
  Event built;
  built.event.action = "agent.message";
  built.message = "bad ÿ byte";
  built.tool.emplace();
  built.raw["k"] = json::Value::Number("1e2");
  events.push_back(built);
  Event blank_id = built;
  blank_id.event.id = "   ";
  events.push_back(blank_id);

  // The clone replaces whatever the target held: each case writes over the
  // last case's clone.
  Event clone = built;
  clone.prompt.emplace().text = "left over";
  for (const Event& e : events) {
    const Event want = detail::cloneEvent(e);
    const std::string id = detail::cloneWithShareEventIDInto(e, clone);
    EXPECT_TRUE(clone == want) << MarshalEvent(e);
    EXPECT_EQ(MarshalEvent(clone), MarshalEvent(want));
    EXPECT_EQ(id, ShareEventID(want)) << MarshalEvent(e);
  }
}

// An event given the line it was decoded from is cloned exactly as its round
// trip clones it: by a copy when it encodes back to that line, through its
// encoding when decoding normalised the line or the event changed since
// (here the channel fold's relabelled and noted events, still given the
// lines they were decoded from).
TEST(ShareClone, ALinesDecodingIsClonedAsItsRoundTrip) {
  const std::vector<std::string> lines = {
      // Decoding normalises each of these lines.
      R"({"timestamp":"2025-01-02T00:00:01Z","event":{"action":"prompt.submitted"},)"
      R"("session":{"id":"s1"},"prompt":{"text":"lone \ud800 surrogate"}})",
      R"({"event":{"action":"tool.invoked"},"tool":{},"raw":{"n":1.50,"e":1E2,"b":[],"o":{}}})",
      R"({"event":{"action":"tool.invoked","unknown":7},"nobody":{"a":[1,2]},"tool":{"name":"x"}})",
      R"({"event":{"action":"tool.invoked"},"raw":{"tool_input":{"command":"ls","z":null}}})",
      R"({"event":{"action":"a"},"event":{"action":"b"},"message":"one","message":"two"})",
      R"({"EVENT":{"Action":"tool.result"},"message":"a b"})",
      R"({"event":{"action":"command.executed","id":"  e-7 "},"command":{"command":"make"}})",
      R"({"event":{"action":"agent.message"},"gen_ai":{"usage":{"input_tokens":12}},"raw":{"x":-0.0}})",
      R"({"event":{"action":"prompt.submitted"},"prompt":{"text":"\u00e9\ud83d\ude00"}})",
      R"({"event":{"action":"tool.invoked"},"tool":{"name":"x","args":[]}})",
      R"(   {"event":{"action":"tool.invoked"}}  )",
  };
  struct Case {
    Event event;
    std::string line;  // what it is given as the line it was decoded from
  };
  std::vector<Case> cases;
  for (const std::string& line : lines) {
    auto e = UnmarshalEvent(line);
    ASSERT_TRUE(e) << line;
    // The line as read, and the line a writer writes: its encoding, which is
    // its own line again for the copy to stand for the round trip.
    cases.push_back({*e, line});
    const std::string written = MarshalEvent(*e);
    auto again = UnmarshalEvent(written);
    ASSERT_TRUE(again) << written;
    cases.push_back({*again, written});
  }
  // Records the channel fold relabels and notes.
  const std::string dir =
      std::string(WISPEN_SOURCE_DIR) + "/pkg/morvellanobserve/fold/testdata/channel_fold/";
  for (const char* name : {"claude_code.jsonl", "recorded/claude_code.jsonl"}) {
    std::vector<Event> events;
    std::vector<std::string> read;
    const std::string text = testutil::ReadFileOrDie(dir + name);
    for (std::string_view rest = text; !rest.empty();) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      auto e = UnmarshalEvent(line);
      if (!e) continue;
      // Written lines, so that an unchanged event encodes back to its own.
      read.push_back(MarshalEvent(*e));
      events.push_back(*UnmarshalEvent(read.back()));
    }
    std::vector<size_t> kept(events.size());
    for (size_t i = 0; i < kept.size(); ++i) kept[i] = i;
    std::vector<bool> changed(events.size());
    FoldChannelsOf(
        kept, [&](size_t i) -> Event& { return events[i]; },
        [&](size_t i) { return ParseTimestamp(events[i].timestamp).value_or(Time{}); },
        [&](size_t i) { changed[i] = true; });
    size_t folded = 0;
    for (size_t i : kept) {
      folded += changed[i];
      cases.push_back({events[i], read[i]});
    }
    EXPECT_GE(folded, 2u) << name;
  }
  Event built;
  built.event.action = "agent.message";
  built.message = "built";
  built.raw["n"] = json::Value::Number("1e2");
  cases.push_back({built, ""});

  size_t copies = 0;
  Event clone;
  clone.prompt.emplace().text = "left over";
  for (const Case& c : cases) {
    const Event want = detail::cloneEvent(c.event);
    const std::string id = detail::cloneWithShareEventIDInto(c.event, clone, c.line);
    EXPECT_TRUE(clone == want) << c.line;
    EXPECT_EQ(MarshalEvent(clone), MarshalEvent(want)) << c.line;
    EXPECT_EQ(id, ShareEventID(want)) << c.line;
    EXPECT_EQ(id, detail::cloneWithShareEventIDInto(c.event, clone)) << c.line;
    copies += MarshalEvent(c.event) == c.line;
  }
  // The copy stands in for most cases: every written line's.
  EXPECT_GT(copies, cases.size() / 2);
}

// A bundle built with the events' lines is the bundle built without them.
TEST(ShareClone, ABundleWithLinesIsTheBundleWithout) {
  std::vector<Event> events;
  std::vector<std::string> owned;
  for (const char* line : {
           R"({"timestamp":"2025-01-02T00:00:02Z","event":{"action":"command.executed"},)"
           R"("session":{"id":"s1","working_directory":"/work/p"},"command":{"command":"make /work/p/x"}})",
           R"({"timestamp":"2025-01-02T00:00:01Z","event":{"action":"prompt.submitted"},)"
           R"("session":{"id":"s1"},"prompt":{"text":"fix /work/p/y \ud800"}})",
           R"({"timestamp":"2025-01-02T00:00:03Z","event":{"action":"tool.invoked"},)"
           R"("tool":{"name":"Read"},"raw":{"tool_input":{"path":"/home/u/z"},"n":1.50}})",
       }) {
    auto e = UnmarshalEvent(line);
    ASSERT_TRUE(e);
    owned.push_back(MarshalEvent(*e));
    events.push_back(*UnmarshalEvent(owned.back()));
  }
  std::vector<std::string_view> lines(owned.begin(), owned.end());
  ShareBundleOptions opts;
  opts.home = "/home/u";
  opts.generated_at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600);
  const TraceBundleV1 plain = BuildShareBundle(events, opts);
  opts.lines = &lines;
  const TraceBundleV1 with_lines = BuildShareBundle(events, opts);
  ASSERT_EQ(with_lines.events.size(), 3u);
  EXPECT_TRUE(with_lines == plain);
  EXPECT_EQ(with_lines.events[0].content ? with_lines.events[0].content->text : "", "fix ./y \xef\xbf\xbd")
      << "the events are scrubbed as without lines";
}

TEST(ShareRelation, FirstHandoff) {
  Event a, b;
  b.handoff = HandoffInfo{" Claude Code ", " s1 "};
  auto r = ShareRelation({a, b});
  EXPECT_EQ(r.related_to, "claude_code:s1");
  EXPECT_EQ(r.relationship_type, "handoff");
  EXPECT_EQ(ShareRelation({a}).related_to, "");
}

TEST(PathScrubber, Table) {
  detail::PathScrubber s("/home/user/proj/", "/home/user");
  struct Case {
    bool path;
    std::string in, want;
  } cases[] = {
      {true, "/home/user/proj/src/app.txt", "src/app.txt"},
      {true, "/home/user/proj", "."},
      {true, "/home/user/other/x", "~/other/x"},
      {false, "see /home/user/proj/README and /home/user/.config", "see ./README and ~/.config"},
      {false, "/home/user/project", "~/project"},
      {false, "file:///home/user/x", "file://~/x"},
      {false, "at /home/user.", "at ~."},
      {false, "end /home/user-", "end ~-"},
      {false, "/home/user.txt /home/usere /home/user-2", "/home/user.txt /home/usere /home/user-2"},
      {false, "x/home/user/a", "x/home/user/a"},
      {false, "\"/home/user\":", "\"~\":"},
      {false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path ? s.Path(c.in) : s.Text(c.in), c.want) << c.in;
  }
  detail::PathScrubber root("/", "C:\\");
  EXPECT_EQ(root.Path("/etc/passwd"), "/etc/passwd");
  EXPECT_EQ(root.Text("C:\\x"), "C:\\x");
}

}  // namespace
}  // namespace wispen::morvellanobserve
