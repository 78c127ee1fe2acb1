// Black-box tests of the trace views of `dashboard read`: the trace list and
// its queries, show windows, share staleness, the last agent messages and
// the diff of two traces, each over a small runtime log of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunDashboard(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

// One runtime-log line at 2026-01-05T<hms>Z.
std::string L(const std::string& hms, const std::string& action, const std::string& harness,
              const std::string& session, const std::string& extra = "") {
  return R"({"timestamp":"2026-01-05T)" + hms + R"(Z","event":{"action":")" + action +
         R"("},"harness":{"name":")" + harness + R"("},"session":{"id":")" + session + "\"}" +
         extra + "}";
}
std::string Prompt(const std::string& text) { return R"(,"prompt":{"text":")" + text + "\"}"; }
std::string Shared(const std::string& through) {
  std::string raw = R"(,"raw":{"shared_url":"https://share.example.test/t/1")";
  if (!through.empty()) raw += R"(,"shared_through":"2026-01-05T)" + through + "Z\"";
  return raw + "}";
}

class TraceViews : public testutil::TempHomeTest {
 protected:
  fs::path Log(const std::string& name, const std::vector<std::string>& lines,
               const std::vector<std::string>& archive = {}) {
    fs::path log = TempDir() / name / "runtime.jsonl";
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testutil::WriteFileOrDie(log, text);
    if (!archive.empty()) {
      std::string a;
      for (const auto& l : archive) a += l + "\n";
      testutil::WriteFileOrDie(log.string() + ".1", a);
    }
    return log;
  }

  // The view's one-line answer, or the error text with ok false.
  std::string Read(const fs::path& log, const std::string& view, const std::string& query,
                   bool* ok) {
    std::vector<std::string> args = {"read", view, "--log", log.string()};
    if (!query.empty()) args.insert(args.end(), {"--query", query});
    std::istringstream in;
    std::ostringstream out;
    Status s = RunDashboard(args, in, out);
    *ok = bool(s);
    if (!s) return s.error().Message();
    std::string text = out.str();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    return text;
  }

  json::Value Json(const fs::path& log, const std::string& view, const std::string& query = "") {
    bool ok = false;
    std::string text = Read(log, view, query, &ok);
    EXPECT_TRUE(ok) << view << "?" << query << ": " << text;
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }

  std::string Error(const fs::path& log, const std::string& view, const std::string& query) {
    bool ok = true;
    std::string text = Read(log, view, query, &ok);
    EXPECT_FALSE(ok) << text;
    return text;
  }

  static std::string Ids(const json::Value& answer, const char* list, const char* key = "id") {
    std::string out;
    const json::Value* items = answer.Find(list);
    if (items == nullptr || items->is_null()) return out;
    for (const auto& item : items->items()) {
      if (!out.empty()) out += ",";
      const json::Value* v = item.Find(key);
      out += v == nullptr ? "?" : v->text();
    }
    return out;
  }
};

TEST_F(TraceViews, ListFoldsLogAndArchiveNewestFirst) {
  fs::path log =
      Log("fixture",
          {L("10:01:00", "prompt.submitted", "claude_code", "s1", Prompt("Fix the build")),
           L("10:02:00", "command.executed", "claude_code", "s1",
             R"(,"command":{"command":"make test","exit_code":2})"),
           L("10:03:00", "tool.invoked", "claude_code", "s1",
             R"(,"tool":{"name":"Read","path":"a.c"})"),
           R"({"timestamp":"2026-01)", L("10:05:00", "session.started", "codex_cli", "s2")},
          {L("10:00:00", "session.started", "claude_code", "s1")});
  auto a = Json(log, "traces");
  EXPECT_EQ(Ids(a, "traces"), "session:codex_cli:s2,session:claude_code:s1");
  EXPECT_EQ(a.Find("total_matched")->text(), "2");
  EXPECT_EQ(a.Find("returned")->text(), "2");
  EXPECT_EQ(a.Find("limit")->text(), "500");
  EXPECT_EQ(a.Find("page")->text(), "1");
  EXPECT_FALSE(a.Find("truncated")->AsBool());
  EXPECT_EQ(a.Find("filters"), nullptr);
  const json::Value& s1 = a.Find("traces")->items()[1];
  EXPECT_EQ(s1.Find("event_count")->text(), "4");
  EXPECT_EQ(s1.Find("started_at")->text(), "2026-01-05T10:00:00Z");

  // The show of s1 numbers the archive's event first; an unknown id and a
  // blank one are the view's errors.
  auto show = Json(log, "trace", "id=session:claude_code:s1");
  EXPECT_EQ(Ids(show, "events", "number"), "1,2,3,4");
  EXPECT_EQ(show.Find("events")->items()[0].Find("id")->text(), "archive-1-line-1");
  EXPECT_EQ(show.Find("range")->Find("total_events")->text(), "4");
  EXPECT_EQ(Error(log, "trace", "id=%20%20"), "trace id is required");
  EXPECT_EQ(Error(log, "trace", "id=nope"), "trace not found");
  EXPECT_EQ(Error(log, "trace", "id=%20session:claude_code:s1"), "trace not found");
}

TEST_F(TraceViews, ListQueries) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 12; ++i) {
    char s[8], t[16];
    std::snprintf(s, sizeof s, "s%02d", i);
    std::snprintf(t, sizeof t, "10:%02d:00", i);
    std::string extra = Prompt("task " + std::to_string(i));
    if (i == 3) extra = Prompt("BAR meets foobaz");
    lines.push_back(L(t, "prompt.submitted", "codex_cli", s, extra));
  }
  // s01 is shared, s02 shared and then changed; s04's summary holds foo
  // (its directory) and only its command's output holds bar.
  lines.push_back(L("10:01:30", "session.shared", "codex_cli", "s01", Shared("")));
  lines.push_back(L("10:02:30", "session.shared", "codex_cli", "s02", Shared("")));
  lines.push_back(L("10:02:40", "prompt.submitted", "codex_cli", "s02", Prompt("more")));
  lines[3] =
      R"({"timestamp":"2026-01-05T10:04:00Z","event":{"action":"command.executed"},"harness":{"name":"codex_cli"},)"
      R"("session":{"id":"s04","working_directory":"/w/foo"},"command":{"command":"ls","output":"bar"}})";
  fs::path log = Log("twelve", lines);
  struct Case {
    std::string query;
    std::string ids;  // "*" when only the counts are checked
    int64_t total, limit, page;
    bool truncated;
    std::string filters;  // "" when absent
  } cases[] = {
      {"limit=5&page=3", "session:codex_cli:s02,session:codex_cli:s01", 12, 5, 3, false, ""},
      {"limit=5&page=2", "*", 12, 5, 2, true, ""},
      {"limit=5&page=4", "", 12, 5, 4, false, ""},
      {"limit=5&page=99999999999999999999999", "", 12, 5, INT64_MAX, false, ""},
      {"limit=0", "*", 12, 500, 1, false, ""},
      {"limit=-7", "*", 12, 500, 1, false, ""},
      {"limit=5000", "*", 12, 2000, 1, false, ""},
      {"state=shared", "session:codex_cli:s02,session:codex_cli:s01", 2, 500, 1, false,
       R"({"state":"shared"})"},
      {"state=stale", "session:codex_cli:s02", 1, 500, 1, false, R"({"state":"stale"})"},
      {"state=LOCAL_ONLY&limit=1", "session:codex_cli:s12", 10, 1, 1, true,
       R"({"state":"LOCAL_ONLY"})"},
      {"event_type=%20,%20", "*", 12, 500, 1, false, ""},
      {"q=Foo%20%20bar", "session:codex_cli:s03", 1, 500, 1, false, ""},
      {"harness=claude_code", "", 0, 500, 1, false, R"({"harness":"claude_code"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Json(log, "traces", c.query);
    if (c.ids != "*") {
      EXPECT_EQ(Ids(a, "traces"), c.ids);
    }
    EXPECT_EQ(a.Find("total_matched")->AsInt64(), c.total);
    EXPECT_EQ(a.Find("limit")->AsInt64(), c.limit);
    EXPECT_EQ(a.Find("page")->AsInt64(), c.page);
    EXPECT_EQ(a.Find("truncated")->AsBool(), c.truncated);
    const json::Value* f = a.Find("filters");
    EXPECT_EQ(f == nullptr ? "" : json::Marshal(*f), c.filters);
  }
}

TEST_F(TraceViews, ShowWindows) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 10; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "10:00:%02d", i);
    lines.push_back(L(t, "prompt.submitted", "codex_cli", "ten", Prompt("p" + std::to_string(i))));
  }
  // Twenty events whose commands are numbered 2, 5, 9, 14 and 20.
  for (int i = 1; i <= 20; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "11:00:%02d", i);
    bool command = i == 2 || i == 5 || i == 9 || i == 14 || i == 20;
    lines.push_back(
        command ? L(t, "command.executed", "codex_cli", "mixed", R"(,"command":{"command":"ls"})")
                : L(t, "prompt.submitted", "codex_cli", "mixed", Prompt("q")));
  }
  fs::path log = Log("windows", lines);
  struct Case {
    std::string query;
    std::string numbers;
    int64_t total, offset, limit;
  } cases[] = {
      {"id=session:codex_cli:ten", "1,2,3,4,5,6,7,8,9,10", 10, 1, 10},
      {"id=session:codex_cli:ten&limit=3&offset=9", "9,10", 10, 9, 2},
      {"id=session:codex_cli:ten&offset=11", "", 10, 11, 0},
      {"id=session:codex_cli:ten&around_event=5", "2,3,4,5,6,7,8", 10, 2, 7},
      {"id=session:codex_cli:ten&around_event=1", "1,2,3,4", 10, 1, 4},
      {"id=session:codex_cli:mixed&event_type=command&around_event=9&before=1&after=1", "5,9,14", 5,
       2, 3},
      {"id=session:codex_cli:mixed&event_type=command&around_event=10&before=1&after=1", "9,14", 5,
       3, 2},
      {"id=session:codex_cli:mixed&event_type=command&offset=2", "5,9,14,20", 5, 2, 4},
      {"id=session:codex_cli:mixed&event_type=approval", "", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Json(log, "trace", c.query);
    EXPECT_EQ(Ids(a, "events", "number"), c.numbers);
    const json::Value* r = a.Find("range");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Find("total_events")->AsInt64(), c.total);
    EXPECT_EQ(r->Find("returned_events")->AsInt64(),
              static_cast<int64_t>(a.Find("events")->items().size()));
    EXPECT_EQ(r->Find("offset")->AsInt64(), c.offset);
    EXPECT_EQ(r->Find("limit") == nullptr ? 0 : *r->Find("limit")->AsInt64(), c.limit);
  }
}

TEST_F(TraceViews, ShareStaleness) {
  const std::string share_call =
      R"(,"command":{"command":"wispen share --yes"},"gen_ai":{"tool":{"call":{"id":"c1"}}})";
  const std::string share_result = R"(,"gen_ai":{"tool":{"call":{"id":"c1"}}})";
  const std::string reply = R"(,"message":"Shared it.")";
  auto quiet = [&](const std::string& s) {
    return std::vector<std::string>{
        L("10:00:00", "prompt.submitted", "claude_code", s, Prompt("share this")),
        L("10:04:00", "command.executed", "claude_code", s, share_call),
        L("10:05:00", "session.shared", "claude_code", s, Shared("10:05:00")),
        L("10:06:00", "tool.completed", "claude_code", s, share_result),
        L("10:07:00", "agent.message", "claude_code", s, reply)};
  };
  std::vector<std::string> lines = quiet("quiet");
  for (auto& l : quiet("moved")) lines.push_back(l);
  lines.push_back(
      L("10:08:00", "prompt.submitted", "claude_code", "moved", Prompt("one more thing")));
  // Without shared_through the record's own time is the share time.
  lines.push_back(L("10:00:00", "prompt.submitted", "claude_code", "own", Prompt("a")));
  lines.push_back(L("10:05:00", "session.shared", "claude_code", "own", Shared("")));
  lines.push_back(L("10:06:00", "prompt.submitted", "claude_code", "own", Prompt("b")));
  // With shared_through later than the last prompt the share still holds.
  lines.push_back(L("10:00:00", "prompt.submitted", "claude_code", "through", Prompt("a")));
  lines.push_back(L("10:05:00", "session.shared", "claude_code", "through", Shared("10:10:00")));
  lines.push_back(L("10:06:00", "prompt.submitted", "claude_code", "through", Prompt("b")));
  // Without a sharing URL nothing is stale.
  lines.push_back(L("10:00:00", "prompt.submitted", "claude_code", "local", Prompt("a")));
  lines.push_back(L("10:06:00", "prompt.submitted", "claude_code", "local", Prompt("b")));
  fs::path log = Log("stale", lines);
  auto a = Json(log, "traces");
  std::map<std::string, std::string> state;
  for (const auto& t : a.Find("traces")->items())
    state[t.Find("id")->text()] = t.Find("sharing")->Find("state")->text();
  EXPECT_EQ(state["session:claude_code:quiet"], "shared");
  EXPECT_EQ(state["session:claude_code:moved"], "stale");
  EXPECT_EQ(state["session:claude_code:own"], "stale");
  EXPECT_EQ(state["session:claude_code:through"], "shared");
  EXPECT_EQ(state["session:claude_code:local"], "local_only");
  for (const auto& t : a.Find("traces")->items()) {
    if (t.Find("id")->text() != "session:claude_code:quiet") continue;
    ASSERT_NE(t.Find("sharing")->Find("refresh_command"), nullptr);
    EXPECT_NE(t.Find("sharing")->Find("refresh_command")->text().find("quiet"), std::string::npos);
  }
}

TEST_F(TraceViews, HarnessFilterKeepsWholeTraceSharing) {
  auto ev = [](const std::string& hms, const std::string& action, const std::string& harness,
               const std::string& extra) {
    return R"({"timestamp":"2026-01-05T)" + hms + R"(Z","event":{"action":")" + action +
           R"("},"harness":{"name":")" + harness + R"("},"trace":{"id":"T1"})" + extra + "}";
  };
  fs::path log = Log("mixed", {ev("10:00:00", "prompt.submitted", "claude_code", Prompt("a")),
                               ev("10:01:00", "session.shared", "codex_cli", Shared("10:01:00")),
                               ev("10:02:00", "prompt.submitted", "codex_cli", Prompt("b")),
                               ev("10:03:00", "prompt.submitted", "claude_code", Prompt("c"))});
  auto all = Json(log, "traces");
  EXPECT_EQ(all.Find("traces")->items()[0].Find("event_count")->text(), "4");
  auto a = Json(log, "traces", "harness=claude_code");
  ASSERT_EQ(Ids(a, "traces"), "trace:T1");
  const json::Value& t = a.Find("traces")->items()[0];
  EXPECT_EQ(t.Find("event_count")->text(), "2");
  EXPECT_EQ(t.Find("sharing")->Find("state")->text(), "stale");
  EXPECT_EQ(t.Find("sharing")->Find("url")->text(), "https://share.example.test/t/1");
  EXPECT_EQ(json::Marshal(*a.Find("filters")), R"({"harness":"claude_code"})");
}

TEST_F(TraceViews, SearchAndLastAgentMessages) {
  fs::path log = Log(
      "search", {L("10:00:00", "prompt.submitted", "codex_cli", "s1", Prompt("deploy the service")),
                 L("10:01:00", "agent.message", "codex_cli", "s1", R"(,"message":"first answer")"),
                 L("10:02:00", "agent.message", "codex_cli", "s1", R"(,"message":"deploy done")"),
                 L("10:03:00", "agent.message", "codex_cli", "s1", R"(,"message":"  ")"),
                 L("10:04:00", "prompt.submitted", "codex_cli", "s2", Prompt("unrelated"))});
  auto ev = Json(log, "trace-search", "q=deploy&result_level=event");
  EXPECT_EQ(ev.Find("result_level")->text(), "event");
  EXPECT_EQ(ev.Find("total_matched")->text(), "2");
  EXPECT_EQ(Ids(ev, "events", "snippet"), "deploy the service,deploy done");
  auto typed = Json(log, "trace-search", "q=deploy&result_level=event&event_type=agent_text");
  EXPECT_EQ(Ids(typed, "events", "snippet"), "deploy done");
  auto tr = Json(log, "trace-search", "q=deploy&result_level=Event");
  EXPECT_EQ(tr.Find("result_level")->text(), "trace");
  EXPECT_EQ(Ids(tr, "traces"), "session:codex_cli:s1");
  EXPECT_EQ(json::Marshal(*tr.Find("filters")), R"({"result_level":"Event"})");
  auto last = Json(log, "last-agent-messages");
  EXPECT_EQ(json::Marshal(last), R"({"session:codex_cli:s1":"deploy done"})");
}

TEST_F(TraceViews, DiffView) {
  fs::path log =
      Log("diff",
          {L("10:00:00", "command.executed", "codex_cli", "a",
             R"(,"command":{"command":"make","exit_code":1})"),
           L("10:01:00", "command.executed", "codex_cli", "b",
             R"(,"command":{"command":"make","exit_code":0})"),
           L("10:02:00", "command.executed", "codex_cli", "b", R"(,"command":{"command":"ls"})")});
  auto d = Json(log, "trace-diff", "a=session:codex_cli:a&b=%20session:codex_cli:b%20");
  EXPECT_EQ(d.Find("tools")->Find("total_a")->text(), "1");
  EXPECT_EQ(d.Find("tools")->Find("total_b")->text(), "2");
  EXPECT_EQ(d.Find("tools")->Find("failed_delta")->text(), "-1");
  EXPECT_EQ(json::Marshal(*d.Find("commands")->Find("only_b")), R"(["ls"])");
  EXPECT_EQ(json::Marshal(*d.Find("commands")->Find("both")), R"(["make"])");
  EXPECT_EQ(d.Find("a")->Find("tokens")->Find("source")->text(), "events");
  EXPECT_EQ(d.Find("pricing"), nullptr);
  EXPECT_EQ(Error(log, "trace-diff", "a=session:codex_cli:a"), "trace ids a and b are required");
  EXPECT_EQ(Error(log, "trace-diff", "a=%20&b=x"), "trace ids a and b are required");
  EXPECT_EQ(Error(log, "trace-diff", "a=session:codex_cli:a&b=zz"), "trace not found: zz");
  EXPECT_EQ(Error(log, "trace-diff", "a=yy&b=zz"), "trace not found: yy");

  // A broken overrides file of the user mode does not fail the diff.
  fs::path overrides = Home() / ".wispen" / "endpoint" / "pricing" / "overrides.json";
  testutil::WriteFileOrDie(overrides, "[1, 2");
  auto broken = Json(log, "trace-diff", "a=session:codex_cli:a&b=session:codex_cli:b");
  const json::Value* o =
      broken.Find("pricing") ? broken.Find("pricing")->Find("overrides") : nullptr;
  ASSERT_NE(o, nullptr) << json::Marshal(broken);
  EXPECT_EQ(o->Find("path")->text(), overrides.string());
  ASSERT_NE(o->Find("error"), nullptr);
  EXPECT_NE(o->Find("error")->text().find(overrides.string()), std::string::npos)
      << o->Find("error")->text();
}

}  // namespace
}  // namespace wispen::devkit
