#include "cmd/endpoint/sync/sessions.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/value.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace sw = sessionsweep;

// 2026-12-01T00:00:00Z
const sw::TimePoint kNow = sw::TimePoint(std::chrono::seconds(1796083200));

class EndpointSessionsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLAUDE_CONFIG_DIR", std::nullopt);
    SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
    auto path = Home() / ".claude" / "projects" / "-home-dev-repo" / "s-1.jsonl";
    testutil::WriteFileOrDie(path, testutil::ReadFileOrDie(
                                       WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata/session.jsonl"));
    struct timespec times[2] = {{1796000000, 0}, {1796000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    log_ = (TempDir() / "runtime.jsonl").string();
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "sessions"});
    return root->Execute(args);
  }
  void WriteConfig(bool session_sync) {
    testutil::WriteFileOrDie(
        runtimelog::config::ConfigPath(true),
        fmt::format(R"({{"user_mode":true,"log_path":"{}","session_sync":{{"enabled":{}}}}})", log_,
                    session_sync));
  }
  int64_t LogLines() {
    if (!fs::exists(log_)) return 0;
    auto data = testutil::ReadFileOrDie(log_);
    return std::count(data.begin(), data.end(), '\n');
  }
  std::string log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
  testutil::Override<std::function<sw::TimePoint()>> now_{sw::SweepNow, [] { return kNow; }};
  testutil::Override<std::function<bool()>> analytics_{sw::AnalyticsEnabled, [] { return false; }};
};

TEST_F(EndpointSessionsTest, SyncCollectsOnceThenNothing) {
  auto st = Run({"sync", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_EQ(out_.str(), "Session sync: 12 events from the last 30 days (Claude Code 12).\n");
  EXPECT_EQ(LogLines(), 12);
  ASSERT_TRUE(Run({"sync", "--log-path", log_}));
  EXPECT_EQ(out_.str(), "Session sync: no new agent session activity from the last 30 days.\n");
  EXPECT_EQ(LogLines(), 12);
}

// Real transcripts of today's models, synced and reported: each is priced
// within 1% of the same tokens priced by hand at the price database's rates
// (claude-opus-4-6: input 5, output 25, cache read 0.5, 5-minute write 6.25,
// 1-hour write 10; gpt-5.3-codex: input 1.75, output 14, cache read 0.175
// dollars per million tokens), and neither is unpriced.
TEST_F(EndpointSessionsTest, SyncedTranscriptsOfTodaysModelsArePriced) {
  SetEnv("CODEX_HOME", std::nullopt);
  fs::remove(Home() / ".claude" / "projects" / "-home-dev-repo" / "s-1.jsonl");
  const auto opus = Home() / ".claude" / "projects" / "-home-dev-repo" / "s-opus.jsonl";
  testutil::WriteFileOrDie(
      opus,
      R"({"type":"user","uuid":"u-1","sessionId":"s-opus","cwd":"/home/dev/repo","timestamp":"2026-11-30T08:00:00.000Z","message":{"role":"user","content":"fix the parser"}})"
      "\n"
      R"({"type":"assistant","uuid":"a-1","parentUuid":"u-1","sessionId":"s-opus","cwd":"/home/dev/repo","requestId":"req-1","timestamp":"2026-11-30T08:00:05.000Z","message":{"id":"msg_1","model":"claude-opus-4-6","role":"assistant","usage":{"input_tokens":3,"cache_creation_input_tokens":20000,"cache_creation":{"ephemeral_5m_input_tokens":12000,"ephemeral_1h_input_tokens":8000},"cache_read_input_tokens":0,"output_tokens":500},"content":[{"type":"text","text":"Looking."}]}})"
      "\n"
      R"({"type":"assistant","uuid":"a-2","parentUuid":"a-1","sessionId":"s-opus","cwd":"/home/dev/repo","requestId":"req-2","timestamp":"2026-11-30T08:00:09.000Z","message":{"id":"msg_2","model":"claude-opus-4-6","role":"assistant","usage":{"input_tokens":5,"cache_creation_input_tokens":1000,"cache_read_input_tokens":20000,"output_tokens":1200},"content":[{"type":"text","text":"Fixed."}]}})"
      "\n");
  const auto rollout = Home() / ".codex" / "sessions" / "2026" / "11" / "30" /
                       "rollout-2026-11-30T08-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c.jsonl";
  testutil::WriteFileOrDie(
      rollout,
      R"({"timestamp":"2026-11-30T08:00:00.000Z","type":"session_meta","payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","timestamp":"2026-11-30T08:00:00.000Z","cwd":"/home/dev/repo","originator":"codex_cli_rs","cli_version":"0.46.0","source":"cli","model_provider":"openai"}})"
      "\n"
      R"({"timestamp":"2026-11-30T08:00:01.000Z","type":"turn_context","payload":{"turn_id":"turn-1","cwd":"/home/dev/repo","model":"gpt-5.3-codex","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"}}})"
      "\n"
      R"({"timestamp":"2026-11-30T08:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the parser"}]}})"
      "\n"
      R"({"timestamp":"2026-11-30T08:00:05.000Z","type":"event_msg","payload":{"type":"token_count","turn_id":"turn-1","info":{"total_token_usage":{"input_tokens":10000,"cached_input_tokens":6000,"output_tokens":300,"reasoning_output_tokens":100,"total_tokens":10300},"last_token_usage":{"input_tokens":10000,"cached_input_tokens":6000,"output_tokens":300,"reasoning_output_tokens":100,"total_tokens":10300}}}})"
      "\n"
      R"({"timestamp":"2026-11-30T08:00:09.000Z","type":"event_msg","payload":{"type":"token_count","turn_id":"turn-1","info":{"total_token_usage":{"input_tokens":25000,"cached_input_tokens":18000,"output_tokens":800,"reasoning_output_tokens":300,"total_tokens":25800},"last_token_usage":{"input_tokens":15000,"cached_input_tokens":12000,"output_tokens":500,"reasoning_output_tokens":200,"total_tokens":15500}}}})"
      "\n"
      R"({"timestamp":"2026-11-30T08:00:10.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"turn-1","duration_ms":9000,"last_agent_message":"done"}})"
      "\n");
  struct timespec times[2] = {{1796000000, 0}, {1796000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, opus.c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, rollout.c_str(), times, 0), 0);
  auto st = Run({"sync", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();

  auto cmd = NewTokenUsageCommand();
  cli::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  ASSERT_TRUE(cmd->Execute({"--json", "--log-path", log_})) << err.str();
  auto report = json::Parse(out.str());
  ASSERT_TRUE(report.has_value()) << out.str();
  const json::Value* pricing = report->Find("pricing");
  ASSERT_NE(pricing, nullptr);
  EXPECT_EQ(pricing->Find("unpriced"), nullptr) << out.str();
  // Dollars by hand: opus 3*5 + 12000*6.25 + 8000*10 + 500*25 and
  // 5*5 + 1000*6.25 + 20000*0.5 + 1200*25 microdollars-per-million, codex
  // (25000-18000)*1.75 + 18000*0.175 + 800*14.
  const std::map<std::string, double> want = {{"claude-opus-4-6", 0.213790}, {"gpt-5.3-codex", 0.026600}};
  std::map<std::string, double> got;
  ASSERT_NE(pricing->Find("models"), nullptr) << out.str();
  for (const json::Value& m : pricing->Find("models")->items()) {
    got[m.Find("model")->text()] = m.Find("estimated_cost_usd")->AsDouble().value_or(-1);
  }
  ASSERT_EQ(got.size(), want.size()) << out.str();
  for (const auto& [model, usd] : want) {
    ASSERT_TRUE(got.contains(model)) << model << "\n" << out.str();
    EXPECT_NEAR(got[model], usd, usd * 0.01) << model << "\n" << out.str();
  }
}

TEST_F(EndpointSessionsTest, SyncCollectsZedThreadsInsideTheWindow) {
  // A Zed thread updated a day before the sweep, in Zed's default data
  // directory, stored as plain JSON.
  const fs::path db = Home() / ".local" / "share" / "zed" / "threads" / "threads.db";
  fs::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Exec(R"(CREATE TABLE threads (id TEXT PRIMARY KEY, summary TEXT, updated_at TEXT,
      data_type TEXT, data BLOB);
    INSERT INTO threads VALUES ('Z1', 'Demo', '2026-11-30T00:00:00Z', 'json',
      '{"version":"0.3.0","messages":[{"User":{"id":"u1","content":[{"Text":"hello"}]}}]}'),
      ('Z0', 'Old', '2025-01-01T00:00:00Z', 'json', '{"version":"0.3.0","messages":[]}');)"));
  ASSERT_TRUE(d->Close());
  auto st = Run({"sync", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_EQ(out_.str(),
            "Session sync: 14 events from the last 30 days (Claude Code 12, Zed Agent 2).\n");
  EXPECT_EQ(LogLines(), 14);
  const auto rows = sw::EndpointBackfillRunners();
  // Zed Agent's row comes just before Grok Build's.
  const auto grok_row = std::find_if(rows.begin(), rows.end(),
                                     [](const auto& r) { return r.Name == "Grok Build"; });
  ASSERT_NE(grok_row, rows.end());
  ASSERT_NE(grok_row, rows.begin());
  const auto& grok = *grok_row;
  EXPECT_EQ(grok.Sync, "wispen endpoint grok sync");
  EXPECT_EQ(grok.State(true),
            std::vector<std::string>{(UserBaseDir() / "state" / "grok-sessions.json").string()});
  const auto& zed = *(grok_row - 1);
  EXPECT_EQ(zed.Name, "Zed Agent");
  EXPECT_EQ(zed.Sync, "wispen endpoint zed sync");
  EXPECT_TRUE(zed.SQLite);
  EXPECT_EQ(zed.State(true),
            std::vector<std::string>{(UserBaseDir() / "state" / "zed-sessions.json").string()});
  EXPECT_EQ(zed.State(false),
            std::vector<std::string>{
                (ProgramData() / "Wispen" / "Endpoint" / "state" / "zed-sessions.json").string()});
  EXPECT_EQ(grok.State(false),
            std::vector<std::string>{
                (ProgramData() / "Wispen" / "Endpoint" / "state" / "grok-sessions.json").string()});
}

TEST_F(EndpointSessionsTest, SyncCollectsRecentDevinSessions) {
  // A Devin CLI session created a day before the sweep, with one prompt, in
  // the default database.
  const fs::path db = Home() / ".local" / "share" / "devin" / "cli" / "sessions.db";
  fs::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Exec(R"(CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at INTEGER);
    CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id TEXT, node_id INTEGER,
      chat_message TEXT, created_at INTEGER);
    INSERT INTO sessions VALUES ('d1', 1795996800), ('d0', 1700000000);
    INSERT INTO message_nodes VALUES (1, 'd1', 1,
      '{"role":"user","message_id":"m1","content":"hello","metadata":{"is_user_input":true}}',
      1795996801);)"));
  ASSERT_TRUE(d->Close());
  auto st = Run({"sync", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_EQ(out_.str(),
            "Session sync: 14 events from the last 30 days (Claude Code 12, Devin CLI 2).\n");
  const auto rows = sw::EndpointBackfillRunners();
  auto devin =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.Name == "Devin CLI"; });
  ASSERT_NE(devin, rows.end());
  EXPECT_EQ(devin->Sync, "wispen endpoint devin sync");
  EXPECT_TRUE(devin->SQLite);
  EXPECT_EQ(devin->State(true),
            std::vector<std::string>{(UserBaseDir() / "state" / "devin.json").string()});
}

TEST_F(EndpointSessionsTest, SyncCollectsRecentAntigravityConversations) {
  // A conversation whose transcript changed a day before the sweep, in the
  // CLI's brain folder, with one prompt.
  const fs::path t = Home() / ".gemini" / "antigravity-cli" / "brain" / "C1" /
                     ".system_generated" / "logs" / "transcript_full.jsonl";
  testutil::WriteFileOrDie(
      t, R"({"step_index":0,"type":"USER_INPUT","created_at":"2026-11-30T00:00:00Z",)"
         R"("content":"<USER_REQUEST>list files</USER_REQUEST>"})"
         "\n");
  struct timespec times[2] = {{1795996800, 0}, {1795996800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
  auto st = Run({"sync", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_EQ(out_.str(),
            "Session sync: 14 events from the last 30 days (Claude Code 12, Antigravity CLI 2).\n");
  const auto rows = sw::EndpointBackfillRunners();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [](const auto& r) { return r.Name == "Antigravity CLI"; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->Sync, "wispen endpoint antigravity sync");
  EXPECT_TRUE(row->SQLite);
  EXPECT_EQ(row->State(true), std::vector<std::string>{
                                  (UserBaseDir() / "state" / "antigravity-sessions.json").string()});
}

TEST_F(EndpointSessionsTest, SyncCollectsRecentWarpConversations) {
  // A conversation modified a day before the sweep with one task: the query
  // "hello" (message m1), in the stable channel's database.
  const fs::path db = Home() / ".local" / "state" / "warp-terminal" / "warp.sqlite";
  fs::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Exec(R"(CREATE TABLE agent_conversations (conversation_id TEXT,
      last_modified_at TEXT);
    CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY, conversation_id TEXT, task BLOB);
    INSERT INTO agent_conversations VALUES ('c1', '2026-11-30 00:00:00');
    INSERT INTO agent_tasks (conversation_id, task)
      VALUES ('c1', x'0a0274312a0d0a026d3112070a0568656c6c6f');)"));
  ASSERT_TRUE(d->Close());
  auto st = Run({"sync", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_EQ(out_.str(), "Session sync: 14 events from the last 30 days (Claude Code 12, Warp 2).\n");
  const auto rows = sw::EndpointBackfillRunners();
  auto warp = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.Name == "Warp"; });
  ASSERT_NE(warp, rows.end());
  EXPECT_EQ(warp->Sync, "wispen endpoint warp sync");
  EXPECT_EQ(warp->State(true),
            std::vector<std::string>{(UserBaseDir() / "state" / "warp-sessions.json").string()});
}

TEST_F(EndpointSessionsTest, ScheduledSync) {
  // No configuration: the sync is off and nothing is read.
  ASSERT_TRUE(Run({"sync", "--scheduled"}));
  EXPECT_EQ(out_.str(),
            "Session sync is off in the endpoint config; nothing read. `wispen endpoint repair` "
            "removes this job.\n");
  EXPECT_EQ(LogLines(), 0);
  WriteConfig(true);
  // A held lock: one attempt, reported as skipped, not an error.
  {
    auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    ASSERT_TRUE(Run({"sync", "--scheduled"}));
    EXPECT_EQ(out_.str(),
              "Session sync skipped: another session sync is already running; its cursors carry "
              "over to the next run.\n");
  }
  ASSERT_TRUE(Run({"sync", "--scheduled"}));
  EXPECT_EQ(out_.str(), "Session sync: 12 events from the last 30 days (Claude Code 12).\n");
  EXPECT_EQ(LogLines(), 12);
}

TEST_F(EndpointSessionsTest, InteractiveSyncFailsWithTheFirstRuntimeError) {
  testutil::Override run{runSessionSync, [](const std::string&, bool, bool) {
                           sw::BackfillResult r;
                           sw::RuntimeResult row;
                           row.Name = "Cursor";
                           row.Sync = "wispen endpoint cursor sync";
                           row.Err = Error(std::string("store locked"));
                           r.Runtimes.push_back(row);
                           return r;
                         }};
  auto st = Run({"sync"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Cursor: store locked");
  EXPECT_NE(out_.str().find("  Cursor: store locked; retry with `wispen endpoint cursor sync`.\n"),
            std::string::npos);
  WriteConfig(true);
  EXPECT_TRUE(Run({"sync", "--scheduled"}));
}

TEST_F(EndpointSessionsTest, PrivilegesAndInstalledEndpoint) {
  testutil::Override priv{hasSystemPrivileges, [] { return false; }};
  auto st = Run({"sync", "--user=false"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "syncing session stores into the system log needs elevated privileges; run this as "
            "root (for example with sudo)");
  EXPECT_FALSE(Run({"enable", "--system"}));
  EXPECT_FALSE(Run({"install-daemon", "--system"}));

  testutil::Override systemd{endpoint::service::systemdIsInit, [] { return true; }};
  std::vector<std::string> calls;
  testutil::Override ctl{endpoint::service::runSystemctl,
                         [&](const std::vector<std::string>& a) -> endpoint::service::ToolOutput {
                           calls.push_back(fmt::format("{}", fmt::join(a, " ")));
                           return {};
                         }};
  st = Run({"enable"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("no endpoint is installed here ({}): install it first; `wispen endpoint "
                        "install --session-sync` turns the sync on with it",
                        runtimelog::config::ConfigPath(true).string()));
  EXPECT_FALSE(Run({"enable", "extra"}));

  WriteConfig(false);
  ASSERT_TRUE(Run({"enable"})) << out_.str();
  fs::path units = Home() / ".config" / "systemd" / "user";
  std::string timer = (units / "wispen-session-sync.timer").string();
  EXPECT_EQ(out_.str(), "Scheduled session sync job installed (" + timer + ").\n");
  auto service = testutil::ReadFileOrDie(units / "wispen-session-sync.service");
  EXPECT_NE(service.find("\"endpoint\" \"sessions\" \"sync\" \"--scheduled\" \"--user\" "
                         "\"--log-path\" \"" + log_ + "\"\n"),
            std::string::npos)
      << service;
  EXPECT_EQ(calls, (std::vector<std::string>{"--user daemon-reload",
                                             "--user enable --now wispen-session-sync.timer"}));
  calls.clear();
  auto cfg = runtimelog::config::Load(true);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->session_sync);
  EXPECT_TRUE(cfg->session_sync->enabled);

  ASSERT_TRUE(Run({"disable"}));
  EXPECT_EQ(out_.str(),
            "Session sync is off (turn it on with `wispen endpoint sessions enable`); no scheduled "
            "job installed.\n");
  EXPECT_FALSE(fs::exists(timer));
  EXPECT_FALSE(fs::exists(units / "wispen-session-sync.service"));
  EXPECT_EQ(calls, (std::vector<std::string>{"--user disable --now wispen-session-sync.timer",
                                             "--user stop wispen-session-sync.service"}));
}

TEST_F(EndpointSessionsTest, EnableWithoutASchedulerSaysWhy) {
  testutil::Override no_init{endpoint::service::systemdIsInit, [] { return false; }};
  WriteConfig(false);
  ASSERT_TRUE(Run({"enable"}));
  EXPECT_EQ(out_.str(),
            "Scheduled session sync job not installed: the scheduled session sync job needs "
            "launchd, systemd or Windows Task Scheduler; a supervised collector has no scheduler. "
            "Run `wispen endpoint sessions sync` from your own scheduler.\n");
  EXPECT_FALSE(fs::exists(Home() / ".config" / "systemd"));
}

TEST(SessionSyncHelpers, StatusLineAndOption) {
  EXPECT_EQ(sessionSyncStatusLine({}), "Session sync: off");
  EXPECT_EQ(sessionSyncStatusLine({true, "15m", true, "fine"}),
            "Session sync: every 15m; job loaded=true");
  EXPECT_EQ(sessionSyncStatusLine({true, "15m", false, "not found"}),
            "Session sync: every 15m; job loaded=false (not found)");
  for (auto [args, want, fails] :
       std::vector<std::tuple<std::vector<std::string>, std::optional<bool>, bool>>{
           {{}, std::nullopt, false},
           {{"--session-sync"}, true, false},
           {{"--no-session-sync"}, false, false},
           {{"--session-sync", "--no-session-sync"}, std::nullopt, true}}) {
    cli::Command c("install");
    registerSessionSyncFlags(c);
    std::optional<bool> got;
    bool failed = false;
    c.run = [&](cli::Command& self, const std::vector<std::string>&) -> Status {
      auto o = sessionSyncOption(self);
      if (!o) {
        failed = true;
        EXPECT_EQ(o.error().Message(), "--session-sync and --no-session-sync cannot be combined");
      } else {
        got = *o;
      }
      return {};
    };
    cli::StringWriter out;
    c.SetOut(&out);
    ASSERT_TRUE(c.Execute(args));
    EXPECT_EQ(failed, fails);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace wispen::cmd
