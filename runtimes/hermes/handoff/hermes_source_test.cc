#include "runtimes/hermes/handoff/hermes_source.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

class HermesSourceTest : public testutil::TempHomeTest {};

TEST_F(HermesSourceTest, HermesDatabaseThroughTheSqliteTool) {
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
