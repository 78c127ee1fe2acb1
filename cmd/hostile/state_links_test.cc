// A symbolic link planted in the place of one of wispen's own state files
// (the local history and its journals and lock, the memory store and its
// journal, a collector's cursor file and pass marker, the share keys, the
// MCP connection records) is never followed: the command that would open it
// refuses with a message naming the path, and the link and what it points
// at stay exactly as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kLinkedWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

struct LinkRun {
  std::string out, err;
  int status = -1;
};

std::string ShellWord(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class StateLinksTest : public testutil::TempHomeTest {
 protected:
  // Runs wispen with `args` in the test's HOME, `input` on standard input.
  LinkRun Wispen(const std::string& args, const std::string& input = "") {
    const fs::path in = TempDir() / "links.stdin", out = TempDir() / "links.stdout",
                   err = TempDir() / "links.stderr";
    testutil::WriteFileOrDie(in, input);
    const std::string line = ShellWord(kLinkedWispen) + " " + args + " <" + ShellWord(in.string()) +
                             " >" + ShellWord(out.string()) + " 2>" + ShellWord(err.string());
    const int status = std::system(line.c_str());
    LinkRun r;
    r.out = testutil::ReadFileOrDie(out);
    r.err = testutil::ReadFileOrDie(err);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
};

// A small SQLite file of someone else's, with one table and one row.
std::string MakeForeignDatabase(const fs::path& path) {
  auto db = sqlite::Database::Open(path.string(), {.read_only = false, .create = true});
  EXPECT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(db->Exec("CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('mine');"));
  EXPECT_TRUE(db->Close());
  return testutil::ReadFileOrDie(path);
}

TEST_F(StateLinksTest, PlantedLinkInEachStateFilesPlaceIsRefused) {
  const fs::path base = UserBaseDir();
  testutil::WriteFileOrDie(
      base / "logs" / "runtime.jsonl",
      R"({"timestamp":"2026-01-05T10:00:00Z","event":{"action":"session.started","id":"e1"},"harness":{"name":"claude_code"},"session":{"id":"s1"}})"
      "\n");
  // One Claude Code session, so that its collector reads its cursors.
  testutil::WriteFileOrDie(
      Home() / ".claude" / "projects" / "-tmp-x" / "11111111-2222-3333-4444-555555555555.jsonl",
      R"({"type":"user","sessionId":"11111111-2222-3333-4444-555555555555","uuid":"u1","timestamp":"2026-01-05T10:00:00Z","cwd":"/tmp/x","message":{"role":"user","content":"hello"}})"
      "\n");

  struct Case {
    std::string name;
    fs::path planted;      // where the link is put
    bool database;         // the link points at a SQLite file, else at a JSON file
    bool dangling;         // the link points at nothing (a write would create it)
    std::string args;      // the command that opens the state file
    fs::path beside = {};  // a regular file made first beside the link
  };
  const std::vector<Case> cases = {
      {"history database", base / "history.db", true, false, "endpoint traces reindex"},
      {"history write-ahead log", base / "history.db-wal", false, true, "endpoint traces reindex"},
      {"history shared memory", base / "history.db-shm", false, true, "endpoint traces reindex"},
      {"history rollback journal", base / "history.db-journal", false, true,
       "endpoint traces reindex"},
      {"history lock", base / "history.db.lock", false, true, "endpoint traces reindex"},
      {"memory store", base / "memory.db", true, false, "memory list"},
      {"memory write-ahead log", base / "memory.db-wal", false, true, "memory list",
       base / "memory.db"},
      {"cursor file", base / "state" / "claude.json", false, false, "endpoint claude sync"},
      {"cursor pass marker", base / "state" / "claude.json.pass", false, false,
       "endpoint claude sync"},
      {"share keys", base / "share-keys.json", false, false,
       "share --session s1 --harness claude --print"},
      {"MCP connection records", Home() / ".wispen" / "mcp" / "connections.json", false, false,
       "mcp status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base / "state");
    for (const char* f :
         {"history.db", "history.db-wal", "history.db-shm", "history.db-journal", "history.db.lock",
          "memory.db", "memory.db-wal", "memory.db-shm", "share-keys.json"}) {
      fs::remove(base / f);
    }
    fs::remove_all(Home() / ".wispen" / "mcp");
    const fs::path target = TempDir() / (c.dangling   ? "absent"
                                         : c.database ? "their.db"
                                                      : "their.json");
    fs::remove(target);
    std::string before;
    if (c.database) {
      before = MakeForeignDatabase(target);
    } else if (!c.dangling) {
      before = R"({"version":1,"schema_version":1})";
      testutil::WriteFileOrDie(target, before);
    }
    fs::create_directories(c.planted.parent_path());
    fs::create_symlink(target, c.planted);
    if (!c.beside.empty()) testutil::WriteFileOrDie(c.beside, "");

    const LinkRun r = Wispen(c.args);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("state file " + c.planted.string() +
                         " is a symbolic link, which is not followed"),
              std::string::npos)
        << r.out << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(c.planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link was written through";
    } else {
      EXPECT_EQ(testutil::ReadFileOrDie(target), before) << "the link's target changed";
    }
  }
}

}  // namespace
}  // namespace wispen::cmd
