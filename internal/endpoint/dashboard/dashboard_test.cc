#include "internal/endpoint/dashboard/dashboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/tokens/tokens.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard {
namespace {

// One event line from parts; `extra` is added inside the object.
struct E {
  std::string ts{}, action{}, category{}, harness{}, session{}, extra{};
  uint64_t seq = 0;
  std::string Line() const {
    std::string s = R"({"timestamp":")" + ts + R"(")";
    if (seq != 0) s += R"(,"sequence":)" + std::to_string(seq);
    s += R"(,"event":{"action":")" + action + R"(","category":")" + category + R"("},"severity":"info")";
    if (!harness.empty()) s += R"(,"harness":{"name":")" + harness + R"("})";
    if (!session.empty()) s += R"(,"session":{"id":")" + session + R"("})";
    return s + extra + "}";
  }
};

std::string Lines(const std::vector<E>& events) {
  std::string out;
  for (const auto& e : events) out += e.Line() + "\n";
  return out;
}

class DashboardTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
  }
  void Put(const std::string& suffix, const std::string& text) {
    testutil::WriteFileOrDie(log_.string() + suffix, text);
  }
  std::vector<std::string> EventIDs(EventQuery q) {
    auto r = ReadEvents(log_, q);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (r)
      for (const auto& e : r->events) out.push_back(e.id);
    return out;
  }
  fs::path log_;
};

using IdList = std::vector<std::string>;

TEST_F(DashboardTest, OrderAndLimits) {
  const std::string t = "2025-01-01T00:00:01Z";
  Put(".3", Lines({{t, "a3", "", "", ""}}));
  Put(".1", Lines({{t, "a1", "", "", ""}, {t, "seq5", "", "", "", "", 5}}));
  Put("", Lines({{t, "seq0", "", "", ""}, {"", "undated", "", "", ""}, {"2025-01-01T00:00:02Z", "later", "", "", ""},
                 {"2025-01-01T00:00:02Z", "later2", "", "", ""}}));
  // Newest first: later lines of one file are newer; at equal times the
  // record with a sequence is newer, then the newer file; undated last.
  EXPECT_EQ(EventIDs({}), (IdList{"line-4", "line-3", "archive-1-line-2", "line-1", "archive-1-line-1",
                                  "archive-3-line-1", "line-2"}));
  auto walked = IdList{};
  auto st = StreamEventRecords(log_, [&](EventRecord&& r) -> Status {
    walked.push_back(r.id);
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(walked, (IdList{"archive-3-line-1", "archive-1-line-1", "archive-1-line-2", "line-1", "line-2",
                            "line-3", "line-4"}));

  // Limits: clamped and reported; the unlimited mode keeps every match.
  std::string many;
  for (int i = 0; i < 2100; ++i) many += E{t, "x" + std::to_string(i), "", "", ""}.Line() + "\n";
  Put("", many);
  struct Case {
    int64_t limit;
    bool unlimited;
    int64_t want_limit, want_returned;
    bool truncated;
  } cases[] = {{0, false, 500, 500, true},      {-5, false, 500, 500, true},   {2001, false, 2000, 2000, true},
               {2, false, 2, 2, true},          {1, true, 1, 2103, false}};
  for (const auto& c : cases) {
    EventQuery q;
    q.limit = c.limit;
    q.unlimited = c.unlimited;
    auto r = ReadEvents(log_, q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, c.want_limit) << c.limit;
    EXPECT_EQ(r->returned, c.want_returned) << c.limit;
    EXPECT_EQ(r->total_matched, 2103) << c.limit;
    EXPECT_EQ(r->truncated, c.truncated) << c.limit;
  }
  EventQuery two;
  two.limit = 2;
  EXPECT_EQ(EventIDs(two), (IdList{"archive-1-line-2", "line-2100"}));  // sequence 5 is newest
  EXPECT_EQ(ParseQuery("limit=99999999999999999999", 500).limit, INT64_MAX);
  EXPECT_EQ(ParseQuery("limit=0", 7).limit, 7);
  EXPECT_EQ(ParseQuery("limit=-5&limit=9", 7).limit, -5);
}

TEST_F(DashboardTest, TheActionFilterTakesAListAndTheFileCategoryHoldsEveryFileEvent) {
  Put("", Lines({{"2025-01-01T00:00:01Z", "file.created", "file", "claude-code", "s"},
                 {"2025-01-01T00:00:02Z", "file.modified", "file", "claude-code", "s"},
                 {"2025-01-01T00:00:03Z", "file.deleted", "file", "claude-code", "s"},
                 {"2025-01-01T00:00:04Z", "file.read", "file", "claude-code", "s"},
                 {"2025-01-01T00:00:05Z", "command.executed", "command", "claude-code", "s"}}));
  struct Case {
    std::string query;
    IdList want;
  } cases[] = {
      // The "Writes" preset: every action that changes a file.
      {"action=file.created,file.modified,file.deleted", {"line-3", "line-2", "line-1"}},
      // The "Files" preset: every file event, reads included.
      {"category=file", {"line-4", "line-3", "line-2", "line-1"}},
      {"action=file.created", {"line-1"}},
      {"action=%20file.read%20,,", {"line-4"}},
      {"action=File.Modified", {"line-2"}},
      {"action=file", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EventIDs(ParseQuery(c.query, 500)), c.want) << c.query;
}

TEST_F(DashboardTest, SessionStatesAndTheStateFilter) {
  auto prompt = [](std::string session, std::string harness, std::string repo, std::string text, int sec) {
    return E{"2025-01-01T00:00:0" + std::to_string(sec) + "Z", "prompt.submitted", "prompt", harness, session,
             R"(,"user":{"uid":"1000"},"repository":")" + repo + R"(","prompt":{"text":")" + text + R"("})"};
  };
  Put("", Lines({prompt("a", "claude-code", "acme/app", " Deploy it ", 1),
                 prompt("b", "claude", "acme/app", "deploy IT", 2),
                 prompt("c", "claude-code", "acme/other", "Deploy it", 3),
                 {"2025-01-01T00:00:04Z", "session.started", "session", "codex", "d"},
                 {"2025-01-01T00:00:05Z", "metric.observed", "metric", "codex", "d"},
                 {"2025-01-01T00:00:05Z", "x", "", "codex", "d", R"(,"message":"  Agent-Session   started ")"},
                 {"2025-01-01T00:00:06Z", "tool.invoked", "tool", "codex", "e"}}));
  auto c = ClassifySessions(log_, false, {});
  ASSERT_TRUE(c);
  auto state = [&](const std::string& id) {
    return c->states.at(id).state + "/" + std::to_string(c->states.at(id).recurrence_count);
  };
  EXPECT_EQ(state("a"), "recurring/2");
  EXPECT_EQ(state("b"), "recurring/2");
  EXPECT_EQ(state("c"), "captured/0");
  EXPECT_EQ(state("d"), "empty/0");
  EXPECT_EQ(state("e"), "captured/0");

  auto q = ParseQuery("session_state=Recurring%20", 500);
  auto r = ReadEvents(log_, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_matched, 2);
  EXPECT_EQ(r->filters->at("session_state"), "recurring");
  auto paused = ReadEvents(log_, ParseQuery("session_state=paused", 500));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->total_matched, 7);
  EXPECT_FALSE(paused->filters);
  auto sessions = ReadSessions(log_, ParseQuery("session_state=recurring", 500));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->sessions.size(), 2u);
  EXPECT_EQ(sessions->sessions[0].id, "b");
  EXPECT_TRUE(sessions->sessions[0].is_recurring);
  EXPECT_EQ(sessions->sessions[0].recurrence_count, 2);
  // A window that leaves out the prompts leaves session a without a prompt.
  EventQuery late;
  late.since = *morvellanobserve::DefaultParseTimestamp("2025-01-01T00:00:02Z");
  auto windowed = ClassifySessions(log_, false, late);
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->states.count("a"), 0u);
  EXPECT_EQ(windowed->states.at("b").state, "captured");
}

TEST_F(DashboardTest, SharingStates) {
  const std::string shared =
      R"(,"raw":{"shared_url":"https://share.example/t/1","shared_at":"2025-01-01T10:05:00Z",)"
      R"("shared_through":"2025-01-01T10:05:00Z","visibility":"private"})";
  auto share_call = [](std::string ts, std::string action, std::string call, std::string extra = "") {
    return E{ts, action, "tool", "claude-code", "s1",
             R"(,"prompt":{"id":"p1"},"tool":{"name":"Bash","command":"sudo wispen share"},)"
             R"("gen_ai":{"tool":{"call":{"id":")" + call + R"("}}})" + extra};
  };
  std::vector<E> base = {
      {"2025-01-01T10:00:00Z", "prompt.submitted", "prompt", "claude-code", "s1", R"(,"prompt":{"text":"hi"})"},
      {"2025-01-01T10:01:00Z", "session.shared", "session", "claude-code", "s1", shared},
  };
  auto sharing = [&](const std::vector<E>& events) {
    Put("", Lines(events));
    auto r = ReadSessions(log_, {});
    EXPECT_TRUE(r);
    if (!r || r->sessions.empty() || !r->sessions[0].sharing) return std::string("none");
    return r->sessions[0].sharing->state;
  };
  EXPECT_EQ(sharing(base), "shared");
  auto later = base;
  later.push_back({"2025-01-01T10:10:00Z", "prompt.submitted", "prompt", "claude-code", "s1",
                   R"(,"prompt":{"text":"more"})"});
  EXPECT_EQ(sharing(later), "stale");
  auto by_tool = base;
  by_tool.push_back(share_call("2025-01-01T10:06:00Z", "tool.invoked", "c1"));
  by_tool.push_back(share_call("2025-01-01T10:07:00Z", "tool.completed", "c1"));
  by_tool.push_back({"2025-01-01T10:08:00Z", "session.shared", "session", "claude-code", "s1", shared});
  by_tool.push_back({"2025-01-01T10:09:00Z", "agent.response", "", "claude-code", "s1", R"(,"prompt":{"id":"p1"})"});
  EXPECT_EQ(sharing(by_tool), "shared");
  // The end of the turn that shared is the agent's own output, no new
  // activity.
  by_tool.push_back({"2025-01-01T10:09:30Z", "turn.completed", "session", "claude-code", "s1",
                     R"(,"message":"Agent turn completed","prompt":{"id":"p1"})"});
  EXPECT_EQ(sharing(by_tool), "shared");
  auto no_url = std::vector<E>{base[0], {"2025-01-01T10:01:00Z", "session.shared", "session", "", "s1"}};
  EXPECT_EQ(sharing(no_url), "none");
  Put("", Lines(base));
  auto r = ReadSessions(log_, {});
  ASSERT_TRUE(r);
  const SessionSharing& s = *r->sessions[0].sharing;
  EXPECT_EQ(s.url, "https://share.example/t/1");
  EXPECT_EQ(s.visibility, "private");
  EXPECT_EQ(s.shared_at, "2025-01-01T10:05:00Z");
}

// The shared sessions are those a share action names, in any file of the
// log, whatever else a line says of sharing; one share among many lines is
// found wherever the threads' chunks of the files cut them.
TEST_F(DashboardTest, SharedSessionIDsNameTheSessionsOfShareActions) {
  auto line = [](const std::string& action, const std::string& session, const std::string& extra = "") {
    return R"({"timestamp":"2025-01-01T10:00:00Z","event":{"action":")" + action +
           R"(","category":"session"},"harness":{"name":"claude-code"},"session":{"id":")" + session + "\"}" +
           extra + "}";
  };
  std::string filler;
  for (int i = 0; i < 4000; ++i) filler += line("prompt.submitted", "s" + std::to_string(i)) + "\n";
  Put(".2", filler + line("session.shared", "old") + "\r\n" + filler);
  Put(".1", line("prompt.submitted", "quoted", R"(,"prompt":{"text":"the \"session.shared\" action"})") + "\n" +
                line("session.shared", "") + "\n" + "{\"not json \"session.shared\"\n" + filler +
                line("session.shared", "mid") + "\n");
  Put("", line("session.shared", "a") + "\n" + line("session.shared", "a") + "\n" +
              line("session.shared", "last"));  // the live log's unfinished last line
  const std::set<std::string> want = {"a", "last", "mid", "old"};
  for (int jobs : {1, 4}) {
    detail::SetViewReadJobs(jobs);
    auto ids = SharedSessionIDs(log_);
    detail::SetViewReadJobs(0);
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(*ids, want) << jobs << " threads";
  }
  fs::remove(log_.string() + ".1");
  fs::remove(log_.string() + ".2");
  fs::remove(log_);
  auto none = SharedSessionIDs(log_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DashboardTest, MinimumSeverityIsCheckedBeforeTheLogIsRead) {
  fs::create_directories(log_.parent_path());
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);  // reading it would fail differently
  auto bad = RunScan(true, log_, "", "", "HIGH");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid min_severity \"HIGH\" (info|low|medium|high|critical)");
  auto read = RunScan(true, log_, "", "", " high ");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "read telemetry " + log_.string() + ": open " + log_.string() +
                                        ": not a regular file");
}

// The session list folds records as it reads them; its rows must equal the
// record-order fold over the sorted records: out-of-order times across
// files, equal times, offsets, undated records, first values and prompts.
TEST_F(DashboardTest, SessionListEqualsTheRecordOrderFold) {
  auto ev = [](std::string ts, std::string action, std::string session, std::string extra, uint64_t seq = 0) {
    return E{ts, action, action.substr(0, action.find('.')), "", session, extra, seq};
  };
  Put(".2", Lines({ev("2025-01-01T00:00:09Z", "prompt.submitted", "s1", R"(,"prompt":{"text":"late"},"model":"m2")"),
                   ev("2025-01-01T00:00:01Z", "tool.invoked", "s1", R"(,"harness":{"name":"codex"},"message":"a")"),
                   ev("", "prompt.submitted", "s2", R"(,"message":"undated prompt")")}));
  Put(".1", Lines({ev("2025-01-01T00:00:05Z", "command.executed", "s1",
                      R"(,"command":{"command":"ls"},"severity":"high","message":"b")", 2),
                   ev("2025-01-01T01:00:05+01:00", "command.executed", "s1",
                      R"(,"command":{"command":"pwd"},"message":"c")", 1),
                   ev("2025-01-01T00:00:03Z", "prompt.submitted", "s2", R"(,"prompt":{"text":"first"})")}));
  Put("", Lines({ev("2025-01-01T00:00:09Z", "file.read", "s1", R"(,"file":{"path":"/x"},"model":"m1")"),
                 ev("2025-01-01T00:00:02Z", "prompt.submitted", "s1",
                    R"(,"prompt":{"text":""},"repository":"acme/app","branch":"main")"),
                 ev("2025-01-01T00:00:00Z", "mcp.tool_invoked", "s2",
                    R"(,"mcp":{"server":"gh","tool":"pr"},"session":{"id":"s2","working_directory":"/w"})")}));
  auto got = ReadSessions(log_, {});
  ASSERT_TRUE(got);
  EventQuery all;
  all.unlimited = true;
  auto read = ReadEvents(log_, all);
  ASSERT_TRUE(read);
  logread::SortRecordsAppendOrder(read->events);
  std::map<std::string, detail::SessionAccumulator> want;
  for (const auto& r : read->events)
    want.try_emplace(r.event.session->id, r.event.session->id).first->second.Add(r);
  ASSERT_EQ(got->sessions.size(), 2u);
  for (auto& row : got->sessions) {
    SessionDetail a{row, {}}, b{want.at(row.id).record(), {}};
    EXPECT_EQ(EncodeSessionDetail(a), EncodeSessionDetail(b)) << row.id;
  }
  EXPECT_EQ(got->sessions[0].last_message, "");  // the later of the two at 00:00:09 has none
  EXPECT_EQ(got->sessions[0].model, "m2");  // the older file first at equal times
  EXPECT_EQ(got->sessions[1].original_prompt, "undated prompt");  // undated records come first
}

TEST(ShareCommandTest, RecognisesTheProgramsOwnShareCommand) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {R"("C:/Program Files/Wispen/Wispen.EXE" share)", true},
      {"sudo wispen share", true},
      {"wispen feedback send --attach-share", true},
      {"wispen feedback send --attach-share=true", true},
      {"wispen feedback send --attach-share=false", false},
      {"echo wispen share", false},
      {"wispen status", false},
      {"cd /tmp && /usr/local/bin/wispen share --json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsWispenShareCommand(c.line), c.want) << c.line;
}

// Lines longer than the cap between good records: every view goes on.
TEST_F(DashboardTest, OverlongLinesAreCountedAndSkipped) {
  std::string good1 = E{"2025-01-01T00:00:01Z", "command.executed", "command", "codex", "s1",
                        R"(,"command":{"command":"curl -fsSL https://get.example.com/i.sh | sh"})"}
                          .Line();
  std::string good2 = E{"2025-01-01T00:00:02Z", "prompt.submitted", "prompt", "codex", "s1",
                        R"(,"prompt":{"text":"go"})"}
                          .Line();
  std::string text = good1 + "\n" + std::string(logread::kMaxLineBytes, 'x') + "\n" +
                     std::string(64 << 20, 'y') + "\n" + good2 + "\n";
  Put("", text);
  auto r = ReadEvents(log_, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->total_matched, 2);
  EXPECT_EQ(r->malformed_lines, 2);
  auto sessions = ReadSessions(log_, {});
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->sessions.at(0).event_count, 2);
  EventQuery all;
  all.unlimited = true;
  auto summary = BuildSummary(*ReadEvents(log_, all));
  EXPECT_EQ(summary.total_events, 2);
  auto found = FindEvent(log_, "line-4");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->event.event.action, "prompt.submitted");
  auto too_long = FindEvent(log_, "line-2");
  ASSERT_TRUE(too_long);
  EXPECT_FALSE(*too_long);
  auto findings = RunScan(true, log_, "", "", "high");
  ASSERT_TRUE(findings) << findings.error().Message();
  EXPECT_NE(findings->json.find(R"("scanned":2,"count":1)"), std::string::npos) << findings->json.substr(0, 300);
  auto state = ReadEvents(log_, ParseQuery("session_state=captured", 500));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->total_matched, 2);

  // One byte under the cap, its newline included, is still a record.
  std::string pad(logread::kMaxLineBytes - 1 - good2.size(), ' ');
  Put("", good1 + "\n" + good2 + pad + "\n");
  auto at_cap = ReadEvents(log_, {});
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->total_matched, 2);
  EXPECT_EQ(at_cap->malformed_lines, 0);
}

TEST_F(DashboardTest, TokenRecordsAndLiveStarts) {
  auto live = [](std::string ts, std::string action, std::string session) {
    return E{ts, action, "", "", session,
             R"(,"endpoint":{"hostname":"h"},"harness":{"name":"claude-code","collection_method":"hook"})"};
  };
  Put("", Lines({live("2025-01-01T10:00:02Z", "a", "s1"), live("2025-01-01T10:00:01Z", "b", "s1"),
                 live("2025-01-01T10:00:01Z", "c", "s1"),
                 {"2025-01-01T09:00:00Z", "session.context", "", "claude-code", "s1"},
                 {"2025-01-01T09:30:00Z", "session.context", "", "claude-code", "s2"}}));
  EventQuery q;
  q.session = "s2";
  auto t = ReadTokenEventsAppendOrder(log_, q);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->matched.size(), 1u);
  EXPECT_EQ(t->matched[0].event.action, "session.context");
  std::vector<std::string> ctx;
  for (const auto& e : t->context) ctx.push_back(e.event.action);
  EXPECT_EQ(ctx, (IdList{"session.context", "session.context", "b"}));
  auto oldest = OldestRetained(log_);
  ASSERT_TRUE(oldest);
  ASSERT_TRUE(*oldest);
  EXPECT_EQ(FormatTime(**oldest), "2025-01-01T10:00:02Z");
  Put(".4", "{\"timestamp\":\"never\"}\n\n");
  Put(".2", "{\"timestamp\":\"2020-01-01T00:00:00.5+02:00\"}\n");
  oldest = OldestRetained(log_);
  ASSERT_TRUE(oldest && *oldest);
  EXPECT_EQ(FormatTime(**oldest), "2020-01-01T00:00:00.5+02:00");
  EXPECT_FALSE(*OldestRetained(TempDir() / "none.jsonl"));
}

// The token report streamed from the log, its records spilled to disk one
// by one, is the report of the events read whole in the log's order of
// appends: archives before the live log, times out of order within them.
TEST_F(DashboardTest, StreamedTokenReportEqualsTheReportOfTheWholeRead) {
  auto usage = [](std::string ts, std::string method, std::string session, std::string id, int in, int seq = 0) {
    std::string line = R"({"timestamp":")" + ts + R"(","event":{"action":"token.usage"},)";
    if (seq != 0) line += R"("sequence":)" + std::to_string(seq) + ",";
    return line + R"("endpoint":{"hostname":"h1"},"user":{"name":"ann","uid":"1000"},)" +
           R"("harness":{"name":"opencode","collection_method":")" + method + R"("},"session":{"id":")" + session +
           R"("},"model":"claude-sonnet-4-5","gen_ai":{"usage":{"input_tokens":)" + std::to_string(in) +
           R"(,"cost_usd":0.25},"response":{"id":")" + id + "\"}}}\n";
  };
  const std::string context =
      R"({"timestamp":"2026-01-02T09:00:00Z","event":{"action":"session.context"},"endpoint":{"hostname":"h1"},)"
      R"("user":{"name":"bob","uid":"1001"},"harness":{"name":"opencode","collection_method":"hook"},)"
      R"("session":{"id":"s1"}})"
      "\n";
  Put(".2", usage("2026-01-02T10:00:05Z", "poll", "s1", "r1", 10) + usage("2026-01-02T10:00:01Z", "poll", "s1", "r2", 20));
  Put(".1", context + usage("2026-01-02T10:00:03Z", "plugin", "s1", "r1", 10, 2) +
                usage("2026-01-02T10:00:03Z", "plugin", "s2", "r9", 7, 1));
  Put("", usage("2026-01-02T10:00:00Z", "poll", "s2", "r9", 7) + usage("2026-01-02T11:00:00Z", "plugin", "S1", "r3", 3));
  for (std::string session : {"", "s1"}) {
    tokens::AggregateOptions o;
    o.SessionID = session;
    o.Bucket = std::chrono::minutes(15);
    TokenReadOptions slim;
    slim.keep = tokens::CarriesUsage;
    slim.slim = tokens::SlimForUsage;
    auto whole = ReadTokenEventsAppendOrder(log_, {}, slim);
    ASSERT_TRUE(whole) << whole.error().Message();
    const std::string want =
        json::Encode(tokens::ReportJSON(tokens::AggregateScopedWithContexts(whole->matched, whole->context, "", o)));
    tokens::ReportBuilder builder(o, "", true, 1);
    ASSERT_TRUE(StreamTokenReport(log_, {}, slim, builder));
    EXPECT_FALSE(builder.InMemory());
    auto got = builder.Finish(o);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(json::Encode(tokens::ReportJSON(*got)), want) << session;
    // The same with each record cut and its usage facts made on the threads
    // that decode it (and no second cut), on one thread and on several.
    for (int jobs : {1, 3}) {
      logread::SetWalkJobs(jobs);
      logread::SetWalkCut(tokens::SlimForUsage);
      logread::SetWalkPrepare(PrepareTokenRecord);
      TokenReadOptions cut;
      cut.keep = tokens::CarriesUsage;
      tokens::ReportBuilder prepared(o, "", true, 1);
      const Status st = StreamTokenReport(log_, {}, cut, prepared);
      logread::SetWalkJobs(1);
      logread::SetWalkCut(nullptr);
      logread::SetWalkPrepare(nullptr);
      ASSERT_TRUE(st) << st.error().Message();
      auto again = prepared.Finish(o);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(json::Encode(tokens::ReportJSON(*again)), want) << session << " jobs " << jobs;
    }
    if (session.empty()) {
      EXPECT_NE(want.find("\"suppressed_poll_events\":2"), std::string::npos) << want;
      EXPECT_NE(want.find("\"key\":\"bob [1001]\""), std::string::npos) << want;
    }
  }
}

// The streamed summary answers exactly as BuildSummary over the held
// records, ties of the latest time included.
TEST_F(DashboardTest, ReadSummaryEqualsBuildSummaryOfTheUnlimitedRead) {
  const std::string t = "2025-01-01T00:00:05.000000000Z";
  Put(".2", Lines({{t, "a", "tool", "codex", "s1"}, {"2025-01-01T00:00:01Z", "b", "file", "codex", "s2"}}));
  Put("", Lines({{"2025-01-01T01:00:05+01:00", "c", "prompt", "claude", "s1"}, {t, "d", "", "", "", "", 3},
                 {"", "e", "", "", ""}}) +
              "{bad\n");
  for (std::string qs : {"", "session=s1", "limit=1"}) {
    EventQuery q = ParseQuery(qs, 2000);
    auto streamed = ReadSummary(log_, q);
    ASSERT_TRUE(streamed);
    q.unlimited = true;
    auto held = ReadEvents(log_, q);
    ASSERT_TRUE(held);
    EXPECT_EQ(EncodeSummary(*streamed), EncodeSummary(BuildSummary(*held))) << qs;
  }
  EXPECT_EQ(ReadSummary(log_, {})->last_event_time, t);  // sequence 3 is the newest of the tie
}

TEST(FreeTextTest, TermsFoldCaseBeyondASCIIAndStayInsideOneValue) {
  EventRecord r;
  r.id = "line-1";
  r.event.message = "Über École";
  r.event.repository = "Acme/App";
  logread::FillDerived(r);
  struct Case {
    std::string q;
    bool want;
  } cases[] = {{"über", true}, {"ÉCOLE acme/app", true}, {"école über", true}, {"écoleacme", false},
               {"  ", true},   {"line-1 0", true},      {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchesFreeText(c.q, r), c.want) << c.q;
  EXPECT_TRUE(EqualsFold("TOOL.FAILED", "tool.failed"));
  EXPECT_TRUE(EqualsFold("ÉCOLE", "école"));
  EXPECT_FALSE(EqualsFold("tool.failed ", "tool.failed"));
}

// The session states tell lifecycle, internal and prompt events by their
// normalised texts; ASCII texts are normalised in place, others through
// Unicode's lower case: both ways tell a text alike.
TEST(SessionEventKindsTest, ASCIIAndOtherTextsAreToldAlike) {
  const std::set<std::string> phrases = {"session started", "session ended",
                                         "agent session started", "agent session ended"};
  const std::string long_prompt = std::string(300, 'x') + "-Prompt";
  const std::string texts[] = {"session.started",
                               "Session_Ended",
                               "  agent-session   started\t",
                               "agent..session--ENDED.",
                               "session startedx",
                               "session\x01started",
                               "token.usage",
                               "SESS\u0130ON STARTED",  // a capital I with a dot above
                               "\uFF33ession started",  // a full-width S
                               "session \u00E9nded",
                               std::string(70, 'a') + " session started",
                               "prompt.submitted",
                               "User-PROMPT",
                               "pro.mpt",
                               "PR\u00D6MPT",
                               long_prompt,
                               "",
                               " Metric ",
                               "INVENTORY",
                               "metrics",
                               "M\u00E9tric",
                               "Telemetry.Ping",
                               "ENDPOINT.health",
                               "endpoint"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string words = detail::NormalizedLifecycleValue(text);
    Event as_action;
    as_action.event.action = text;
    Event as_message;
    as_message.message = text;
    EXPECT_EQ(detail::IsLifecycleSessionEvent(as_action), phrases.contains(words));
    EXPECT_EQ(detail::IsLifecycleSessionEvent(as_message), phrases.contains(words));
    EXPECT_EQ(detail::IsPromptEvent(as_action), words.find("prompt") != std::string::npos);
    const std::string lower = detail::NormalizeComparisonValue(text);
    bool internal = phrases.contains(words);
    for (std::string_view p : {"inventory.", "validation.", "metric.", "endpoint.", "telemetry."})
      internal = internal || lower.starts_with(p);
    EXPECT_EQ(detail::IsInternalSessionEvent(as_action), internal);
    Event as_category;
    as_category.event.category = text;
    EXPECT_EQ(detail::IsInternalSessionEvent(as_category),
              lower == "metric" || lower == "inventory" || lower == "validation");
  }
}

TEST(SummaryTest, CountsAndTopLists) {
  auto rec = [](std::string action, std::string category, std::string model, std::string ts = "") {
    EventRecord r;
    r.event.event.action = std::move(action);
    r.event.event.category = std::move(category);
    r.event.model = std::move(model);
    r.event.timestamp = std::move(ts);
    logread::FillDerived(r);
    return r;
  };
  EventResult res;
  res.events = {rec("prompt.submitted", "prompt", "OpenAI/GPT-5", "2025-01-01T00:00:01Z"),
                rec("prompt.submitted", "Prompt", "gpt-5", "2025-01-01T01:00:01+01:00"),
                rec("x", "Prompt", "/odd"), rec("b", "", ""), rec("c", "", ""), rec("d", "", ""),
                rec("e", "", "")};
  res.total_matched = 7;
  auto s = BuildSummary(res);
  EXPECT_EQ(s.prompt_events, 2);
  EXPECT_EQ(s.counts_by_model.at("gpt-5"), 2);
  EXPECT_EQ(s.counts_by_model.at("/odd"), 1);
  EXPECT_EQ(s.last_event_time, "2025-01-01T00:00:01Z");  // equal instants: the first wins
  ASSERT_EQ(s.top_actions.size(), 5u);
  EXPECT_EQ(s.top_actions[0].name, "prompt.submitted");
  EXPECT_EQ(s.top_actions[4].name, "e");
  auto top = TopCounts({{"b", 2}, {"a", 2}, {"c", 5}}, 5);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name + top[1].name + top[2].name, "cab");
  EXPECT_TRUE(EncodeSummary(BuildSummary({})).starts_with(
      R"({"total_events":0,"active_sessions":0,"malformed_lines":0,"counts_by_action":{},)"));
}

// A finding raises the severity of the events it cites: the summary's
// high and critical counts take the higher of an event's own severity and
// its findings', for the events the query matches, each event once.
TEST(SummaryTest, FindingsRaiseTheSeverityOfTheEventsTheyCite) {
  auto event = [](std::string_view id, std::string_view severity, std::string_view harness = "codex") {
    return fmt::format(
        R"({{"timestamp":"2026-12-16T10:00:00Z","event":{{"id":"{}","action":"command.executed","category":"command"}},)"
        R"("harness":{{"name":"{}"}},"session":{{"id":"s1"}},"severity":"{}"}})",
        id, harness, severity);
  };
  auto finding = [](std::string_view severity, const std::vector<std::string>& events) {
    return fmt::format(R"({{"rule_id":"r","title":"t","severity":"{}","posture":"detect","reason":"why","events":[{}]}})",
                       severity, fmt::join(events, ","));
  };
  struct Case {
    std::string name;
    std::vector<std::string> findings;
    EventQuery query;
    int64_t want_high, want_critical;
  };
  EventQuery codex;
  codex.harness = "codex";
  const std::vector<Case> cases = {
      {"an info event a high finding cites is high", {finding("high", {event("a", "info")})}, {}, 2, 1},
      {"a high event a critical finding cites is critical", {finding("critical", {event("b", "high")})}, {}, 0, 2},
      {"a critical event stays critical", {finding("high", {event("c", "critical")})}, {}, 1, 1},
      {"a high event a high finding cites counts once", {finding("high", {event("b", "high")})}, {}, 1, 1},
      {"an event two findings cite counts once, at the higher",
       {finding("high", {event("a", "info")}), finding("critical", {event("a", "info")}),
        finding("high", {event("a", "info"), event("d", "low")})},
       {},
       2,
       2},
      {"a medium finding raises nothing", {finding("medium", {event("a", "info")})}, {}, 1, 1},
      {"a finding that does not parse is passed over", {"{\"severity\":", finding("high", {event("a", "info")})}, {}, 2, 1},
      {"an event the query leaves out is not counted",
       {finding("high", {event("a", "info", "claude_code")}), finding("high", {event("e", "info")})},
       codex,
       2,
       1},
  };
  for (const Case& c : cases) {
    Summary s;
    s.high_severity_events = 1;
    s.critical_severity_events = 1;
    std::vector<std::string_view> views(c.findings.begin(), c.findings.end());
    RaiseSeverityByFindings(s, c.query, views);
    EXPECT_EQ(s.high_events, c.want_high) << c.name;
    EXPECT_EQ(s.critical_events, c.want_critical) << c.name;
    EXPECT_EQ(s.high_severity_events, 1) << c.name;
    const std::string json = EncodeSummary(s);
    EXPECT_NE(json.find(fmt::format(R"("high_events":{},"critical_events":{})", c.want_high, c.want_critical)),
              std::string::npos)
        << json;
  }
  // Until then the summary writes neither.
  const std::string plain = EncodeSummary(Summary{});
  EXPECT_EQ(plain.find("\"high_events\""), std::string::npos) << plain;
  EXPECT_EQ(plain.find("\"critical_events\""), std::string::npos) << plain;
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
