#include "runtimes/pi/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"

namespace wispen::pisession {
namespace {

namespace fs = std::filesystem;

class PiStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("PI_CODING_AGENT_DIR", std::nullopt);
    dir_ = TempDir() / "pi" / "sessions";
  }
  void Write(const fs::path& p, const std::string& body, int64_t mtime_s = 1000) {
    testutil::WriteFileOrDie(p, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::vector<SessionRef> List() {
    auto s = NewStore(dir_.string());
    EXPECT_TRUE(s);
    auto refs = s->List();
    EXPECT_TRUE(refs);
    return refs ? *refs : std::vector<SessionRef>{};
  }
  fs::path dir_;
};

TEST_F(PiStoreTest, SessionsFolder) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, Home().string() + "/.pi/agent/sessions"},
      {"   ", Home().string() + "/.pi/agent/sessions"},
      {"~", Home().string() + "/sessions"},
      {"rel/pi", "rel/pi/sessions"},
  };
  for (const auto& c : cases) {
    SetEnv("PI_CODING_AGENT_DIR", c.env);
    auto s = NewStore("  ");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SessionsDir, c.want);
  }
  auto verbatim = NewStore(" /x ");
  EXPECT_EQ(verbatim->SessionsDir, " /x ");
}

TEST_F(PiStoreTest, ListingTable) {
  EXPECT_TRUE(List().empty());
  EXPECT_FALSE(NewStore(dir_.string())->Exists());
  Write(dir_ / "2026-07-01_a_b_c.JSONL", "\n  \n" R"({"type":" Session ","id":" hid ","cwd":" /w "})" "\n", 3000);
  Write(dir_ / "nested" / "name_.jsonl", "not json\n", 1000);
  Write(dir_ / "plain.jsonl", R"({"type":"message"})" "\n", 1000);
  Write(dir_ / "x_y.jsonl", R"({"type":"other","id":"no"})" "\n", 2000);
  Write(dir_ / "notes.txt", "{}\n", 1000);
  fs::create_directories(dir_ / "folder.jsonl");
  fs::create_symlink(dir_ / "plain.jsonl", dir_ / "link.jsonl");
  auto refs = List();
  ASSERT_EQ(refs.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.ID);
  // Oldest first, equal times by path.
  EXPECT_EQ(ids, (std::vector<std::string>{"name_", "plain", "y", "hid"}));
  EXPECT_EQ(refs[3].Workspace, "/w");
  EXPECT_TRUE(refs[3].Header);
  EXPECT_FALSE(refs[0].Header);
  EXPECT_EQ(detail::IDFromFileName("a_b_c.jsonl"), "c");
  EXPECT_EQ(detail::IDFromFileName("stem.jsonl"), "stem");
}

TEST_F(PiStoreTest, ReadLines) {
  const std::string body = R"({"type":"a"})" "\r\n"
                           "\n" + std::string(10485761, 'x') + "\n"
                           "[1]\n"
                           "null\n"
                           R"({"type":"b"})" "\n"
                           R"({"type":"c"})";
  Write(dir_ / "s.jsonl", body);
  auto refs = List();
  ASSERT_EQ(refs.size(), 1u);
  ReadStats stats;
  auto entries = NewStore(dir_.string())->Read(refs[0], &stats);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Line, 1);
  EXPECT_TRUE((*entries)[1].Data.is_null());
  EXPECT_EQ((*entries)[1].Line, 5);
  EXPECT_EQ((*entries)[2].Line, 6);
  EXPECT_EQ(stats.Lines, 6);
  EXPECT_EQ(stats.Malformed, 2);
  EXPECT_TRUE(stats.Partial);

  // A FIFO is refused after opening instead of blocking.
  ASSERT_EQ(::mkfifo((TempDir() / "fifo.jsonl").c_str(), 0600), 0);
  SessionRef fifo;
  fifo.Path = (TempDir() / "fifo.jsonl").string();
  ReadStats fs_stats;
  EXPECT_FALSE(NewStore(dir_.string())->Read(fifo, &fs_stats));
}

// More than 15,000 files: the newest are kept, whatever their names.
TEST_F(PiStoreTest, FullFolderKeepsTheNewest) {
  fs::create_directories(dir_);
  for (int i = 0; i < 15001; ++i) {
    const fs::path p = dir_ / fmt::format("{:05d}.jsonl", i);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The first file by name is the newest.
    const int64_t t = i == 0 ? 100000 : 1000 + i;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  auto refs = List();
  ASSERT_EQ(refs.size(), 15000u);
  EXPECT_EQ(refs.back().ID, "00000");
  EXPECT_EQ(refs.front().ID, "00002");
}

TEST_F(PiStoreTest, StateFile) {
  const std::string path = (TempDir() / "st" / "pi.json").string();
  auto fresh = LoadState(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->version, 1);
  fresh->cursor("rel/a.jsonl").last_line = 3;
  ASSERT_TRUE(fresh->Save(path));
  auto back = LoadState(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files->begin()->first, fs::current_path().string() + "/rel/a.jsonl");
  for (const char* stale : {R"({"version":1})", R"({"version":0,"files":{"/a":{"last_line":2}}})",
                            R"({"version":2,"files":{"/a":{"last_line":2}}})"}) {
    testutil::WriteFileOrDie(path, stale);
    auto fresh_again = LoadState(path);
    ASSERT_TRUE(fresh_again);
    EXPECT_TRUE(fresh_again->files->empty());
  }
  testutil::WriteFileOrDie(path, "{");
  auto broken = LoadState(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("read Pi collector state " + path + ": ", 0), 0u);
}

}  // namespace
}  // namespace wispen::pisession

namespace wispen::pisession {
namespace {

// A file that opens with title records (rewritten in place as the session is
// named) keeps its header after them; any other record first is no header.
TEST_F(PiStoreTest, HeaderAfterTitleRecords) {
  const std::string title = R"({"type":"title","v":1,"title":"","pad":"   "})" "\n";
  const std::string header = R"({"type":"session","version":3,"id":"h1","cwd":"/w"})" "\n";
  const std::string user = R"({"type":"message","message":{"role":"user","content":"hi"}})" "\n";
  struct Case {
    std::string name, body, id, workspace;
  } cases[] = {
      {"t_f1.jsonl", title + header, "h1", "/w"},
      {"t_f2.jsonl", title + "\n" + title + header, "h1", "/w"},
      {"t_f3.jsonl", user + header, "f3", ""},
      {"t_f4.jsonl", title + user + header, "f4", ""},
  };
  int64_t mtime = 1000;
  for (const Case& c : cases) Write(dir_ / c.name, c.body, mtime++);
  const auto refs = List();
  ASSERT_EQ(refs.size(), std::size(cases));
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(refs[i].ID, cases[i].id);
    EXPECT_EQ(refs[i].Workspace, cases[i].workspace);
    EXPECT_EQ(refs[i].Header.has_value(), !cases[i].workspace.empty());
  }
}

}  // namespace
}  // namespace wispen::pisession
