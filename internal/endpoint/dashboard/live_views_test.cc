// The kept views answer, after every change of the log, what a full read
// of the log as it is then answers, and read only the appended lines while
// the log just grows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/tokens/tokens.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::dashboard {
namespace {

class LiveViewsTest : public testutil::TempHomeTest {};

// The token report's read as the route asks it: the usage records, slim;
// the other events only counted.
TokenReadOptions RouteTokenRead() {
  TokenReadOptions slim;
  slim.keep = tokens::CarriesUsage;
  slim.slim = tokens::SlimForUsage;
  return slim;
}

// A rotation of `log`: the oldest of five archives goes, each file that is
// there moves up one, and the live log becomes archive 1.
void RotateLog(const fs::path& log) {
  fs::remove(log.string() + ".5");
  for (int k = 4; k >= 1; --k)
    if (fs::exists(log.string() + "." + std::to_string(k)))
      fs::rename(log.string() + "." + std::to_string(k), log.string() + "." + std::to_string(k + 1));
  fs::rename(log, log.string() + ".1");
}

// Sets every fold of a session not used in the last `uses` uses aside
// while it lives, however few its rows; the defaults come back after.
struct IdleFoldsEvery {
  explicit IdleFoldsEvery(uint64_t uses) { detail::SetIdleFoldUses(uses, 0); }
  ~IdleFoldsEvery() { detail::SetIdleFoldUses(0); }
  IdleFoldsEvery(const IdleFoldsEvery&) = delete;
  IdleFoldsEvery& operator=(const IdleFoldsEvery&) = delete;
};

// Moves the three kept views' window start to `query.since`, reads each and
// compares it with a full read of the log under `query`.
void ExpectKeptViewsAnswerAsAFullRead(const fs::path& log, const EventQuery& query, LiveSummary& summary,
                                      LiveEvents& events, LiveSessions& sessions, const std::string& name) {
  summary.StartAt(query.since);
  events.StartAt(query.since);
  sessions.StartAt(query.since);
  auto kept = summary.Read();
  auto whole = ReadSummary(log, query);
  ASSERT_TRUE(kept && whole) << name;
  EXPECT_EQ(EncodeSummary(*kept), EncodeSummary(*whole)) << name;
  auto kept_events = events.Read();
  auto whole_events = ReadEvents(log, query);
  ASSERT_TRUE(kept_events && whole_events) << name;
  EXPECT_EQ(EncodeEventResult(*kept_events), EncodeEventResult(*whole_events)) << name;
  auto kept_sessions = sessions.Read();
  auto whole_sessions = ReadSessions(log, query);
  ASSERT_TRUE(kept_sessions && whole_sessions) << name;
  EXPECT_EQ(EncodeSessionResult(*kept_sessions), EncodeSessionResult(*whole_sessions)) << name;
}

// The lines of the channel-fold fixtures: sessions that two channels
// recorded, so that split over files their duplicates and their first and
// last records fall in different files.
std::vector<std::string> ChannelFixtureLines() {
  std::vector<std::string> lines;
  for (const char* name : {"claude_code.jsonl", "codex.jsonl", "opencode.jsonl", "pi.jsonl", "kilocode.jsonl"}) {
    std::string text =
        testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) + "/pkg/morvellanobserve/fold/testdata/channel_fold/" + name);
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
  }
  return lines;
}

TEST_F(LiveViewsTest, KeptSummaryAndEventsEqualAFullReadAfterAppendsRotationAndTruncation) {
  const std::vector<std::string> lines = ChannelFixtureLines();
  ASSERT_GT(lines.size(), 60u);
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  size_t next = 0;
  // Appends the next n fixture lines (all that are left for n 0).
  auto append_to = [&](const fs::path& p, size_t n) {
    std::ofstream out(p, std::ios::app);
    for (size_t i = 0; (n == 0 || i < n) && next < lines.size(); ++i) out << lines[next++] << "\n";
  };
  auto append = [&](size_t n) { append_to(log, n); };
  append_to(log.string() + ".2", 20);
  append_to(log.string() + ".1", 15);
  append(10);

  struct Query {
    std::string name;
    std::function<void(EventQuery&)> set;
    bool resumes = true;  // a session state may change which sessions match
  } queries[] = {
      {"everything", [](EventQuery&) {}},
      {"a page of five", [](EventQuery& q) { q.limit = 5; }},
      {"one runtime", [](EventQuery& q) { q.harness = "codex"; }},
      {"free text", [](EventQuery& q) { q.text = "sess"; }},
      {"captured sessions", [](EventQuery& q) { q.session_state = "captured"; }, false},
  };
  std::vector<std::unique_ptr<LiveSummary>> summaries;
  std::vector<std::unique_ptr<LiveEvents>> events;
  std::vector<std::unique_ptr<LiveSessions>> sessions;
  std::vector<std::unique_ptr<LiveTokens>> reports;
  // The token report as the route reads it: usage records, slim.
  tokens::AggregateOptions report_options;
  const TokenReadOptions slim = RouteTokenRead();
  auto token_query = [](EventQuery q) {
    q.since = Time{};
    q.unlimited = true;
    return q;
  };
  // A full read of the report, as a fresh token route's.
  auto whole_report = [&](const EventQuery& query) {
    int64_t other = 0;
    TokenReadOptions once = slim;
    once.dropped = [&](const Event& e) {
      if (tokens::CountsInReport(e, "", report_options)) ++other;
    };
    tokens::ReportBuilder builder(report_options, "", true);
    auto st = StreamTokenReport(log, token_query(query), once, builder);
    EXPECT_TRUE(st) << st.error().Message();
    tokens::AggregateOptions answer = report_options;
    answer.OtherEvents = other;
    auto report = builder.Finish(answer);
    EXPECT_TRUE(report) << report.error().Message();
    return report ? json::Encode(tokens::ReportJSON(*report)) : std::string();
  };
  for (const Query& q : queries) {
    EventQuery query;
    q.set(query);
    summaries.push_back(std::make_unique<LiveSummary>(log, query));
    events.push_back(std::make_unique<LiveEvents>(log, query));
    sessions.push_back(std::make_unique<LiveSessions>(log, query));
    reports.push_back(std::make_unique<LiveTokens>(log, token_query(query), report_options, slim));
  }
  // A share of a session whose records were read before it.
  const std::string share =
      R"({"timestamp":"2026-12-16T12:00:00Z","event":{"action":"session.shared"},"harness":{"name":"codex"},)"
      R"("session":{"id":"sess-10"},"raw":{"shared_url":"https://share.example/t/1","visibility":"private"}})";
  auto rotate = [&] { RotateLog(log); };
  struct Step {
    std::string name;
    std::function<void()> change;
    bool resumed;
    // A rotation: the kept views go on from what they kept
    // (each file's records keep their place; their identifiers move),
    // except for a text query, which matches the identifiers too.
    bool rotation = false;
  } steps[] = {
      {"first read", [] {}, false},
      {"unchanged", [] {}, true},
      {"appended", [&] { append(8); }, true},
      {"a line half written", [&] { std::ofstream(log, std::ios::app) << lines[next].substr(0, 40); }, true},
      {"the line finished", [&] { std::ofstream(log, std::ios::app) << lines[next++].substr(40) << "\n"; }, true},
      {"a whole last line without its newline", [&] { std::ofstream(log, std::ios::app) << lines[next++]; }, true},
      {"its newline and a blank and a broken line", [&] { std::ofstream(log, std::ios::app) << "\n\n{broken\n"; },
       true},
      {"a session shared", [&] { std::ofstream(log, std::ios::app) << share << "\n"; }, false},
      {"rotated", [&] { rotate(); append(6); }, false, true},
      {"appended after rotation", [&] { append(6); }, true},
      {"rotated up to five archives", [&] {
         rotate();
         append(3);
         rotate();
         append(3);
       },
       false, true},
      {"the oldest archive rotated away", [&] { rotate(); append(3); }, false, true},
      {"rotated with a line half written", [&] {
         rotate();
         append(2);
         std::ofstream(log, std::ios::app) << lines[next].substr(0, 40);
       },
       false, true},
      {"that line finished", [&] { std::ofstream(log, std::ios::app) << lines[next++].substr(40) << "\n"; }, true},
      {"truncated", [&] { std::ofstream(log, std::ios::trunc) << lines[0] << "\n"; }, false},
      {"the rest appended", [&] { append(0); }, true},
  };
  for (const Step& step : steps) {
    // A next pass being built still reads the files: it must have read
    // them before they change, or a rotation finds it built from other
    // files and the view reads everything again (right, but not resumed).
    for (size_t i = 0; i < std::size(queries); ++i) {
      summaries[i]->WaitForNextPass();
      events[i]->WaitForNextPass();
      sessions[i]->WaitForNextPass();
      reports[i]->WaitForNextPass();
    }
    step.change();
    for (size_t i = 0; i < std::size(queries); ++i) {
      const std::string where = step.name + ", " + queries[i].name;
      EventQuery query;
      queries[i].set(query);
      auto kept = summaries[i]->Read();
      ASSERT_TRUE(kept) << where << ": " << kept.error().Message();
      auto whole = ReadSummary(log, query);
      ASSERT_TRUE(whole) << where;
      EXPECT_EQ(EncodeSummary(*kept), EncodeSummary(*whole)) << where;
      auto kept_events = events[i]->Read();
      ASSERT_TRUE(kept_events) << where << ": " << kept_events.error().Message();
      auto whole_events = ReadEvents(log, query);
      ASSERT_TRUE(whole_events) << where;
      EXPECT_EQ(EncodeEventResult(*kept_events), EncodeEventResult(*whole_events)) << where;
      auto kept_sessions = sessions[i]->Read();
      ASSERT_TRUE(kept_sessions) << where << ": " << kept_sessions.error().Message();
      auto whole_sessions = ReadSessions(log, query);
      ASSERT_TRUE(whole_sessions) << where;
      EXPECT_EQ(EncodeSessionResult(*kept_sessions), EncodeSessionResult(*whole_sessions)) << where;
      // The states these views save are written before the next query's
      // views start.
      summaries[i]->WaitForStateSave();
      sessions[i]->WaitForStateSave();
      auto kept_report = reports[i]->Read(report_options);
      ASSERT_TRUE(kept_report) << where << ": " << kept_report.error().Message();
      EXPECT_EQ(json::Encode(tokens::ReportJSON(*kept_report)), whole_report(query)) << where;
      // The session list reads everything again for a new share only.
      const bool follows = step.rotation && queries[i].name != "free text";
      // On the first read, the summary and the session list of a page of
      // five start from the state the views of everything saved as they
      // read: they hold the same records. (The list in a session state
      // would too, but the two queries read between them saved the last
      // states kept.)
      const bool page = &step == &steps[0] && queries[i].name == "a page of five";
      EXPECT_EQ(sessions[i]->Resumed(), step.resumed || follows || page) << where;
      if (queries[i].resumes) {
        const bool resumed = step.resumed || step.name == "a session shared" || follows;
        EXPECT_EQ(summaries[i]->Resumed(), resumed || page) << where;
        EXPECT_EQ(events[i]->Resumed(), resumed) << where;
      }
    }
  }
  EXPECT_EQ(next, lines.size());
  // The reports compared count usage.
  const std::string report = whole_report(EventQuery());
  EXPECT_NE(report.find("\"input_tokens\":"), std::string::npos);
  EXPECT_EQ(report.find("\"input_tokens\":0,"), std::string::npos);
  auto last = sessions[0]->Read();
  ASSERT_TRUE(last);
  bool shared = false;
  for (const auto& row : last->sessions) shared = shared || (row.id == "sess-10" && row.sharing);
  EXPECT_TRUE(shared) << "the share read in an append shows";
}

// A kept view with a window answers a later start as a read of that window
// does: it keeps what it read while no record lies between the old start and
// the new one, reads again only the sessions of the records a later start
// leaves out, and reads everything again when the start moves back or goes.
TEST_F(LiveViewsTest, KeptViewsMoveTheirWindowStartPastAStretchWithoutRecords) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  auto at = [](int minute) { return fmt::format("2026-01-02T03:{:02d}:00Z", minute); };
  auto time = [&](int minute) { return *morvellanobserve::ParseTimestamp(at(minute)); };
  auto append = [&](int minute) {
    std::ofstream(log, std::ios::app)
        << R"({"timestamp":")" << at(minute) << R"(","event":{"id":"e)" << minute
        << R"(","action":"command.executed","category":"command"},"harness":{"name":"codex"},)"
        << R"("session":{"id":"s)" << minute % 3 << R"("},"command":{"command":"ls"}})" << "\n";
  };
  for (int m : {0, 2, 4, 6, 8, 20, 22, 24}) append(m);
  EventQuery query;
  query.since = time(1);
  query.until = time(40);
  LiveSummary summary(log, query);
  LiveEvents events(log, query);
  LiveSessions sessions(log, query);
  struct Step {
    std::string name;
    int since;  // minute; -1: no start
    std::function<void()> change;
    // A later start reads again only the sessions with a record it leaves
    // out; an earlier one, or none, reads everything again.
    bool resumed;
  } steps[] = {
      {"first read", 1, [] {}, false},
      {"the same start", 1, [] {}, true},
      {"a start before no record", 2, [] {}, true},
      {"a start past a record", 3, [] {}, true},
      {"a start past a stretch without records", 19, [] {}, true},
      {"on through the stretch", 20, [&] { append(30); }, true},
      {"an earlier start", 10, [] {}, false},
      {"a start moving on in the stretch", 15, [&] { append(35); }, true},
      {"no start", -1, [] {}, false},
  };
  for (const Step& step : steps) {
    step.change();
    query.since = step.since < 0 ? Time{} : time(step.since);
    ExpectKeptViewsAnswerAsAFullRead(log, query, summary, events, sessions, step.name);
    if (HasFatalFailure()) return;
    EXPECT_EQ(summary.Resumed(), step.resumed) << step.name;
    EXPECT_EQ(events.Resumed(), step.resumed) << step.name;
    EXPECT_EQ(sessions.Resumed(), step.resumed) << step.name;
  }
}


// A kept session list, summary and list of the newest events whose
// window's start moves on, a record at a time and in long steps, over sessions that run across files,
// interleaved in append order and out of time order, with actions two
// channels recorded (their two records on either side of a start), records
// without a session and sessions that recur: each answer is a full read's,
// and no move of the start forward reads the log again.
TEST_F(LiveViewsTest, KeptViewsMoveTheirWindowStartOnPastRecordsAsAFullRead) {
  const std::vector<std::string> fixtures = ChannelFixtureLines();
  std::vector<std::string> lines;
  for (size_t i = 0; i < fixtures.size(); ++i) {
    lines.push_back(fixtures[i]);
    if (i % 3 != 0) continue;
    // A command that the hook and the transcript sync recorded 3 seconds
    // apart, or a prompt every session repeats, or a record of no session.
    const int k = static_cast<int>(i / 3);
    const std::string at = fmt::format("2026-12-17T{:02d}:{:02d}:00Z", 9 + k / 6 % 12, k * 7 % 60);
    const std::string later = fmt::format("2026-12-17T{:02d}:{:02d}:03Z", 9 + k / 6 % 12, k * 7 % 60);
    const std::string session = fmt::format(R"("session":{{"id":"w{}"}})", k % 4);
    if (k % 5 == 4) {
      lines.push_back(R"({"timestamp":")" + at +
                      R"(","event":{"action":"metric.sampled","category":"metric"},"harness":{"name":"codex"}})");
    } else if (k % 3 == 0) {
      lines.push_back(R"({"timestamp":")" + at +
                      R"(","event":{"action":"prompt.submitted","category":"prompt"},"harness":{"name":"codex"},)" +
                      session + R"(,"prompt":{"text":"fix the build"}})");
    } else {
      for (const auto& [when, method] : {std::pair{at, "hook"}, std::pair{later, "poll"}})
        lines.push_back(R"({"timestamp":")" + when +
                        R"(","event":{"action":"command.executed","category":"command"},"harness":{"name":"codex",)"
                        R"("collection_method":")" +
                        method + R"("},)" + session + R"(,"command":{"command":"make test )" + std::to_string(k) +
                        R"("}})");
    }
  }
  std::vector<Time> times;
  for (const std::string& line : lines) {
    auto ev = morvellanobserve::UnmarshalEvent(line);
    ASSERT_TRUE(ev) << line;
    if (auto t = morvellanobserve::ParseTimestamp(ev->timestamp)) times.push_back(*t);
  }
  std::sort(times.begin(), times.end(), [](const Time& a, const Time& b) {
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
  });
  times.erase(std::unique(times.begin(), times.end(),
                          [](const Time& a, const Time& b) {
                            return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
                          }),
              times.end());
  ASSERT_GT(times.size(), 80u);

  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  size_t next = 0;
  auto append_to = [&](const fs::path& p, size_t n) {
    std::ofstream out(p, std::ios::app);
    for (size_t i = 0; (n == 0 || i < n) && next < lines.size(); ++i) out << lines[next++] << "\n";
  };
  const size_t part = lines.size() / 4;
  append_to(log.string() + ".2", part);
  append_to(log.string() + ".1", part);
  append_to(log, part);
  auto rotate = [&] {
    for (int k = 4; k >= 1; --k)
      if (fs::exists(log.string() + "." + std::to_string(k)))
        fs::rename(log.string() + "." + std::to_string(k), log.string() + "." + std::to_string(k + 1));
    fs::rename(log, log.string() + ".1");
  };
  const std::string share =
      R"({"timestamp":"2026-12-17T22:00:00Z","event":{"action":"session.shared"},"harness":{"name":"codex"},)"
      R"("session":{"id":"w1"},"raw":{"shared_url":"https://share.example/t/1","visibility":"private"}})";

  struct Query {
    std::string name;
    std::function<void(EventQuery&)> set;
  } queries[] = {
      {"everything", [](EventQuery&) {}},
      {"a page of two", [](EventQuery& q) { q.limit = 2; }},
      {"one runtime", [](EventQuery& q) { q.harness = "codex"; }},
      {"recurring sessions", [](EventQuery& q) { q.session_state = "recurring"; }},
      {"captured sessions", [](EventQuery& q) { q.session_state = "captured"; }},
      {"free text", [](EventQuery& q) { q.text = "make"; }},
  };
  std::vector<std::unique_ptr<LiveSessions>> kept;
  std::vector<std::unique_ptr<LiveSummary>> summaries;
  std::vector<std::unique_ptr<LiveEvents>> newest;
  for (const Query& q : queries) {
    EventQuery query;
    q.set(query);
    query.since = times[0];
    kept.push_back(std::make_unique<LiveSessions>(log, query));
    summaries.push_back(std::make_unique<LiveSummary>(log, query));
    newest.push_back(std::make_unique<LiveEvents>(log, query));
  }
  struct Step {
    size_t start;  // index into `times`; SIZE_MAX: after every record
    std::function<void()> change;
    bool resumed;  // false: the log changed so that the session list reads it again
    bool summary_resumed = resumed;  // a share changes no count
  };
  std::vector<Step> steps = {{0, [] {}, false}};
  // A record at a time, then past several at once.
  for (size_t i = 1; i <= 12; ++i) steps.push_back({i, [] {}, true});
  steps.push_back({14, [&] { append_to(log, 10); }, true});
  steps.push_back({20, [] {}, true});
  steps.push_back({21, [&] { std::ofstream(log, std::ios::app) << share << "\n"; }, false, true});
  steps.push_back({22, [&] {
                     rotate();
                     append_to(log, part / 2);
                   },
                   true});
  for (size_t i = 30; i < times.size(); i += 9) steps.push_back({i, [] {}, true});
  steps.push_back({times.size() - 1, [&] { append_to(log, 0); }, true});
  steps.push_back({SIZE_MAX, [] {}, true});
  steps.push_back({5, [] {}, false});  // moved back: read again
  for (const Step& step : steps) {
    step.change();
    Time since = step.start == SIZE_MAX ? times.back() : times[step.start];
    if (step.start == SIZE_MAX) since.unix_seconds += 1;
    for (size_t i = 0; i < std::size(queries); ++i) {
      const std::string where = fmt::format("start {}, {}", step.start, queries[i].name);
      EventQuery query;
      queries[i].set(query);
      query.since = since;
      ExpectKeptViewsAnswerAsAFullRead(log, query, *summaries[i], *newest[i], *kept[i], where);
      if (HasFatalFailure()) return;
      // The states these views save are written before the next query's
      // views start.
      summaries[i]->WaitForStateSave();
      kept[i]->WaitForStateSave();
      // A text query matches the identifiers, which a rotation moves.
      const bool rotated = step.start == 22 && queries[i].name == "free text";
      // On the first read, a view whose pass is that of a view read just
      // before it (a page of two; the session list in a session state)
      // starts from the state that one saved as it read.
      const bool first = &step == &steps.front();
      const bool list_shares = first && (queries[i].name == "a page of two" ||
                                         queries[i].name.find("sessions") != std::string::npos);
      EXPECT_EQ(kept[i]->Resumed(), (step.resumed || list_shares) && !rotated) << where;
      // A summary of the sessions in a state reads again when the window
      // changes which sessions those are.
      if (queries[i].name.find("sessions") == std::string::npos) {
        const bool summary_shares = first && queries[i].name == "a page of two";
        EXPECT_EQ(summaries[i]->Resumed(), (step.summary_resumed || summary_shares) && !rotated) << where;
        // A page of two lets go of records that a later start may bring
        // back among the newest.
        if (queries[i].name != "a page of two") {
          EXPECT_EQ(newest[i]->Resumed(), step.summary_resumed && !rotated) << where;
        }
      }
    }
  }
  EXPECT_EQ(next, lines.size());
}

// A record that stood for an action stops standing for one when a later
// start leaves out the record it folded with: a richer record of its
// channel stands for the action instead (a hook's command read once, then
// once more with its exit code and output; the transcript's record of it
// in between). The kept views read its session again and answer as a full
// read; the list of the newest two takes a record it had let go.
TEST_F(LiveViewsTest, KeptViewsAnswerAsAFullReadWhenAMovedStartChangesWhichRecordStandsForAnAction) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  auto line = [](const std::string& at, const std::string& session, const std::string& method,
                 const std::string& command) {
    return R"({"timestamp":"2026-01-02T03:04:)" + at +
           R"(Z","event":{"action":"command.executed","category":"command"},"harness":{"name":"codex",)"
           R"("collection_method":")" +
           method + R"("},"session":{"id":")" + session + R"("},"command":{)" + command + "}}\n";
  };
  testutil::WriteFileOrDie(log, line("00.000", "s1", "hook", R"("command":"make")") +
                                    line("00.700", "s2", "hook", R"("command":"ls")") +
                                    line("01.000", "s1", "hook", R"("command":"make","exit_code":0,"output":"ok")") +
                                    line("02.000", "s1", "poll", R"("command":"make","exit_code":0)"));
  EventQuery query;
  query.limit = 2;
  query.since = *morvellanobserve::ParseTimestamp("2026-01-02T03:04:00Z");
  LiveSummary summary(log, query);
  LiveEvents events(log, query);
  LiveSessions sessions(log, query);
  for (const char* since : {"2026-01-02T03:04:00Z", "2026-01-02T03:04:00.5Z", "2026-01-02T03:04:00.8Z"}) {
    query.since = *morvellanobserve::ParseTimestamp(since);
    ExpectKeptViewsAnswerAsAFullRead(log, query, summary, events, sessions, since);
    if (HasFatalFailure()) return;
  }
  auto last = ReadEvents(log, query);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->events.size(), 1u);
  EXPECT_NE(last->events[0].raw.find("\"ok\""), std::string::npos) << "the richer hook record stands for the command";
}

// With a window start each session folds apart, its fold numbering the
// capture channels in a table all share; without one, one fold takes
// every record. Over records two channels recorded, a start before every
// record answers what no start answers.
TEST_F(LiveViewsTest, AWindowBeforeEveryRecordAnswersAsNoWindow) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  std::string text;
  for (const std::string& line : ChannelFixtureLines()) text += line + "\n";
  testutil::WriteFileOrDie(log, text);
  EventQuery none;
  none.limit = 2000;
  EventQuery early = none;
  early.since = *morvellanobserve::ParseTimestamp("2000-01-01T00:00:00Z");
  auto summary = ReadSummary(log, none);
  auto summary_early = ReadSummary(log, early);
  ASSERT_TRUE(summary && summary_early);
  EXPECT_EQ(EncodeSummary(*summary), EncodeSummary(*summary_early));
  auto events = ReadEvents(log, none);
  auto events_early = ReadEvents(log, early);
  ASSERT_TRUE(events && events_early);
  ASSERT_EQ(events->events.size(), events_early->events.size());
  bool noted = false;
  for (size_t i = 0; i < events->events.size(); ++i) {
    EXPECT_EQ(morvellanobserve::MarshalEvent(events->events[i].event),
              morvellanobserve::MarshalEvent(events_early->events[i].event));
    noted = noted || events->events[i].event.raw.contains("channels");
  }
  EXPECT_TRUE(noted) << "rows name the channels they folded";
  auto sessions = ReadSessions(log, none);
  auto sessions_early = ReadSessions(log, early);
  ASSERT_TRUE(sessions && sessions_early);
  ASSERT_EQ(sessions->sessions.size(), sessions_early->sessions.size());
  EXPECT_EQ(sessions->events_matched, sessions_early->events_matched);
  for (size_t i = 0; i < sessions->sessions.size(); ++i) {
    SessionResult a, b;
    a.sessions = {sessions->sessions[i]};
    b.sessions = {sessions_early->sessions[i]};
    EXPECT_EQ(EncodeSessionResult(a), EncodeSessionResult(b));
  }
}

// A kept view over the most files a view reads keeps its next pass, begun
// with the second oldest file and built apart: when the oldest file rotates
// away it reads that pass on (its window's start moved to the view's) and
// answers as a full read does; a pass that cannot answer (its first file
// left too, a start past a record) gives way to a full read.
TEST_F(LiveViewsTest, KeptViewsTakeUpTheNextPassWhenTheOldestFileRotatesAway) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  int minute = 0;
  auto at = [](int m) { return fmt::format("2026-01-02T{:02d}:{:02d}:00Z", m / 60, m % 60); };
  // Two records two minutes apart, of a session per file.
  auto write = [&](const fs::path& p) {
    std::ofstream out(p, std::ios::app);
    for (int i = 0; i < 2; ++i, minute += 2)
      out << R"({"timestamp":")" << at(minute) << R"(","event":{"id":"e)" << minute
          << R"(","action":"command.executed","category":"command"},"harness":{"name":"codex"},)"
          << R"("session":{"id":"s)" << minute / 4 % 3 << R"("},"command":{"command":"ls )" << minute << R"("}})"
          << "\n";
  };
  for (int k = 5; k >= 1; --k) write(log.string() + "." + std::to_string(k));
  write(log);
  auto rotate = [&] {
    RotateLog(log);
    write(log);
  };
  auto time = [&](int m) { return *morvellanobserve::ParseTimestamp(at(m)); };
  EventQuery query;
  query.since = time(1);
  LiveSummary summary(log, query);
  LiveEvents events(log, query);
  LiveSessions sessions(log, query);
  // The token report as the route reads it: usage records, slim; the
  // other events counted.
  tokens::AggregateOptions report_options;
  const TokenReadOptions slim = RouteTokenRead();
  EventQuery every;
  every.unlimited = true;
  LiveTokens report(log, every, report_options, slim);
  struct Step {
    std::string name;
    int since;  // minute
    std::function<void()> change;
    bool resumed;
    // The summary and the newest events take a departing file's records
    // out themselves, so two rotations between reads cost them the new
    // files only.
    bool summary_resumed = resumed;
  } steps[] = {
      {"first read", 1, [] {}, false},
      {"a start before no record", 2, [] {}, true},
      {"the oldest file rotated away", 2, rotate, true},
      {"appended", 2, [&] { write(log); }, true},
      {"the oldest file rotated away again", 2, rotate, true},
      // Only the sessions with a record it leaves out are read again.
      {"a start past a record", 9, [] {}, true},
      {"rotated away after a start that moved on", 10, rotate, true},
      {"two rotated away between reads", 10,
       [&] {
         rotate();
         rotate();
       },
       false, true},
      // A record that is no usage, context or live capture: the token
      // report counts it among the other events and reads on.
      {"a whole last line without its newline", 10,
       [&] {
         write(log);
         std::string text = testutil::ReadFileOrDie(log);
         text.pop_back();
         testutil::WriteFileOrDie(log, text);
       },
       true},
      {"its newline", 10, [&] { std::ofstream(log, std::ios::app) << "\n"; }, true},
  };
  for (const Step& step : steps) {
    // A next pass built on its own thread must have read the files before
    // they rotate, as it has in use: otherwise a slow build sees the rotated
    // files, cannot answer, and the view reads everything again.
    summary.WaitForNextPass();
    events.WaitForNextPass();
    sessions.WaitForNextPass();
    report.WaitForNextPass();
    step.change();
    query.since = time(step.since);
    ExpectKeptViewsAnswerAsAFullRead(log, query, summary, events, sessions, step.name);
    if (HasFatalFailure()) return;
    auto kept_report = report.Read(report_options);
    ASSERT_TRUE(kept_report) << step.name;
    int64_t other = 0;
    TokenReadOptions once = slim;
    once.dropped = [&](const Event& e) {
      if (tokens::CountsInReport(e, "", report_options)) ++other;
    };
    tokens::ReportBuilder builder(report_options, "", true);
    ASSERT_TRUE(StreamTokenReport(log, every, once, builder)) << step.name;
    tokens::AggregateOptions answer = report_options;
    answer.OtherEvents = other;
    auto whole_report = builder.Finish(answer);
    ASSERT_TRUE(whole_report) << step.name;
    EXPECT_EQ(json::Encode(tokens::ReportJSON(*kept_report)), json::Encode(tokens::ReportJSON(*whole_report)))
        << step.name;
    EXPECT_EQ(summary.Resumed(), step.summary_resumed) << step.name;
    EXPECT_EQ(events.Resumed(), step.summary_resumed) << step.name;
    EXPECT_EQ(sessions.Resumed(), step.resumed) << step.name;
    const bool tokens_resumed = step.resumed || step.name.starts_with("a start");  // it reads no window
    EXPECT_EQ(report.Resumed(), tokens_resumed) << step.name;
    EXPECT_GT(other, 0) << step.name << ": the report counts the records as other events";
  }
}

// Sessions whose records span the oldest file and the next one, records
// of no session and malformed lines in the file that leaves: after one
// rotation, two rotations between reads, appends and a later start, the
// kept views answer as a full read of the files left, with and without a
// window start. A record in the next file is older than the departing
// file's records, so what a rotation takes away is a file, not a time.
TEST_F(LiveViewsTest, KeptViewsAnswerAsAFullReadWhenRotationsTakeAwayFilesThatSessionsSpan) {
  const std::vector<std::string> fixtures = ChannelFixtureLines();
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  int file = 0;
  size_t next_fixture = 0;
  auto at = [](int f, int s) { return fmt::format("2026-12-17T{:02d}:{:02d}:{:02d}Z", 8 + f / 6, f % 6 * 10, s); };
  auto command = [](const std::string& when, const std::string& session, const std::string& method,
                    const std::string& text) {
    return R"({"timestamp":")" + when +
           R"(","event":{"action":"command.executed","category":"command"},"harness":{"name":"codex",)"
           R"("collection_method":")" +
           method + R"("},)" + session + R"("command":{"command":")" + text + R"("}})";
  };
  auto session = [](const std::string& id) { return R"("session":{"id":")" + id + R"("},)"; };
  // One file's lines: a share of the channel fixtures; the end of the
  // session begun in the file before and the start of the next one, whose
  // command the hook recorded in this file and the transcript sync 3
  // seconds later in the next (older than that file's other records); a
  // session every file holds; a record of no session; a malformed line in
  // every other file.
  auto write = [&](const fs::path& p) {
    std::ofstream out(p, std::ios::app);
    const int f = file++;
    for (size_t i = 0; i < 6 && next_fixture < fixtures.size(); ++i) out << fixtures[next_fixture++] << "\n";
    if (f > 0) {
      out << command(at(f - 1, 23), session(fmt::format("span{}", f)), "poll", fmt::format("make {}", f)) << "\n";
      out << command(at(f, 5), session(fmt::format("span{}", f)), "hook", "make check") << "\n";
    }
    out << command(at(f, 10), session("long"), "hook", fmt::format("ls {}", f)) << "\n";
    out << command(at(f, 20), session(fmt::format("span{}", f + 1)), "hook", fmt::format("make {}", f + 1))
        << "\n";
    out << R"({"timestamp":")" << at(f, 30)
        << R"(","event":{"action":"metric.sampled","category":"metric"},"harness":{"name":"codex"}})" << "\n";
    if (f % 2 == 0) out << "{not json\n";
    // The first file holds the latest records too: a page of two holds
    // them until the file leaves.
    if (f == 0)
      for (const char* late : {"23:59:00", "23:59:01"})
        out << R"({"timestamp":"2026-12-17T)" << late
            << R"(Z","event":{"action":"metric.sampled","category":"metric"},"harness":{"name":"codex"}})" << "\n";
  };
  for (int k = 5; k >= 1; --k) write(log.string() + "." + std::to_string(k));
  write(log);
  auto rotate = [&] {
    RotateLog(log);
    write(log);
  };
  auto time = [&](int f, int s) { return *morvellanobserve::ParseTimestamp(at(f, s)); };
  struct Query {
    std::string name;
    std::function<void(EventQuery&)> set;
    enum { kNone, kMoving, kFixed } window;  // a window start: none, the step's, or the first file's
  } queries[] = {
      {"no window", [](EventQuery&) {}, Query::kNone},
      {"a page of two", [](EventQuery& q) { q.limit = 2; }, Query::kNone},
      {"one runtime, a window", [](EventQuery& q) { q.harness = "codex"; }, Query::kMoving},
      {"a page of two, a window", [](EventQuery& q) { q.limit = 2; }, Query::kMoving},
      // The departing files' records lie within the window.
      {"a window before the files", [](EventQuery&) {}, Query::kFixed},
  };
  // With a window, it starts at the start of the generated records of a
  // file (its number in the order written: the first file is 0).
  struct Step {
    std::string name;
    int since_file;
    std::function<void()> change;
  } steps[] = {
      {"first read", 1, [] {}},
      {"the oldest file rotated away, the start moved to the next file's", 2, rotate},
      {"appended", 2, [&] { write(log); }},
      {"two rotated away between reads", 3,
       [&] {
         rotate();
         rotate();
       }},
      {"a later start", 5, [] {}},
      {"rotated away after the start moved on", 5, rotate},
      {"two more rotated away between reads", 7,
       [&] {
         rotate();
         rotate();
       }},
  };
  std::vector<std::unique_ptr<LiveSummary>> summaries;
  std::vector<std::unique_ptr<LiveEvents>> events;
  std::vector<std::unique_ptr<LiveSessions>> sessions;
  for (const Query& q : queries) {
    EventQuery query;
    q.set(query);
    if (q.window != Query::kNone) query.since = time(q.window == Query::kFixed ? 0 : 1, 0);
    summaries.push_back(std::make_unique<LiveSummary>(log, query));
    events.push_back(std::make_unique<LiveEvents>(log, query));
    sessions.push_back(std::make_unique<LiveSessions>(log, query));
  }
  for (const Step& step : steps) {
    // As in the test above: a next pass reads the files before they rotate.
    for (size_t i = 0; i < std::size(queries); ++i) {
      summaries[i]->WaitForNextPass();
      events[i]->WaitForNextPass();
      sessions[i]->WaitForNextPass();
    }
    step.change();
    for (size_t i = 0; i < std::size(queries); ++i) {
      const std::string where = step.name + ", " + queries[i].name;
      EventQuery query;
      queries[i].set(query);
      if (queries[i].window != Query::kNone)
        query.since = time(queries[i].window == Query::kFixed ? 0 : step.since_file, 0);
      ExpectKeptViewsAnswerAsAFullRead(log, query, *summaries[i], *events[i], *sessions[i], where);
      if (HasFatalFailure()) return;
      // A page of two whose newest records leave with a file cannot tell
      // which records it let go come back among the newest: with a window
      // it reads everything again; without one its next pass answers one
      // rotation.
      const bool page_in_window = queries[i].name == "a page of two, a window";
      const bool page = queries[i].name.starts_with("a page of two");
      // One rotation: the pass (with a window) or the next pass answers
      // and reads on.
      if (step.name.starts_with("the oldest file rotated away") || step.name.starts_with("rotated away")) {
        EXPECT_TRUE(summaries[i]->Resumed()) << where;
        if (!page_in_window) {
          EXPECT_TRUE(events[i]->Resumed()) << where;
        }
        EXPECT_TRUE(sessions[i]->Resumed()) << where;
      }
      // The summary and the newest events take the departing files'
      // records out themselves: two rotations between reads too.
      if (step.name.find("two") != std::string::npos) {
        EXPECT_TRUE(summaries[i]->Resumed()) << where;
        if (!page) {
          EXPECT_TRUE(events[i]->Resumed()) << where;
        }
      }
    }
  }
}

// A pass that counts the lines offered to it.
struct CountingPass {
  int lines = 0;
};

// A next pass no longer wanted stops at its next line: dropping it while
// it is built (as a view dropped, or a view whose query changed, drops
// it) sets its cancel flag before waiting for the build, and the build's
// read, told so, offers no further line and keeps nothing.
TEST_F(LiveViewsTest, ADroppedNextPassStopsItsBuildAtItsNextLine) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  for (const std::string& name : {log.string() + ".2", log.string() + ".1", log.string()}) {
    std::ofstream out(name);
    for (int i = 0; i < 4; ++i)
      out << R"({"timestamp":"2026-01-02T10:00:0)" << i << R"(Z","event":{"id":"e)" << i << name.size()
          << R"(","action":"command.executed","category":"command"},"session":{"id":"s"}})" << "\n";
  }
  // Each build offers its first line, then waits there until the flag is
  // set; `stop` (a number of lines, or none) stops the read's own visitor.
  struct Build {
    std::atomic<int> offered{0};
    std::atomic<bool> waiting{false};
  };
  auto visitor = [](Build& b, const std::atomic<bool>* cancel) {
    detail::FilePassVisitor<CountingPass> visit;
    visit.fresh = [] { return CountingPass{}; };
    visit.line = [&b, cancel](const logread::EventSource&, const logread::Line&,
                              const std::vector<CountingPass*>& passes) {
      for (CountingPass* p : passes) ++p->lines;
      if (++b.offered == 1 && cancel != nullptr) {
        b.waiting = true;
        while (!cancel->load()) std::this_thread::yield();
      }
    };
    visit.too_long = [](const std::vector<CountingPass*>&) {};
    visit.move = [](CountingPass&, int) { return true; };
    return visit;
  };
  // Unhindered, the read offers every line (12) and keeps its pass.
  {
    Build b;
    detail::FilePasses<CountingPass> fp;
    bool resumed = false;
    ASSERT_TRUE(detail::ReadFilePasses(log, fp, visitor(b, nullptr), resumed));
    EXPECT_EQ(b.offered, 12);
    ASSERT_TRUE(fp.pass);
    EXPECT_EQ(fp.pass->lines, 12);
  }
  // Cancelled before it starts, it offers nothing and keeps nothing.
  {
    Build b;
    std::atomic<bool> cancel{true};
    detail::FilePasses<CountingPass> fp;
    fp.cancel = &cancel;
    bool resumed = false;
    EXPECT_FALSE(detail::ReadFilePasses(log, fp, visitor(b, nullptr), resumed));
    EXPECT_EQ(b.offered, 0);
    EXPECT_FALSE(fp.pass);
    EXPECT_FALSE(fp.kept);
  }
  // A next pass dropped while it is built, at its first line: the build
  // ends with no second line offered, before the drop returns.
  Build b;
  detail::FilePasses<CountingPass> view;
  detail::NextPass<CountingPass> next;
  next.build = [&b, &visitor, log](detail::FilePasses<CountingPass>& fp) {
    bool resumed = false;
    (void)detail::ReadFilePasses(log, fp, visitor(b, fp.cancel), resumed);
  };
  detail::BuildNextPass(view, next);
  while (!b.waiting) std::this_thread::yield();
  view.Reset();
  EXPECT_FALSE(view.next);
  EXPECT_EQ(b.offered, 1);
}

// A next pass built in the background holds still while a read from the
// start runs (one a caller waits for), and reads once none runs; a read
// that goes on from where the last stopped does not hold it; a next pass
// dropped while it holds still stops without waiting for the read.
TEST_F(LiveViewsTest, ANextPassHoldsStillWhileAReadFromTheStartRuns) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  auto write = [&](const std::string& name, int from, int count) {
    std::ofstream out(name, std::ios::app);
    for (int i = from; i < from + count; ++i)
      out << R"({"timestamp":"2026-01-02T10:00:0)" << i % 10 << R"(Z","event":{"id":"e)" << i << name.size()
          << R"(","action":"command.executed","category":"command"},"session":{"id":"s"}})" << "\n";
  };
  for (const std::string& name : {log.string() + ".2", log.string() + ".1", log.string()}) write(name, 0, 4);
  struct Seen {
    std::atomic<int> offered{0};
    std::atomic<int> foreground{-1};  // ForegroundReads() at the first line
    std::atomic<int> priority{-100};  // the building thread's
  };
  auto visitor = [](Seen& seen) {
    detail::FilePassVisitor<CountingPass> visit;
    visit.fresh = [] { return CountingPass{}; };
    visit.line = [&seen](const logread::EventSource&, const logread::Line&, const std::vector<CountingPass*>& passes) {
      for (CountingPass* p : passes) ++p->lines;
      if (seen.offered++ == 0) seen.foreground = detail::ForegroundReads();
    };
    visit.too_long = [](const std::vector<CountingPass*>&) {};
    visit.move = [](CountingPass&, int) { return true; };
    return visit;
  };
  // A read from the start counts as one while it runs; the read that goes
  // on after an append does not.
  {
    Seen first;
    detail::FilePasses<CountingPass> fp;
    bool resumed = false;
    ASSERT_TRUE(detail::ReadFilePasses(log, fp, visitor(first), resumed));
    EXPECT_EQ(first.foreground, 1);
    EXPECT_EQ(first.offered, 12);
    write(log.string(), 4, 1);
    Seen more;
    ASSERT_TRUE(detail::ReadFilePasses(log, fp, visitor(more), resumed));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(more.offered, 1);
    EXPECT_EQ(more.foreground, 0);
    EXPECT_EQ(detail::ForegroundReads(), 0);
  }
  auto build_with = [&](Seen& seen) {
    detail::NextPass<CountingPass> next;
    next.build = [&seen, &visitor, log](detail::FilePasses<CountingPass>& fp) {
      seen.priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      bool resumed = false;
      (void)detail::ReadFilePasses(log, fp, visitor(seen), resumed);
    };
    return next;
  };
  {
    Seen seen;
    detail::FilePasses<CountingPass> view;
    std::optional<detail::ForegroundRead> running(std::in_place);
    detail::BuildNextPass(view, build_with(seen));
    ASSERT_TRUE(view.next);
    EXPECT_EQ(view.next->done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(seen.offered, 0);
    running.reset();
    detail::WaitForNextPass(view);
    // Every line is read; the oldest file's are the answering pass's
    // alone, and the pass holds the other two's: 4 + 5 lines.
    EXPECT_EQ(seen.offered, 13);
    EXPECT_EQ(seen.foreground, 0);
    // The build runs below the priority of the threads that answer.
    const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(seen.priority, std::min(mine + 10, 19));
    ASSERT_TRUE(view.next->passes.pass);
    EXPECT_EQ(view.next->passes.pass->lines, 9);
  }
  {
    Seen seen;
    detail::FilePasses<CountingPass> view;
    detail::ForegroundRead running;
    detail::BuildNextPass(view, build_with(seen));
    view.Reset();  // returns though the read still runs
    EXPECT_FALSE(view.next);
    EXPECT_EQ(seen.offered, 0);
  }
}

// The folds of quiet sessions wait in a temporary file and are read back
// when their session is used again: every view answers as it does with all
// its folds in memory, for one-shot reads and for kept views over appends
// and a rotation, whether folds are set aside at every use or every few,
// and when no temporary file can be made.
TEST_F(LiveViewsTest, ViewsAnswerAlikeWithTheirQuietFoldsSetAside) {
  // The fixtures' sessions taken in turn, a line of each, so that each
  // session comes back after the others were used.
  std::vector<std::vector<std::string>> by_session;
  {
    std::map<std::string, size_t> at;
    for (const std::string& line : ChannelFixtureLines()) {
      auto id = line.find(R"("session":{"id":")");
      std::string key = id == std::string::npos ? "" : line.substr(id, 40);
      auto [it, added] = at.try_emplace(key, by_session.size());
      if (added) by_session.emplace_back();
      by_session[it->second].push_back(line);
    }
  }
  ASSERT_GT(by_session.size(), 4u);
  std::vector<std::string> lines;
  for (size_t i = 0;; ++i) {
    bool any = false;
    for (const auto& s : by_session)
      if (i < s.size()) {
        lines.push_back(s[i]);
        any = true;
      }
    if (!any) break;
  }
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  struct Query {
    std::string name;
    std::function<void(EventQuery&)> set;
  } queries[] = {
      {"everything", [](EventQuery&) {}},
      {"a page of three", [](EventQuery& q) { q.limit = 3; }},
      {"one runtime", [](EventQuery& q) { q.harness = "codex"; }},
      {"a window", [](EventQuery& q) { q.since = *morvellanobserve::ParseTimestamp("2026-01-01T00:00:00Z"); }},
  };
  struct Spill {
    std::string name;
    uint64_t uses;
    bool no_file = false;
  } spills[] = {{"at every use", 1}, {"every second use", 2}, {"every seventh use", 7},
                {"without a temporary file", 1, true}};
  struct Answers {
    std::string summary, events, sessions;
  };
  auto read_once = [&](const EventQuery& q) {
    Answers a;
    auto summary = ReadSummary(log, q);
    auto events = ReadEvents(log, q);
    auto sessions = ReadSessions(log, q);
    EXPECT_TRUE(summary && events && sessions);
    if (summary) a.summary = EncodeSummary(*summary);
    if (events) a.events = EncodeEventResult(*events);
    if (sessions) a.sessions = EncodeSessionResult(*sessions);
    return a;
  };
  auto expect_same = [](const Answers& got, const Answers& want, const std::string& where) {
    EXPECT_EQ(got.summary, want.summary) << where;
    EXPECT_EQ(got.events, want.events) << where;
    EXPECT_EQ(got.sessions, want.sessions) << where;
  };
  for (const Spill& spill : spills) {
    fs::remove_all(log.parent_path());
    fs::create_directories(log.parent_path());
    size_t next = 0;
    auto append = [&](size_t n) {
      std::ofstream out(log, std::ios::app);
      for (size_t i = 0; (n == 0 || i < n) && next < lines.size(); ++i) out << lines[next++] << "\n";
    };
    struct Kept {
      std::unique_ptr<LiveSummary> summary;
      std::unique_ptr<LiveEvents> events;
      std::unique_ptr<LiveSessions> sessions;
    };
    std::vector<Kept> kept;
    for (const Query& q : queries) {
      EventQuery query;
      q.set(query);
      kept.push_back({std::make_unique<LiveSummary>(log, query), std::make_unique<LiveEvents>(log, query),
                      std::make_unique<LiveSessions>(log, query)});
    }
    const std::function<void()> steps[] = {
        [&] { append(lines.size() / 3); },
        [&] { append(5); },
        [&] {
          fs::rename(log, log.string() + ".1");
          append(lines.size() / 4);
        },
        [&] { append(0); },
    };
    for (size_t step = 0; step < std::size(steps); ++step) {
      steps[step]();
      for (size_t i = 0; i < std::size(queries); ++i) {
        const std::string where = fmt::format("{}, step {}, {}", spill.name, step, queries[i].name);
        EventQuery query;
        queries[i].set(query);
        const Answers want = read_once(query);
        IdleFoldsEvery every(spill.uses);
        std::optional<testutil::ScopedEnv> no_tmp;
        if (spill.no_file) no_tmp.emplace("TMPDIR", (TempDir() / "missing").string());
        expect_same(read_once(query), want, where + ", read once");
        Answers got;
        auto summary = kept[i].summary->Read();
        auto events = kept[i].events->Read();
        auto sessions = kept[i].sessions->Read();
        ASSERT_TRUE(summary && events && sessions) << where;
        got.summary = EncodeSummary(*summary);
        got.events = EncodeEventResult(*events);
        got.sessions = EncodeSessionResult(*sessions);
        expect_same(got, want, where + ", kept");
        // The kept views hold their files (none where none can be made).
        EXPECT_EQ(morvellanobserve::testsupport::OpenFoldSpillDescriptors().empty(), spill.no_file) << where;
      }
    }
    EXPECT_EQ(next, lines.size());
  }
}

// A kept view one of whose folds cannot be read back (its temporary file
// fails, as a failing disk would) says so rather than answer short, and
// reads everything again at its next call.
TEST_F(LiveViewsTest, AViewWhoseFoldsCannotBeReadBackSaysSoAndReadsAgain) {
  const std::vector<std::string> lines = ChannelFixtureLines();
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  {
    std::ofstream out(log);
    for (size_t i = 0; i < lines.size() * 3 / 4; ++i) out << lines[i] << "\n";
  }
  // A page of one: the page's record is the newest, whose fold its answer
  // reads back; the other folds stay set aside.
  EventQuery page;
  page.limit = 1;
  LiveSummary summary(log, EventQuery());
  LiveEvents events(log, page);
  LiveSessions sessions(log, EventQuery());
  std::optional<IdleFoldsEvery> every(std::in_place, 1);
  ASSERT_TRUE(summary.Read() && events.Read() && sessions.Read());
  const std::vector<int> fds = morvellanobserve::testsupport::OpenFoldSpillDescriptors();
  ASSERT_FALSE(fds.empty());
  for (int fd : fds) ASSERT_TRUE(morvellanobserve::testsupport::BreakFoldSpillDescriptor(fd));
  // The first session's first record again, and the rest: the set-aside
  // folds are needed.
  {
    std::ofstream out(log, std::ios::app);
    out << lines[0] << "\n";
    for (size_t i = lines.size() * 3 / 4; i < lines.size(); ++i) out << lines[i] << "\n";
  }
  auto lost_summary = summary.Read();
  auto lost_events = events.Read();
  auto lost_sessions = sessions.Read();
  ASSERT_FALSE(lost_summary) << "summary";
  ASSERT_FALSE(lost_events) << "events";
  ASSERT_FALSE(lost_sessions) << "sessions";
  for (const Error* e : {&lost_summary.error(), &lost_events.error(), &lost_sessions.error()})
    EXPECT_EQ(e->Message(), detail::LostFoldError().Message());
  every.reset();
  auto again = summary.Read();
  auto again_events = events.Read();
  auto again_sessions = sessions.Read();
  auto whole = ReadSummary(log, EventQuery());
  auto whole_events = ReadEvents(log, page);
  auto whole_sessions = ReadSessions(log, EventQuery());
  ASSERT_TRUE(again && again_events && again_sessions && whole && whole_events && whole_sessions);
  EXPECT_EQ(EncodeSummary(*again), EncodeSummary(*whole));
  EXPECT_EQ(EncodeEventResult(*again_events), EncodeEventResult(*whole_events));
  EXPECT_EQ(EncodeSessionResult(*again_sessions), EncodeSessionResult(*whole_sessions));
  EXPECT_FALSE(summary.Resumed());
}

// The kept token report answers each call as a fresh report of the log as
// it is then, over a window whose start moves on, back and away: sessions
// the window cuts through, sessions wholly before or inside it, requests
// two channels recorded, a session's user named after its records were
// kept, records of no session, appends to kept sessions and new ones, a
// rotation and a truncation.
TEST_F(LiveViewsTest, KeptTokenReportAnswersAsAFreshReportAsItsWindowMoves) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  auto at = [](int minute) { return fmt::format("2026-12-17T{:02d}:{:02d}:00Z", 8 + minute / 60, minute % 60); };
  auto time = [&](int minute) { return *morvellanobserve::ParseTimestamp(at(minute)); };
  // A usage record of session `s` at `minute` on channel `method`, of
  // request `request` (none for -1); an empty session is none.
  auto usage = [&](const std::string& s, int minute, const char* method, int request, int tokens) {
    std::string line = R"({"timestamp":")" + at(minute) +
                       R"(","event":{"action":"token.usage","category":"metric"},"endpoint":{"hostname":"vm"},)"
                       R"("harness":{"name":"claude_code","collection_method":")" +
                       method + R"("},)";
    if (!s.empty()) line += R"("session":{"id":")" + s + R"("},)";
    line += R"("model":"claude-sonnet-4-5","gen_ai":{)";
    if (request >= 0) line += R"("response":{"id":"req-)" + s + "-" + std::to_string(request) + R"("},)";
    line += R"("usage":{"input_tokens":)" + std::to_string(tokens) + R"(,"output_tokens":)" +
            std::to_string(tokens / 10) + "}}}";
    return line;
  };
  auto context = [&](const std::string& s, int minute, const std::string& user) {
    return R"({"timestamp":")" + at(minute) +
           R"(","event":{"action":"session.context","category":"session"},"endpoint":{"hostname":"vm"},)"
           R"("harness":{"name":"claude_code","collection_method":"hook"},"session":{"id":")" +
           s + R"("},"user":{"name":")" + user + R"("}})";
  };
  auto append = [&](const std::vector<std::string>& lines) {
    std::ofstream out(log, std::ios::app);
    for (const std::string& l : lines) out << l << "\n";
  };
  // Session k runs from minute 10k for 25 minutes, each request on the hook
  // and, every other one, polled again a minute later.
  auto session = [&](int k) {
    std::vector<std::string> lines;
    const std::string s = "s" + std::to_string(k);
    lines.push_back(context(s, 10 * k, "dev"));
    for (int j = 0; j < 6; ++j) {
      lines.push_back(usage(s, 10 * k + 5 * j, "hook", j, 100 * (k + 1) + j));
      if (j % 2 == 0) lines.push_back(usage(s, 10 * k + 5 * j + 1, "poll", j, 100 * (k + 1) + j));
    }
    return lines;
  };
  for (int k = 0; k < 4; ++k) append(session(k));
  append({usage("", 12, "otlp", -1, 77)});

  tokens::AggregateOptions report_options;
  report_options.Bucket = std::chrono::hours(1);
  const TokenReadOptions slim = RouteTokenRead();
  EventQuery every;
  every.unlimited = true;
  LiveTokens report(log, every, report_options, slim);
  auto fresh = [&](const tokens::AggregateOptions& options) {
    int64_t other = 0;
    TokenReadOptions once = slim;
    once.dropped = [&](const Event& e) {
      if (tokens::CountsInReport(e, "", options)) ++other;
    };
    tokens::ReportBuilder builder(options, "", true);
    auto st = StreamTokenReport(log, every, once, builder);
    EXPECT_TRUE(st) << st.error().Message();
    tokens::AggregateOptions answer = options;
    answer.OtherEvents = other;
    auto whole = builder.Finish(answer);
    EXPECT_TRUE(whole) << whole.error().Message();
    return whole ? json::Encode(tokens::ReportJSON(*whole)) : std::string();
  };
  struct Step {
    std::string name;
    int since;  // minute; -1: no start
    std::function<void()> change;
  } steps[] = {
      {"first read", -1, [] {}},
      {"a window through two sessions", 17, [] {}},
      {"the window moved on", 23, [] {}},
      {"the window at a session's first record", 30, [] {}},
      {"the window moved back", 3, [] {}},
      {"appended to a session the window holds whole", 3, [&] { append({usage("s2", 36, "hook", 9, 900)}); }},
      {"appended to a session the window cuts", 23, [&] { append({usage("s1", 37, "poll", 0, 101)}); }},
      {"a kept session's user named again", 23, [&] { append({context("s3", 50, "ops")}); }},
      {"a new session", 31, [&] { append(session(5)); }},
      {"a record of no session", 31, [&] { append({usage("", 70, "hook", -1, 55)}); }},
      {"no window", -1, [] {}},
      {"a window past every record", 200, [] {}},
      {"rotated", 20, [&] {
         RotateLog(log);
         append(session(6));
       }},
      {"appended after the rotation", 25, [&] { append({usage("s6", 80, "hook", 7, 700)}); }},
      {"truncated", 10, [&] {
         std::ofstream(log, std::ios::trunc) << session(1)[1] << "\n";
       }},
      {"the rest appended", 12, [&] { append(session(2)); }},
  };
  for (const Step& step : steps) {
    step.change();
    tokens::AggregateOptions options = report_options;
    options.Since = step.since < 0 ? Time{} : time(step.since);
    auto kept = report.Read(options);
    ASSERT_TRUE(kept) << step.name << ": " << kept.error().Message();
    const std::string want = fresh(options);
    EXPECT_EQ(json::Encode(tokens::ReportJSON(*kept)), want) << step.name;
    if (step.since == 17) {
      // The window cuts through sessions and leaves some out.
      EXPECT_NE(want.find("\"input_tokens\":"), std::string::npos) << want;
      EXPECT_NE(want.find("\"suppressed_poll_events\":"), std::string::npos) << want;
    }
  }
}


// A read that decodes its lines on several threads answers, in every view,
// byte for byte what a read decoding them one by one answers: over a log
// whose sessions run across files and across the batches its lines are
// decoded in, with a line that does not decode and a blank one, a first
// read, one that goes on after an append and one after a rotation.
// A kept token report tells that its last answer stands only while the
// log's files are as its read left them and the window start moves past
// no event it counted (the usage records and the other events alike); an
// unfinished last line, a rewrite in place and a rotation end it, and a
// read after each answers for the new start again.
TEST_F(LiveViewsTest, KeptTokenReportTellsWhenItsLastAnswerStands) {
  fs::create_directories(TempDir() / "logs");
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  auto at = [](int second) { return fmt::format("2026-12-17T08:{:02d}:{:02d}Z", second / 60, second % 60); };
  auto time = [&](int second) { return *morvellanobserve::ParseTimestamp(at(second)); };
  const std::string_view claude = runtimes::catalog::Harness(runtimes::catalog::Runtime::kClaudeCode);
  const std::string_view codex = runtimes::catalog::Harness(runtimes::catalog::Runtime::kCodexCli);
  auto usage = [&](int second) {
    return fmt::format(
        R"({{"timestamp":"{}","event":{{"action":"token.usage","category":"metric"}},"endpoint":{{"hostname":"vm"}},)"
        R"("harness":{{"name":"{}","collection_method":"hook"}},"session":{{"id":"s1"}},)"
        R"("model":"claude-sonnet-4-5","gen_ai":{{"usage":{{"input_tokens":100,"output_tokens":10}}}}}})" "\n",
        at(second), claude);
  };
  // An event without usage: one of the report's other events.
  auto other = [&](int second) {
    return fmt::format(
        R"({{"timestamp":"{}","event":{{"action":"command.executed","category":"command"}},"harness":{{"name":"{}"}},)"
        R"("session":{{"id":"s2"}},"command":{{"command":"ls"}}}})" "\n",
        at(second), codex);
  };
  testutil::WriteFileOrDie(log, usage(0) + usage(20) + other(30) + usage(40));
  tokens::AggregateOptions options;
  const TokenReadOptions slim = RouteTokenRead();
  EventQuery every;
  every.unlimited = true;
  LiveTokens report(log, every, options, slim);
  EXPECT_FALSE(report.Unchanged(Time{})) << "nothing answered yet";
  auto read = [&](int since) {
    options.Since = since < 0 ? Time{} : time(since);
    auto got = report.Read(options);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  };
  // The starts that count what a start at :25 counts: after :20, up to :30.
  read(25);
  for (const auto& [second, stands] : std::vector<std::pair<int, bool>>{
           {25, true}, {21, true}, {30, true}, {20, false}, {31, false}, {0, false}, {60, false}, {-1, false}})
    EXPECT_EQ(report.Unchanged(second < 0 ? Time{} : time(second)), stands) << second;
  read(-1);
  EXPECT_TRUE(report.Unchanged(Time{}));
  EXPECT_FALSE(report.Unchanged(time(0)));
  read(41);
  EXPECT_TRUE(report.Unchanged(time(59)));

  struct Step {
    std::string name;
    std::function<void()> change;
  } steps[] = {
      {"a record appended", [&] { std::ofstream(log, std::ios::app) << usage(50); }},
      {"a line half written", [&] { std::ofstream(log, std::ios::app) << usage(55).substr(0, 30); }},
      {"the line finished", [&] { std::ofstream(log, std::ios::app) << usage(55).substr(30); }},
      {"rewritten in place, the same size",
       [&] {
         std::string text = testutil::ReadFileOrDie(log);
         text.replace(text.rfind("\"input_tokens\":100"), 19, "\"input_tokens\":900");
         std::fstream(log, std::ios::in | std::ios::out) << text;
       }},
      {"rotated", [&] {
         RotateLog(log);
         testutil::WriteFileOrDie(log, "");
       }},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_FALSE(report.Unchanged(time(41))) << step.name;
    read(41);
    EXPECT_EQ(report.Unchanged(time(41)), step.name != "a line half written") << step.name << ", read again";
  }
}

TEST_F(LiveViewsTest, ViewsDecodingOnSeveralThreadsAnswerAsOneThread) {
  const std::vector<std::string> lines = ChannelFixtureLines();
  ASSERT_GT(lines.size(), 60u);
  struct Jobs {
    Jobs(int jobs, size_t batch_bytes) { detail::SetViewReadJobs(jobs, batch_bytes); }
    ~Jobs() { detail::SetViewReadJobs(0); }
  };
  tokens::AggregateOptions report_options;
  report_options.Bucket = std::chrono::hours(1);
  const TokenReadOptions slim = RouteTokenRead();
  auto answers = [&](int jobs) {
    Jobs set(jobs, 4096);
    const fs::path dir = TempDir() / ("jobs" + std::to_string(jobs));
    fs::create_directories(dir);
    const fs::path log = dir / "runtime.jsonl";
    size_t next = 0;
    auto append_to = [&](const fs::path& p, size_t n) {
      std::ofstream out(p, std::ios::app);
      for (size_t i = 0; (n == 0 || i < n) && next < lines.size(); ++i) out << lines[next++] << "\n";
    };
    append_to(log.string() + ".2", 25);
    std::ofstream(log.string() + ".2", std::ios::app) << "{\"not an event\n\n";
    append_to(log.string() + ".1", 20);
    append_to(log, 10);
    std::vector<std::string> out;
    std::vector<EventQuery> queries(5);
    queries[1].limit = 5;
    queries[2].harness = "codex";
    queries[3].text = "sess";
    // A window start: the session states' facts and the rows' are made with
    // the lines for the window the pass reads with, and its start moves on.
    queries[4].since = *morvellanobserve::ParseTimestamp("2026-12-17T10:00:01Z");
    std::vector<std::unique_ptr<LiveSummary>> summaries;
    std::vector<std::unique_ptr<LiveEvents>> events;
    std::vector<std::unique_ptr<LiveSessions>> sessions;
    for (const EventQuery& q : queries) {
      summaries.push_back(std::make_unique<LiveSummary>(log, q));
      events.push_back(std::make_unique<LiveEvents>(log, q));
      sessions.push_back(std::make_unique<LiveSessions>(log, q));
    }
    EventQuery every;
    every.unlimited = true;
    LiveTokens report(log, every, report_options, slim);
    auto read_all = [&](const std::string& step) {
      for (size_t i = 0; i < queries.size(); ++i) {
        auto summary = summaries[i]->Read();
        auto listed = events[i]->Read();
        auto listed_sessions = sessions[i]->Read();
        auto whole = ReadSessions(log, queries[i]);
        if (!summary || !listed || !listed_sessions || !whole) {
          ADD_FAILURE() << step << ": a read failed";
          continue;
        }
        out.push_back(step + " summary: " + EncodeSummary(*summary));
        out.push_back(step + " events: " + EncodeEventResult(*listed));
        out.push_back(step + " sessions: " + EncodeSessionResult(*listed_sessions));
        out.push_back(step + " sessions read once: " + EncodeSessionResult(*whole));
      }
      auto tokens = report.Read(report_options);
      if (!tokens) {
        ADD_FAILURE() << step << ": " << tokens.error().Message();
        return;
      }
      out.push_back(step + " tokens: " + json::Encode(tokens::ReportJSON(*tokens)));
    };
    read_all("first read");
    append_to(log, 12);
    read_all("appended");
    queries[4].since = *morvellanobserve::ParseTimestamp("2026-12-17T11:00:02Z");
    summaries[4]->StartAt(queries[4].since);
    events[4]->StartAt(queries[4].since);
    sessions[4]->StartAt(queries[4].since);
    read_all("start moved");
    RotateLog(log);
    append_to(log, 0);
    read_all("rotated");
    return out;
  };
  const std::vector<std::string> one = answers(1);
  const std::vector<std::string> several = answers(4);
  ASSERT_EQ(one.size(), several.size());
  ASSERT_FALSE(one.empty());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(several[i], one[i]);
  // The fixture's sessions are read, and the line that does not decode counted.
  EXPECT_NE(one.front().find("\"malformed_lines\":1"), std::string::npos) << one.front();
}

// A line that stops decoding late (a bad member after many good ones,
// text after the object) counts as malformed and adds nothing else to any
// view, on one thread and on several: each view answers over such lines
// what it answers where the same lines are blank, save the count.
TEST_F(LiveViewsTest, LinesThatFailLateAddOnlyToTheMalformedCount) {
  const std::vector<std::string> lines = ChannelFixtureLines();
  ASSERT_GT(lines.size(), 40u);
  struct Jobs {
    Jobs(int jobs) { detail::SetViewReadJobs(jobs, 2048); }
    ~Jobs() { detail::SetViewReadJobs(0); }
  };
  int broken = 0;
  std::string blanked, spoiled;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line.back(), '}');
    if (i % 4 != 1) {
      blanked += line + "\n";
      spoiled += line + "\n";
      continue;
    }
    ++broken;
    blanked += "\n";
    spoiled += (i % 8 == 1 ? line.substr(0, line.size() - 1) + R"(,"sequence":"x"})" : line + " x") + "\n";
  }
  auto answers = [&](const std::string& text, int jobs) {
    Jobs set(jobs);
    const fs::path dir = TempDir() / ("late" + std::to_string(jobs) + std::to_string(text.size()));
    fs::create_directories(dir);
    const fs::path log = dir / "runtime.jsonl";
    testutil::WriteFileOrDie(log, text);
    std::string out;
    EventQuery q;
    auto summary = LiveSummary(log, q).Read();
    auto events = LiveEvents(log, q).Read();
    auto sessions = LiveSessions(log, q).Read();
    EXPECT_TRUE(summary && events && sessions);
    if (!summary || !events || !sessions) return out;
    return EncodeSummary(*summary) + "\n" + EncodeEventResult(*events) + "\n" + EncodeSessionResult(*sessions);
  };
  const std::string counted = fmt::format("\"malformed_lines\":{}", broken);
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    std::string want = answers(blanked, jobs);
    ASSERT_NE(want.find("\"malformed_lines\":0"), std::string::npos);
    for (size_t at = want.find("\"malformed_lines\":0"); at != std::string::npos;
         at = want.find("\"malformed_lines\":0", at + counted.size()))
      want.replace(at, std::string("\"malformed_lines\":0").size(), counted);
    EXPECT_EQ(answers(spoiled, jobs), want);
  }
}

// A page of the newest records is the head of the whole list, on one
// thread and on several: the list keeps the newest as records come (ties
// of time broken by sequence and by place in the log, records that two
// channels recorded counted once, an older record after newer ones),
// while the whole list is sorted once at the end.
TEST_F(LiveViewsTest, APageOfTheNewestIsTheHeadOfTheWholeList) {
  std::vector<std::string> lines = ChannelFixtureLines();
  // Three sessions and records without one writing at the same seconds,
  // some with a sequence, and a late line older than the ones before it.
  for (int n = 0; n < 60; ++n) {
    const std::string session = n % 4 == 3 ? "" : R"(,"session":{"id":"tie-)" + std::to_string(n % 3) + R"("})";
    const std::string sequence = n % 5 == 0 ? R"(,"sequence":)" + std::to_string(100 - n) : "";
    lines.push_back(fmt::format(
        R"({{"timestamp":"2026-12-17T11:00:{:02d}Z"{},"schema_version":"1.0","event":{{"kind":"agent_runtime","action":"tool.invoked","category":"tool"}},"harness":{{"name":"codex","collection_method":"hook"}}{},"tool":{{"name":"t{}"}}}})",
        n / 6, sequence, session, n));
  }
  lines.push_back(
      R"({"timestamp":"2026-12-17T10:59:59Z","schema_version":"1.0","event":{"kind":"agent_runtime","action":"tool.invoked","category":"tool"},"harness":{"name":"codex","collection_method":"hook"},"session":{"id":"tie-1"},"tool":{"name":"late"}})");
  struct Jobs {
    Jobs(int jobs, size_t batch_bytes) { detail::SetViewReadJobs(jobs, batch_bytes); }
    ~Jobs() { detail::SetViewReadJobs(0); }
  };
  auto ids_of = [](const EventResult& r) {
    std::vector<std::string> ids;
    for (const EventRecord& e : r.events) ids.push_back(e.id + " " + morvellanobserve::MarshalEvent(e.event));
    return ids;
  };
  for (int jobs : {1, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    Jobs set(jobs, 2048);
    const fs::path dir = TempDir() / ("page" + std::to_string(jobs));
    fs::create_directories(dir);
    const fs::path log = dir / "runtime.jsonl";
    {
      std::ofstream archive(log.string() + ".1");
      std::ofstream live(log);
      for (size_t i = 0; i < lines.size(); ++i) (i < lines.size() / 2 ? archive : live) << lines[i] << "\n";
    }
    EventQuery every;
    every.unlimited = true;
    LiveEvents whole(log, every);
    auto all = whole.Read();
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    const std::vector<std::string> head = ids_of(*all);
    ASSERT_GT(head.size(), 60u);
    for (int64_t limit : {1, 2, 7, 40, 2000}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      EventQuery q;
      q.limit = limit;
      LiveEvents page(log, q);
      auto got = page.Read();
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      const size_t n = std::min(head.size(), static_cast<size_t>(limit));
      EXPECT_EQ(ids_of(*got), std::vector<std::string>(head.begin(), head.begin() + static_cast<ptrdiff_t>(n)));
      EXPECT_EQ(got->total_matched, all->total_matched);
    }
  }
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
