#include "runtimes/factory/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"

namespace wispen::factorysession {
namespace {

namespace fs = std::filesystem;

class FactoryStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "sessions";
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
    EXPECT_TRUE(refs) << refs.error().Message();
    return refs ? *refs : std::vector<SessionRef>{};
  }
  fs::path dir_;
};

TEST_F(FactoryStoreTest, DefaultFolder) {
  auto s = NewStore("  ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dir, (Home() / ".factory" / "sessions").string());
  EXPECT_EQ(NewStore(" /x ")->Dir, " /x ");
  SetEnv("HOME", " ");
  auto blank = NewStore("");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "home directory is empty");
}

TEST_F(FactoryStoreTest, ListingTable) {
  EXPECT_TRUE(List().empty());
  EXPECT_FALSE(NewStore(dir_.string())->Exists());
  const fs::path app = dir_ / "-home-ann-web-app";
  Write(app / "s1.jsonl", R"({"type":"message"})" "\n", 3000);
  Write(app / "s1.settings.json", R"({"model":"m-1","tokenUsage":{"inputTokens":5}})", 4000);
  Write(app / "b.jsonl", R"({"type":"session_start","cwd":"/real","title":"Tee"})", 2000);
  Write(app / "a.jsonl", "", 2000);
  Write(app / "big.jsonl", "\n", 1000);
  Write(app / "big.settings.json", std::string(kMaxSettingsBytes - 2, ' ') + "{}", 1000);
  Write(dir_ / "work" / "w.jsonl", "", 500);
  Write(dir_ / "work" / "w.settings.json", std::string(kMaxSettingsBytes - 1, ' ') + "{}", 500);
  // Not listed: names that are no session ids, a link, a FIFO, a folder.
  for (const std::string& name : std::vector<std::string>{"abc.JSONL", "a.b.jsonl", ".jsonl"}) {
    Write(app / name, "", 100);
  }
  // The longest name a folder holds (the 256-byte id limit is checked below).
  Write(app / (std::string(249, 'y') + ".jsonl"), "", 100);
  fs::create_symlink(app / "s1.jsonl", app / "link.jsonl");
  ASSERT_EQ(::mkfifo((app / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(app / "dir.jsonl");
  // A linked project folder is never entered.
  Write(TempDir() / "outside" / "o.jsonl", "", 100);
  fs::create_directory_symlink(TempDir() / "outside", dir_ / "-linked");

  const auto refs = List();
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(249, 'y'), "w", "big", "a", "b", "s1"}));
  const SessionRef& s1 = refs.back();
  EXPECT_EQ(s1.ProjectDirName, "-home-ann-web-app");
  EXPECT_EQ(s1.Path, (app / "s1.jsonl").string());
  EXPECT_EQ(s1.SettingsPath, (app / "s1.settings.json").string());
  EXPECT_EQ(s1.CWD, "/home/ann/web/app");
  EXPECT_EQ(s1.Title, "");
  EXPECT_EQ(s1.Model, "m-1");
  EXPECT_EQ(s1.SettingsUnixMS, 4000000);
  EXPECT_EQ(s1.ModTimeUnixMS, 3000000);
  ASSERT_TRUE(s1.settings && s1.settings->tokenUsage);
  EXPECT_EQ(s1.settings->tokenUsage->inputTokens, 5);
  EXPECT_TRUE(s1.settings->Raw.is_object());
  const SessionRef& b = refs[4];
  EXPECT_EQ(b.CWD, "/real");
  EXPECT_EQ(b.Title, "Tee");
  EXPECT_FALSE(b.settings);
  EXPECT_EQ(b.SettingsUnixMS, 0);
  // A settings file of exactly 1 MiB is read; one byte more is not.
  EXPECT_TRUE(refs[2].settings);
  EXPECT_EQ(refs[1].CWD, "work");
  EXPECT_FALSE(refs[1].settings);
  EXPECT_EQ(refs[1].SettingsUnixMS, 0);
  auto over = ReadSettings((dir_ / "work" / "w.settings.json").string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "Factory settings " + (dir_ / "work" / "w.settings.json").string() +
                                        " is 1048577 bytes, over the 1048576-byte limit");

  // A sessions "folder" that is a file cannot be read.
  Write(TempDir() / "file", "x");
  auto failed = NewStore((TempDir() / "file").string())->List();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("read Factory sessions directory: ", 0), 0u);
}

TEST_F(FactoryStoreTest, ReadCountsLines) {
  const fs::path p = dir_ / "p" / "s.jsonl";
  const std::string exact(kMaxLineBytes - 13, 'a');  // with {"title":""} and "\n"
  const std::string exact_line = R"({"title":")" + exact + R"("})";
  ASSERT_EQ(static_cast<int64_t>(exact_line.size()) + 1, kMaxLineBytes);
  Write(p, std::string(R"({"type":"a"})") + "\r\n" +  // 1
               "\n" +                                 // 2 blank
               "[1]\n" +                              // 3 malformed
               R"({"summaryTokens":"7"})" "\n" +      // 4 malformed: wrong type
               exact_line + "\n" +                    // 5 exactly at the cap
               exact_line + "b\n" +                   // 6 one byte over
               R"({"type":"b","summaryTokens":0})" "\n" +  // 7
               R"({"type":"unfinished")");
  SessionRef ref;
  ref.Path = p.string();
  ReadStats stats;
  auto recs = NewStore(dir_.string())->Read(ref, &stats);
  ASSERT_TRUE(recs) << recs.error().Message();
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[0].type, "a");
  EXPECT_EQ((*recs)[0].Line, 1);
  EXPECT_EQ((*recs)[0].Raw, R"({"type":"a"})");
  EXPECT_EQ((*recs)[1].Line, 5);
  EXPECT_EQ((*recs)[1].title.size(), exact.size());
  EXPECT_EQ((*recs)[2].Line, 7);
  EXPECT_EQ((*recs)[2].summaryTokens, 0);
  EXPECT_EQ(stats.Lines, 7);
  EXPECT_EQ(stats.Malformed, 3);
  EXPECT_TRUE(stats.Partial);

  // Not a regular file after open: refused, never read.
  const fs::path fifo = dir_ / "p" / "f.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ref.Path = fifo.string();
  ReadStats none;
  EXPECT_FALSE(NewStore(dir_.string())->Read(ref, &none));
  EXPECT_EQ(none.Lines, 0);
}

TEST(FactoryStoreDetail, IdsAndFolders) {
  EXPECT_TRUE(detail::ValidateSessionID("a-B_9"));
  EXPECT_TRUE(detail::ValidateSessionID(std::string(255, 'z')));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a.b", "a b", std::string(256, 'a')}) {
    EXPECT_FALSE(detail::ValidateSessionID(bad)) << bad;
  }
  EXPECT_EQ(detail::ValidateSessionID("a b").error().Message(),
            R"(invalid Factory session id "a b")");
  EXPECT_EQ(detail::DecodeProjectDirName("-home-ann-web-app"), "/home/ann/web/app");
  EXPECT_EQ(detail::DecodeProjectDirName("-"), "/");
  EXPECT_EQ(detail::DecodeProjectDirName("work"), "work");
}

}  // namespace
}  // namespace wispen::factorysession
