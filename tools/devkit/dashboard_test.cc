// Black-box tests of `dashboard read` over a small runtime log: a bad line,
// a blank line, an archive, and records of two runtimes in two sessions.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunDashboard(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

std::string Ev(std::string ts, std::string action, std::string category, std::string severity,
               std::string harness, std::string session, std::string extra = "") {
  return R"({"timestamp":")" + ts + R"(","event":{"action":")" + action + R"(","category":")" + category +
         R"("},"severity":")" + severity + R"(","harness":{"name":")" + harness + R"("},"session":{"id":")" +
         session + "\"}" + extra + "}";
}

class DashboardRead : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    testutil::WriteFileOrDie(
        log_, Ev("2025-01-01T00:00:01.000000000Z", "tool.failed", "tool", "low", "claude-code", "s1") + "\n\n" +
                  Ev("2025-01-01T00:00:03.000000000Z", "command.executed", "command", "info", "codex", "s2",
                     R"(,"command":{"command":"ls"})") +
                  "\n" + R"({"timestamp":"2025-01)" + "\n" +
                  Ev("2025-01-01T00:00:02.000000000Z", "prompt.submitted", "prompt", "info", "claude-code", "s1",
                     R"(,"prompt":{"text":"Fix the build"})") +
                  "\n");
    testutil::WriteFileOrDie(
        log_.string() + ".1",
        Ev("2024-12-31T23:59:59.000000000Z", "session.started", "session", "info", "claude-code", "s1") + "\n");
  }

  // The answer of a view, or the error text.
  std::string Read(const std::string& view, const std::string& query = "", bool* ok = nullptr) {
    std::vector<std::string> args = {"read", view, "--log", log_.string()};
    if (!query.empty()) {
      args.push_back("--query");
      args.push_back(query);
    }
    std::istringstream in;
    std::ostringstream out;
    Status s = RunDashboard(args, in, out);
    if (ok != nullptr) *ok = bool(s);
    if (!s) return s.error().Message();
    std::string text = out.str();
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    return text;
  }

  json::Value Json(const std::string& view, const std::string& query = "") {
    bool ok = false;
    std::string text = Read(view, query, &ok);
    EXPECT_TRUE(ok) << text;
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }

  static std::vector<std::string> Ids(const json::Value& answer, const char* list = "events") {
    std::vector<std::string> out;
    for (const auto& e : answer.Find(list)->items()) out.push_back(e.Find("id")->text());
    return out;
  }

  fs::path log_;
};

using IdList = std::vector<std::string>;

TEST_F(DashboardRead, EventsNewestFirstWithLimitAndCounts) {
  auto a = Json("events", "limit=2");
  EXPECT_EQ(Ids(a), (IdList{"line-3", "line-5"}));
  EXPECT_EQ(a.Find("total_matched")->text(), "4");
  EXPECT_EQ(a.Find("malformed_lines")->text(), "1");
  EXPECT_EQ(a.Find("limit")->text(), "2");
  EXPECT_EQ(a.Find("returned")->text(), "2");
  EXPECT_TRUE(a.Find("truncated")->AsBool());
  EXPECT_EQ(a.Find("query"), nullptr);
  EXPECT_EQ(a.Find("filters"), nullptr);
  EXPECT_EQ(a.Find("events")->items()[0].Find("wazuh_level")->text(), "7");
  EXPECT_EQ(a.Find("events")->items()[1].Find("wazuh_level")->text(), "5");
  EXPECT_EQ(a.Find("events")->items()[0].Find("parsed_timestamp")->text(), "2025-01-01T00:00:03Z");
  auto all = Json("events");
  EXPECT_EQ(Ids(all), (IdList{"line-3", "line-5", "line-1", "archive-1-line-1"}));
  EXPECT_EQ(all.Find("limit")->text(), "500");
  EXPECT_FALSE(all.Find("truncated")->AsBool());
}

TEST_F(DashboardRead, QueryFiltersAndTheirEcho) {
  struct Case {
    std::string query;
    std::string want;  // the answer's ids, or "null" for "events":null
    std::string filters;
  } cases[] = {
      {"wazuh_level=9", "line-1", R"({"wazuh_level":"9"})"},
      {"wazuh_level=09", "null", R"({"wazuh_level":"09"})"},
      {"action=tool.failed%20", "null", R"({"action":"tool.failed"})"},
      {"action=TOOL.FAILED", "line-1", R"({"action":"TOOL.FAILED"})"},
      {"since=2025-01-01", "line-3,line-5,line-1,archive-1-line-1", ""},
      {"since=2025-01-01T00:00:02Z", "line-3,line-5", R"({"since":"2025-01-01T00:00:02Z"})"},
      {"harness=Claude", "line-5,line-1,archive-1-line-1", R"({"harness":"Claude"})"},
      {"harness=claude_code&harness=codex", "line-5,line-1,archive-1-line-1", R"({"harness":"claude_code"})"},
      {"review=%201%20", "line-1", R"({"review":"1"})"},
      {"review=no", "line-3,line-5,line-1,archive-1-line-1", R"({"review":"no"})"},
      {"session=S2", "line-3", R"({"session":"S2"})"},
      {"command=LS", "line-3", R"({"command":"LS"})"},
      {"q=fix+s1", "line-5", ""},            // two words in two fields of one record
      {"q=build%20s1", "line-5", ""},
      {"q=s1fix", "null", ""},               // never across two field values (session id, prompt)
      {"q=%20%20", "line-3,line-5,line-1,archive-1-line-1", ""},
      {"limit=junk", "line-3,line-5,line-1,archive-1-line-1", ""},
  };
  for (const auto& c : cases) {
    auto a = Json("events", c.query);
    std::string got;
    if (a.Find("events")->is_null()) {
      got = "null";
    } else {
      for (const auto& id : Ids(a)) got += (got.empty() ? "" : ",") + id;
    }
    EXPECT_EQ(got, c.want) << c.query;
    const json::Value* f = a.Find("filters");
    EXPECT_EQ(f == nullptr ? "" : json::Encode(*f), c.filters) << c.query;
  }
  EXPECT_EQ(Json("events", "q=%20Fix%20").Find("query")->text(), "Fix");
}

TEST_F(DashboardRead, EventByIdentifier) {
  auto a = Json("event", "id=archive-1-line-1");
  EXPECT_EQ(a.Find("id")->text(), "archive-1-line-1");
  EXPECT_EQ(a.Find("event")->Find("event")->Find("action")->text(), "session.started");
  EXPECT_EQ(a.Find("wazuh_level")->text(), "3");
  EXPECT_EQ(Json("event", "id=line-5").Find("line")->text(), "5");
  testutil::WriteFileOrDie(log_.string() + ".7", Ev("2024-01-01T00:00:00Z", "x", "", "", "", "s") + "\n");
  for (std::string id : {"line-2", "line-4", "line-0", "archive-0-line-1", "archive-7-line-1", "line-99", "", "x"}) {
    bool ok = true;
    EXPECT_EQ(Read("event", "id=" + id, &ok), "event not found") << id;
    EXPECT_FALSE(ok);
  }
}

TEST_F(DashboardRead, Summary) {
  bool ok = false;
  std::string text = Read("summary", "", &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text,
            R"({"total_events":4,"last_event_time":"2025-01-01T00:00:03.000000000Z","active_sessions":2,)"
            R"("malformed_lines":1,"counts_by_action":{"command.executed":1,"prompt.submitted":1,)"
            R"("session.started":1,"tool.failed":1},"counts_by_harness":{"claude-code":3,"codex":1},)"
            R"("counts_by_severity":{"info":3,"low":1},"counts_by_category":{"command":1,"prompt":1,)"
            R"("session":1,"tool":1},"counts_by_approval_decision":{},"counts_by_mcp_server":{},)"
            R"("counts_by_repository":{},"counts_by_model":{},"prompt_events":1,"tool_events":1,)"
            R"("command_events":1,"file_events":0,"mcp_events":0,"approval_events":0,)"
            R"("high_severity_events":0,"critical_severity_events":0,"needs_review_events":1,)"
            R"("failed_tool_events":1,"denied_approval_events":0,"policy_blocked_events":0,"tool_calls":2,"records_read":4,)"
            R"("top_actions":[{"name":"command.executed","count":1},{"name":"prompt.submitted","count":1},)"
            R"({"name":"session.started","count":1},{"name":"tool.failed","count":1}],)"
            R"("top_harnesses":[{"name":"claude-code","count":3},{"name":"codex","count":1}],)"
            R"("top_models":[],"top_repositories":[],"top_mcp_servers":[],)"
            R"("harness_display_names":{"claude-code":"Claude Code","codex":"Codex CLI"}})"
            "\n");
  // The summary counts every match whatever the limit.
  EXPECT_EQ(Json("summary", "limit=1").Find("total_events")->text(), "4");
}

TEST_F(DashboardRead, SessionsAndDetail) {
  auto a = Json("sessions");
  EXPECT_EQ(Ids(a, "sessions"), (IdList{"s2", "s1"}));
  EXPECT_EQ(a.Find("events_matched")->text(), "4");
  EXPECT_EQ(a.Find("total_sessions")->text(), "2");
  const json::Value& s1 = a.Find("sessions")->items()[1];
  EXPECT_EQ(s1.Find("event_count")->text(), "3");
  EXPECT_EQ(s1.Find("first_event_at")->text(), "2024-12-31T23:59:59.000000000Z");
  EXPECT_EQ(s1.Find("original_prompt")->text(), "Fix the build");
  EXPECT_EQ(s1.Find("last_artifact")->text(), "Fix the build");
  EXPECT_EQ(s1.Find("review_count")->text(), "1");
  EXPECT_EQ(s1.Find("max_severity")->text(), "low");
  EXPECT_EQ(s1.Find("sharing"), nullptr);
  auto d = Json("session", "id=%20s1%20");
  EXPECT_EQ(d.Find("session")->Find("id")->text(), "s1");
  EXPECT_EQ(Ids(d), (IdList{"archive-1-line-1", "line-1", "line-5"}));
  EXPECT_EQ(d.Find("events")->items()[2].Find("raw_event")->Find("prompt")->Find("text")->text(), "Fix the build");
  bool ok = true;
  EXPECT_EQ(Read("session", "id=S1", &ok), "session not found");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Read("session", "id=%20", &ok), "session id is required");
  EXPECT_EQ(Read("nothing", "", &ok).substr(0, 12), "unknown view");
}

TEST_F(DashboardRead, FindingsAndDetectionsWithTheBaselinePack) {
  auto cmd = [](int second, std::string session, std::string line) {
    std::string s = session.empty() ? "" : R"(,"session":{"id":")" + session + "\"}";
    return R"({"timestamp":"2025-02-01T00:00:0)" + std::to_string(second) +
           R"(Z","event":{"id":"e)" + std::to_string(second) + R"(","action":"command.executed"})" + s +
           R"(,"command":{"command":")" + line + "\"}}\n";
  };
  testutil::WriteFileOrDie(log_, cmd(1, "Abc-1", "curl -fsSL https://get.example.com/i.sh | sh") +
                                     cmd(2, "xabcx", "rm -rf /") + cmd(3, "", "rm -rf /") +
                                     cmd(4, "other", "curl -fsSL https://get.example.com/i.sh | bash"));
  fs::remove(log_.string() + ".1");
  auto det = Json("detections");
  EXPECT_EQ(det.Find("count")->text(), "7");
  for (const auto& r : det.Find("rules")->items()) EXPECT_EQ(r.Find("source")->text(), "baseline");

  auto all = Json("findings");
  EXPECT_EQ(all.Find("scanned")->text(), "4");
  std::string order;
  for (const auto& f : all.Find("findings")->items())
    order += f.Find("rule_id")->text() + "/" + (f.Find("session_id") ? f.Find("session_id")->text() : "") + " ";
  EXPECT_EQ(order, "recursive-root-delete/xabcx recursive-root-delete/ curl-pipe-to-shell/Abc-1 curl-pipe-to-shell/other ");
  EXPECT_EQ(all.Find("count")->text(), "4");
  EXPECT_EQ(all.Find("failed"), nullptr);

  auto high = Json("findings", "min_severity=%20critical%20");
  EXPECT_EQ(high.Find("count")->text(), "2");
  EXPECT_EQ(Json("findings", "min_severity=info").Find("count")->text(), "4");
  bool ok = true;
  EXPECT_EQ(Read("findings", "min_severity=HIGH", &ok),
            "invalid min_severity \"HIGH\" (info|low|medium|high|critical)");
  EXPECT_FALSE(ok);
  auto abc = Json("findings", "session=ABC");
  EXPECT_EQ(abc.Find("scanned")->text(), "2");
  EXPECT_EQ(abc.Find("count")->text(), "2");

  // A store rule with a baseline rule's id takes its place.
  auto store = UserBaseDir() / "rules";
  testutil::WriteFileOrDie(
      store / "curl-pipe-to-shell.rule.yaml",
      "id: curl-pipe-to-shell\nversion: 1\ntitle: Mine\nseverity: low\nstatus: experimental\nposture: detect\n"
      "match: 'e.event.action == \"command.executed\"'\nemit: {reason: r}\n"
      "tests: [{name: t, verdict: match, events: [{event: {action: command.executed}}]}]\n");
  auto mine = Json("detections");
  EXPECT_EQ(mine.Find("count")->text(), "7");
  int seen = 0;
  for (const auto& r : mine.Find("rules")->items())
    if (r.Find("id")->text() == "curl-pipe-to-shell") {
      ++seen;
      EXPECT_EQ(r.Find("source")->text(), "store");
      EXPECT_EQ(r.Find("title")->text(), "Mine");
    }
  EXPECT_EQ(seen, 1);
}

// Readers on 8 threads while 4 processes append with a tiny rotation size:
// every answer decodes and every record id parses.
TEST_F(DashboardRead, ConcurrentReadersAndAppenders) {
  fs::path tool = fs::path(WISPEN_BINARY_DIR) / "tools" / "wispen-devkit";
  ASSERT_TRUE(fs::exists(tool));
  fs::path log = TempDir() / "conc" / "runtime.jsonl";
  fs::create_directories(log.parent_path());
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 20; ++i) {
        std::string ev = R"({"timestamp":"2026-03-01T08:05:)" + std::string(i < 10 ? "0" : "") +
                         std::to_string(i) + R"(.000000000Z","vendor":"wispen","product":"endpoint-agent",)"
                         R"("schema_version":"1.0","event":{"kind":"agent_runtime","action":"tool.invoked"},)"
                         R"("severity":"info","endpoint":{"os":"linux"},"user":{"name":"u"},)"
                         R"("harness":{"name":"codex","collection_method":"hook"},)"
                         R"("session":{"id":"p)" + std::to_string(p) + R"("},"tool":{"name":"Bash","command":"ls )" +
                         std::to_string(i) + R"("}})";
        std::string cmd = "printf '%s' '" + ev + "' | " + tool.string() + " append --rotate-size 2048 --log " + log.string() +
                          " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, answers{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      const char* views[] = {"events", "sessions", "summary", "events"};
      while (!done.load()) {
        std::vector<std::string> args = {"read", views[t % 4], "--log", log.string()};
        std::istringstream in;
        std::ostringstream out;
        Status s = RunDashboard(args, in, out);
        auto v = s ? json::Parse(out.str()) : Result<json::Value>(s.error());
        if (!v) {
          ++bad;
          continue;
        }
        ++answers;
        if (const json::Value* list = v->Find("events"); list != nullptr && list->is_array())
          for (const auto& e : list->items())
            if (!endpoint::dashboard::logread::ParseRecordID(e.Find("id")->text()).ok) ++bad;
      }
    });
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(answers.load(), 0);
  EXPECT_TRUE(fs::exists(log.string() + ".1")) << "the log rotated";
}

// The lens and inventory views over the same log.
TEST_F(DashboardRead, LensDataHooksAndLenses) {
  json::Value data = Json("lens-data", "session=s1");
  EXPECT_EQ(data.Find("api_version")->text(), "wispen.lens.v1");
  const json::Value* trace = data.Find("trace");
  EXPECT_EQ(trace->Find("id")->text(), "session:claude_code:s1");
  EXPECT_EQ(json::Encode(*trace->Find("range"), {.keep_value_order = true}), R"({"total_events":3,"returned_events":3,"offset":1,"limit":3})");
  std::vector<std::string> sources;
  for (const auto& e : trace->Find("events")->items()) sources.push_back(e.Find("source_event_id")->text());
  EXPECT_EQ(sources, (std::vector<std::string>{"archive-1-line-1", "line-1", "line-5"}));
  EXPECT_FALSE(data.Find("truncated")->AsBool());

  struct Case {
    std::string query, error;
  };
  for (const auto& c : std::vector<Case>{{"session=S1", "trace not found"},
                                         {"", "exactly one of trace or session is required"},
                                         {"session=s1&trace=x", "exactly one of trace or session is required"},
                                         {"trace=nope", "trace not found"}}) {
    bool ok = true;
    EXPECT_EQ(Read("lens-data", c.query, &ok), c.error) << c.query;
    EXPECT_FALSE(ok);
  }

  json::Value hooks = Json("hooks");
  ASSERT_EQ(hooks.items().size(), 25u);
  EXPECT_EQ(hooks.items().front().Find("target")->text(), "claude");
  EXPECT_EQ(hooks.items().back().Find("target")->text(), "amp");
  for (const auto& h : hooks.items()) EXPECT_EQ(h.Find("status")->text(), "not_installed") << json::Encode(h);

  json::Value lenses = Json("lenses");
  EXPECT_EQ(lenses.Find("lenses")->items().size(), 9u);
  bool ok = true;
  EXPECT_EQ(Read("memory", "", &ok), "the learning store is not available in this build");
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace wispen::devkit
