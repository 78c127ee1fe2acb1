#include "runtimes/cline/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/sessionfs/sessionfs.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::clinesession {
namespace {

namespace fs = std::filesystem;

class ClineStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLINE_DIR", std::nullopt);
    SetEnv("APPDATA", std::nullopt);
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    dir_ = Home() / ".cline";
  }
  void CopyFixture() {
    fs::copy(fs::path(WISPEN_SOURCE_DIR "/runtimes/cline/store/testdata") / "store", dir_, fs::copy_options::recursive);
  }
  Store MakeStore() {
    auto s = NewStore(dir_.string());
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }
  fs::path dir_;
};

TEST_F(ClineStoreTest, LocationsAndNewStore) {
  EXPECT_EQ(ClineDir("/h"), "/h/.cline");
  EXPECT_EQ(ClineDir(""), "");
  SetEnv("CLINE_DIR", "  /opt/cline ");
  EXPECT_EQ(ClineDir("/h"), "/opt/cline");
  SetEnv("CLINE_DIR", "   ");
  EXPECT_EQ(ClineDir("/h"), "/h/.cline");

  auto s = NewStore("/x/cline/");
  ASSERT_TRUE(s);
  const std::string vscode =
      (Home() / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks").string();
  EXPECT_EQ(s->ClineDir, "/x/cline");
  EXPECT_EQ(s->TasksDirs,
            (std::vector<std::string>{"/x/cline/data/tasks", "/x/cline/tasks", vscode}));
  EXPECT_EQ(s->SessionsDir, "/x/cline/data/sessions");
  EXPECT_EQ(s->KanbanWorkspacesDir, "/x/cline/kanban/workspaces");

  SetEnv("APPDATA", "/x/cline/data");  // its tasks folder equals the first one
  SetEnv("HOME", "/h");
  auto d = NewStore("/x/cline");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TasksDirs.size(), 3u);
  EXPECT_EQ(d->TasksDirs[2], "/x/cline/data/Code/User/globalStorage/saoudrizwan.claude-dev/tasks");

  SetEnv("HOME", "");
  auto none = NewStore("  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Cline directory is empty");
}

TEST_F(ClineStoreTest, ListsTheFixture) {
  CopyFixture();
  Store store = MakeStore();
  EXPECT_TRUE(store.Exists());
  auto refs = store.List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 4u);
  const auto& s1 = (*refs)[0];
  EXPECT_EQ(s1.Key(), "messages:s1");
  EXPECT_EQ(s1.Title, "Review the parser");
  EXPECT_EQ(s1.Directory, "/home/u/p");
  EXPECT_EQ(s1.UpdatedAtUnixMS, 1700000000500);
  EXPECT_EQ(s1.SourcePath, (dir_ / "data/sessions/s1/s1.messages.json").string());

  const auto& task = (*refs)[1];
  EXPECT_EQ(task.Key(), "history:task-0123456789abcdef");
  EXPECT_EQ(task.Title, "Add a parser");
  EXPECT_EQ(task.Preview, "Add a parser");
  EXPECT_EQ(task.Directory, "/srv/app");
  EXPECT_EQ(task.UpdatedAtUnixMS, 1700000005000);
  EXPECT_GT(task.SizeBytes, 0);

  const auto& sub = (*refs)[2];
  EXPECT_EQ(sub.Key(), "messages:subagent:s1:review");
  EXPECT_EQ(sub.RelatedTo, "s1");
  EXPECT_EQ(sub.RelationshipType, "subagent");
  EXPECT_EQ(sub.Title, "Task subagent:s1:");
  EXPECT_EQ(sub.UpdatedAtUnixMS, 1700000100000);
  EXPECT_EQ(json::Marshal(sub),
            R"({"id":"subagent:s1:review","kind":"messages","source_path":")" + sub.SourcePath +
                R"(","title":"Task subagent:s1:","preview":"Task subagent:s1:",)"
                R"("directory":"/home/u/p","updated_at_ms":1700000100000,"size_bytes":)" +
                std::to_string(sub.SizeBytes) +
                R"(,"related_to":"s1","relationship_type":"subagent"})");

  const auto& card = (*refs)[3];
  EXPECT_EQ(card.Key(), "kanban:kanban:ws1:task-9");
  EXPECT_EQ(card.Title, "Fix the flaky test");
  EXPECT_EQ(card.Preview, "Awaiting review (tests) via a1");
  EXPECT_EQ(card.Directory, "/home/u/k");
  EXPECT_EQ(card.UpdatedAtUnixMS, 1700000300000);

  auto records = store.Read(card);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Type, "user_message");
  EXPECT_EQ((*records)[0].Content, "Fix the flaky test");
  EXPECT_EQ((*records)[0].TimestampMS, 1700000200000);
  EXPECT_EQ((*records)[0].ModelID, "gpt-5");
  EXPECT_EQ((*records)[1].Order, 2);
  EXPECT_EQ((*records)[1].Content, "Awaiting review (tests) via a1");
  EXPECT_EQ((*records)[1].TimestampMS, 1700000300000);
  ASSERT_TRUE((*records)[1].Raw);
  EXPECT_NE((*records)[1].Raw->Find("card"), nullptr);
}

TEST_F(ClineStoreTest, ConfinedReadsStayInTheHome) {
  CopyFixture();
  // Linked task folders are never taken for task folders: a listing reports
  // a link as a link.
  testutil::WriteFileOrDie(TempDir() / "outside/api_conversation_history.json",
                           R"([{"role":"user","content":"secret"}])");
  fs::create_directory_symlink(TempDir() / "outside", dir_ / "data/tasks/planted");
  fs::create_directories(dir_ / "tasks");
  fs::create_symlink(TempDir() / "outside", dir_ / "tasks/linked-dir");
  auto open = MakeStore().List();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 4u);

  // A linked messages file is followed, except while reads are confined to
  // the home it leaves.

  testutil::WriteFileOrDie(TempDir() / "outside.json", R"([{"role":"user","content":"x"}])");
  fs::remove(dir_ / "data/sessions/s1/review.messages.json");
  fs::create_symlink(TempDir() / "outside.json", dir_ / "data/sessions/s1/review.messages.json");
  auto plain = MakeStore().List();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 4u);
  auto confined = sessionfs::Confine(Home().string(), -1);
  ASSERT_TRUE(confined) << confined.error().Message();
  auto refs = MakeStore().List();
  (*confined)->Release();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 3u);
  for (const auto& ref : *refs) EXPECT_NE(ref.ID, "subagent:s1:review");
  EXPECT_GT((*confined)->Refused().first, 0);
}

TEST_F(ClineStoreTest, DuplicateTaskKeepsTheNewer) {
  const std::string other = (Home() /
                             ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/t1/"
                             "api_conversation_history.json")
                                .string();
  testutil::WriteFileOrDie(dir_ / "data/tasks/t1/api_conversation_history.json",
                           R"([{"role":"user","content":"first copy","ts":1000}])");
  testutil::WriteFileOrDie(other, R"([{"role":"user","content":"second copy","ts":1000}])");
  auto refs = MakeStore().List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Title, "first copy");
  testutil::WriteFileOrDie(other, R"([{"role":"user","content":"second copy","ts":2000}])");
  refs = MakeStore().List();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Title, "second copy");
}

TEST_F(ClineStoreTest, ReadEntriesFormatsAndLimits) {
  Store store = MakeStore();
  const fs::path p = TempDir() / "h.json";
  testutil::WriteFileOrDie(
      p,
      R"({"messages": 5, "history": [7, {"role":"user","id":" ","uuid":"u-1","ts":null,"timestamp":"x"}]})");
  auto e = store.ReadEntries(p.string());
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0].Order, 2);
  EXPECT_EQ((*e)[0].ID, "u-1");
  ASSERT_NE((*e)[0].Timestamp, nullptr);
  EXPECT_EQ((*e)[0].Timestamp->text(), "x");

  testutil::WriteFileOrDie(p, R"({"other": []})");
  e = store.ReadEntries(p.string());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  testutil::WriteFileOrDie(p, "[1,");
  e = store.ReadEntries(p.string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().rfind("parse Cline history " + p.string() + ": ", 0), 0u);

  // Exactly the limit is read; one byte more is refused.
  std::string body = R"([{"role":"user","content":"hi"}])";
  body.append(static_cast<size_t>(kMaxHistoryBytes) - body.size(), ' ');
  testutil::WriteFileOrDie(p, body);
  EXPECT_TRUE(store.ReadEntries(p.string()));
  testutil::WriteFileOrDie(p, body + " ");
  e = store.ReadEntries(p.string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "Cline history " + p.string() + " is 26214401 bytes, over the 26214400-byte limit");
  auto missing = store.ReadEntries((TempDir() / "none.json").string());
  EXPECT_FALSE(missing);
}

TEST_F(ClineStoreTest, OversizedAndEmptyHistoriesAreNotListed) {
  std::string body = R"([{"role":"user","content":"hi"}])";
  body.append(static_cast<size_t>(kMaxHistoryBytes) + 1 - body.size(), ' ');
  testutil::WriteFileOrDie(dir_ / "data/tasks/big/api_conversation_history.json", body);
  testutil::WriteFileOrDie(dir_ / "data/tasks/empty/api_conversation_history.json", "[]");
  testutil::WriteFileOrDie(dir_ / "data/tasks/broken/api_conversation_history.json", "{");
  auto refs = MakeStore().List();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
}

TEST_F(ClineStoreTest, KanbanReadErrors) {
  CopyFixture();
  Store store = MakeStore();
  TraceRef bad;
  bad.ID = "kanban:ws";
  bad.Kind = "kanban";
  auto r = store.Read(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(invalid Cline kanban trace id "kanban:ws")");
  TraceRef gone = bad;
  gone.ID = "kanban:ws1:task-0";
  r = store.Read(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cline kanban task task-0 not found");
  // Without a board the prompt record is dropped.
  fs::remove(dir_ / "kanban/workspaces/ws1/board.json");
  auto refs = store.List();
  ASSERT_TRUE(refs);
  r = store.Read(refs->back());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Type, "agent_text");
  EXPECT_EQ((*r)[0].Order, 1);
  EXPECT_EQ(refs->back().Title, "Task task-9");
}

TEST_F(ClineStoreTest, TitlesAndKanbanTexts) {
  auto entries = [](std::vector<std::string> users) {
    std::vector<Entry> out;
    for (size_t i = 0; i < users.size(); ++i) {
      Entry e;
      e.Role = "user";
      e.Text = users[i];
      e.Order = static_cast<int64_t>(i) + 1;
      out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(detail::extractTitle(entries({"ok", "Thanks"}), "id"), "ok");
  EXPECT_EQ(detail::extractTitle(entries({"hi", "Fix   the\tbug\n"}), "id"), "Fix the bug");
  EXPECT_EQ(detail::extractTitle({}, "0123456789abcdef"), "Task 0123456789ab");
  EXPECT_EQ(detail::normalizeTitleCandidate(std::string(200, 'x')), std::string(80, 'x'));

  auto session = [](std::string text) { return *json::Parse(text); };
  EXPECT_EQ(detail::extractKanbanSummary(session(R"({"state":"needs_review","agentId":"bot"})")),
            "Needs review via bot");
  EXPECT_EQ(
      detail::extractKanbanSummary(session(
          R"({"state":"x","latestHookActivity":{"finalMessage":" ","activityText":"Working"}})")),
      "Working");
  EXPECT_EQ(
      detail::extractKanbanError(session(R"({"state":"failed","warningMessage":"disk full"})")),
      "disk full");
  EXPECT_EQ(detail::extractKanbanError(session(R"({"state":"FAILED"})")), "Session failed.");
  EXPECT_EQ(detail::extractKanbanError(session(R"({"reviewReason":"interrupted"})")),
            "Session interrupted.");
  EXPECT_EQ(detail::extractKanbanError(session(R"({"state":"done"})")), "");
}

TEST_F(ClineStoreTest, Directories) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"file:///home/u/p", "/home/u/p"},
           {"file://%zz", ""},
           {"file:///a%20b", "/a b"},
           {"  relative/dir ", "relative/dir"},
           {"", ""},
       }) {
    EXPECT_EQ(detail::normalizeDirectory(c.in), c.want) << c.in;
  }
  EXPECT_EQ(detail::extractWorkingDirectoryFromText(
                "x The Current Working Directory is now '/tmp/x'\nmore"),
            "/tmp/x");
  EXPECT_EQ(detail::extractWorkingDirectoryFromText("current working directory is now `/a b`\n"),
            "/a b");
  EXPECT_EQ(detail::extractWorkingDirectoryFromText("# Current Working Directory (/srv/app) Files"),
            "/srv/app");
  EXPECT_EQ(detail::extractWorkingDirectoryFromText("nothing here"), "");
  auto obj = *json::Parse(R"({"cwd":" ","metadata":{"workspaceRoot":"/w"}})");
  EXPECT_EQ(detail::extractDirectoryFromRecord(&obj), "/w");
}

}  // namespace
}  // namespace wispen::clinesession
