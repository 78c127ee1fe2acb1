#include "internal/handoff/sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>

#include "internal/handoff/text.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

TEST(SourceHelpers, TextAndTime) {
  EXPECT_EQ(oneLine("  \tfix\n the\u00a0 bug \r\n"), "fix the bug");
  EXPECT_EQ(oneLine(" \u3000 "), "");
  EXPECT_EQ(firstNonEmpty({" ", "\n", " b ", "c"}), " b ");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_TRUE(unixMS(0).IsZero());
  EXPECT_TRUE(unixMS(-5).IsZero());
  EXPECT_EQ(FormatRFC3339Nano(unixMS(1735787045123)), "2025-01-02T03:04:05.123Z");
}

class SourcesTest : public testutil::TempHomeTest {
 protected:
  // Sets a file's modification time (seconds since 1970).
  static void Touch(const fs::path& p, int64_t seconds) {
    struct utimbuf t {
      static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
};

TEST_F(SourcesTest, HeadScanSkipsOverlongLinesAndStops) {
  fs::path f = TempDir() / "head.jsonl";
  std::string body = std::string(1024 * 1024 + 10, 'x') + "\r\n\nsecond\r\nthird\nfourth";
  testutil::WriteFileOrDie(f, body);
  std::vector<std::string> seen;
  scanHead(f.string(), [&](const std::string& l) {
    seen.push_back(l);
    return l == "third";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "third"}));
  seen.clear();
  scanHead(f.string(), [&](const std::string& l) {
    seen.push_back(l);
    return false;
  });
  EXPECT_EQ(seen.back(), "fourth");
  seen.clear();
  scanHead((TempDir() / "missing").string(), [&](const std::string& l) {
    seen.push_back(l);
    return false;
  });
  EXPECT_TRUE(seen.empty());
}

TEST_F(SourcesTest, DispatchWithoutAStore) {
  SourceList sources = DefaultSources({});
  Session s;
  s.Harness = "gemini_cli";
  s.ID = "x";
  auto r = ReadEvents(sources, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no session store for gemini_cli");
  auto b = BriefEvents(sources, s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "no session store for gemini_cli");
  auto alt = AlternateEvents(sources, s);
  ASSERT_TRUE(alt);
  EXPECT_FALSE(alt->found);
}

TEST_F(SourcesTest, MissingStoresListNothing) {
  StoreDirs dirs{{"claude_code", (TempDir() / "no-claude").string()},
                 {"codex_cli", (TempDir() / "no-codex").string()},
                 {"cline", (TempDir() / "no-cline").string()},
                 {"hermes", (TempDir() / "no-hermes" / "state.db").string()}};
  ListResult r = List(DefaultSources(dirs), {});
  EXPECT_TRUE(r.sessions.empty());
  EXPECT_FALSE(r.error) << r.error->Message();
}

TEST_F(SourcesTest, ClaudeTranscriptTitleBranchAndEvents) {
  fs::path projects = TempDir() / "projects";
  fs::path transcript = projects / "-work-repo" / "c-111111.jsonl";
  testutil::WriteFileOrDie(
      transcript,
      R"({"type":"user","uuid":"u-1","sessionId":"c-111111","cwd":"/work/repo","gitBranch":"feat","timestamp":"2025-01-02T03:00:00Z","message":{"role":"user","content":"  make\n it   work "}})"
      "\n"
      R"({"type":"assistant","uuid":"a-1","sessionId":"c-111111","cwd":"/work/repo","timestamp":"2025-01-02T03:00:01Z","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"On it."}]}})"
      "\n");
  Touch(transcript, 1735787045);
  claudeSource src(projects.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 1u);
  const Session& s = l.sessions[0];
  EXPECT_EQ(s.ID, "c-111111");
  EXPECT_EQ(s.Title, "make it work");
  EXPECT_EQ(s.Branch, "feat");
  EXPECT_EQ(s.SourcePath, transcript.string());
  EXPECT_EQ(FormatRFC3339(s.UpdatedAt), "2025-01-02T03:04:05Z");
  auto events = src.Events(s);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().event.action, "session.started");
  // The same id at another path is gone from the store.
  Session moved = s;
  moved.SourcePath = (projects / "elsewhere.jsonl").string();
  auto gone = src.Events(moved);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrSessionNotFound));
  EXPECT_EQ(gone.error().Message(),
            "session not found: claude_code session c-111111 is no longer in its store");
}

TEST_F(SourcesTest, CodexRolloutsOfOneIdAreOneSession) {
  fs::path home = TempDir() / "codex";
  auto rollout = [&](const std::string& name, const std::string& ts, const std::string& text) {
    fs::path p = home / "sessions" / "2025" / "01" / "02" / name;
    testutil::WriteFileOrDie(
        p,
        fmt::format(
            R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"0199a1b2-0000-7000-8000-000000000001","timestamp":"{0}","cwd":"/work/repo","originator":"codex_cli_rs","cli_version":"0.46.0"}}}})"
            "\n"
            R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{1}"}}]}}}})"
            "\n",
            ts, text));
    return p;
  };
  fs::path older = rollout("rollout-2025-01-02T03-00-00-0199a1b2-0000-7000-8000-000000000001.jsonl",
                           "2025-01-02T03:00:00.000Z", "first part");
  fs::path newer = rollout("rollout-2025-01-02T05-00-00-0199a1b2-0000-7000-8000-000000000001.jsonl",
                           "2025-01-02T05:00:00.000Z", "second part");
  Touch(older, 1735786800);
  Touch(newer, 1735794000);
  codexSource src(home.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 1u);
  EXPECT_EQ(l.sessions[0].SourcePath, newer.string());
  EXPECT_EQ(l.sessions[0].Directory, "/work/repo");
  auto events = src.Events(l.sessions[0]);
  ASSERT_TRUE(events) << events.error().Message();
  int started = 0, prompts = 0;
  for (const auto& e : *events) {
    if (e.event.action == "session.started") ++started;
    if (e.event.action == "prompt.submitted") ++prompts;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(prompts, 2);
  fs::remove(older);
  fs::remove(newer);
  auto gone = src.Events(l.sessions[0]);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrSessionNotFound));
}

TEST_F(SourcesTest, ClineMessageFileWinsOverHistory) {
  fs::path cline = TempDir() / "cline";
  const std::string id = "task-0123456789abcdef";
  testutil::WriteFileOrDie(
      cline / "data" / "tasks" / id / "api_conversation_history.json",
      R"([{"role":"user","ts":1700000000000,"content":[{"type":"text","text":"<task>\nAdd a parser\n</task>"}]}])");
  testutil::WriteFileOrDie(
      cline / "data" / "sessions" / id / (id + ".messages.json"),
      R"({"messages":[{"role":"user","content":"Review the parser","timestamp":"2023-11-14T22:13:20.500Z"}]})");
  clineSource src(cline.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 1u);
  EXPECT_EQ(l.sessions[0].Store, "messages");
  auto events = src.Events(l.sessions[0]);
  ASSERT_TRUE(events) << events.error().Message();
  bool review = false;
  for (const auto& e : *events) {
    if (e.prompt && e.prompt->text.find("Review the parser") != std::string::npos) review = true;
  }
  EXPECT_TRUE(review);
}

TEST_F(SourcesTest, HermesDatabaseThroughTheSqliteTool) {
  fs::path db = TempDir() / "hermes" / "state.db";
  fs::create_directories(db.parent_path());
  fs::path sql = TempDir() / "schema.sql";
  testutil::WriteFileOrDie(sql, R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, model_config TEXT, parent_session_id TEXT,
  started_at REAL, ended_at REAL, cwd TEXT, title TEXT, git_branch TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT,
  content TEXT, timestamp REAL, active INTEGER);
INSERT INTO sessions VALUES ('h-1', 'cli', NULL, NULL, 1735787000, NULL, '/repo', '', 'main');
INSERT INTO sessions VALUES ('h-2', 'cli', '{"_delegate_from":"__orphaned__"}', NULL, 1735780000,
  1735780100, '/repo', 'child', NULL);
INSERT INTO messages (session_id, role, content, timestamp, active)
  VALUES ('h-1', 'user', '  write
 the docs ', 1735787045, 1), ('h-1', 'assistant', 'ok', 1735787050, 1);
)");
  ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' < '{}'", db.string(), sql.string()).c_str()), 0);
  hermesSource src(db.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 2u);
  const Session* h1 = nullptr;
  const Session* h2 = nullptr;
  for (const auto& s : l.sessions) (s.ID == "h-1" ? h1 : h2) = &s;
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(h1->Title, "write the docs");
  EXPECT_EQ(h1->Branch, "main");
  EXPECT_EQ(FormatRFC3339(h1->UpdatedAt), "2025-01-02T03:04:10Z");
  EXPECT_TRUE(h2->Subagent);
  EXPECT_EQ(h2->ParentID, "");
  auto events = src.Events(*h1);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_FALSE(events->empty());
  Session gone = *h1;
  gone.ID = "h-9";
  EXPECT_TRUE(errors::Is(src.Events(gone).error(), ErrSessionNotFound));

  // A file that is no database fails the listing.
  testutil::WriteFileOrDie(TempDir() / "bad.db", "not a database at all, not even close.....");
  hermesSource bad((TempDir() / "bad.db").string());
  EXPECT_TRUE(bad.List().error);
}

}  // namespace
}  // namespace wispen::handoff
