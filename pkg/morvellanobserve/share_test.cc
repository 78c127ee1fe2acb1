#include "pkg/morvellanobserve/share.h"

#include <gtest/gtest.h>

#include "pkg/morvellanobserve/share_bundle.h"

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
