#include "runtimes/dsh/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "runtimes/dsh/store/zstd_fixture.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::dshsession {
namespace {

namespace fs = std::filesystem;

class DshStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("DSH_HOME", std::nullopt);
    home_ = TempDir() / "dsh";
  }
  fs::path Sessions() const { return home_ / "sessions"; }
  Store Open() {
    auto s = NewStore(home_.string());
    EXPECT_TRUE(s);
    return *s;
  }
  SessionRef Only() {
    auto refs = Open().List();
    EXPECT_TRUE(refs);
    EXPECT_EQ(refs->size(), 1u);
    return refs->empty() ? SessionRef{} : refs->front();
  }
  fs::path home_;
};

TEST_F(DshStoreTest, HomeFolder) {
  struct Case {
    std::optional<std::string> env;
    std::string dir, want;
  } cases[] = {
      {std::nullopt, "", Home().string() + "/.dsh"},
      {"  ", "", Home().string() + "/.dsh"},
      {" /opt/d ", "", "/opt/d"},
      {"/opt/d", " /x ", "/x"},
  };
  for (const auto& c : cases) {
    SetEnv("DSH_HOME", c.env);
    auto s = NewStore(c.dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DSHHome, c.want);
    EXPECT_EQ(s->SessionsDir, c.want + "/sessions");
  }
  SetEnv("DSH_HOME", std::nullopt);
  SetEnv("HOME", " ");
  auto blank = DefaultDSHHome();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "home directory is empty");
}

TEST_F(DshStoreTest, CompressedLogsAndTornFrames) {
  const std::string header = R"({"type":"session","data":{"id":"d1","cwd":"/w"}})" "\n";
  const std::string prompt = R"({"type":"user/message","data":{"text":"hi"}})" "\n";
  const std::string f1 = zfix::Frame(header), f2 = zfix::Frame(prompt);
  const std::string f3 = zfix::Frame(R"({"type":"user/message","data":{"text":"later"}})" "\n");
  testutil::WriteFileOrDie(Sessions() / "s1" / "session.jsonl.zstd", f1 + f2 + f3.substr(0, 6));
  testutil::WriteFileOrDie(Sessions() / "s1" / "session.jsonl", prompt + prompt + prompt);
  SessionRef ref = Only();
  EXPECT_TRUE(ref.Compressed);
  EXPECT_EQ(ref.ID, "d1");
  ASSERT_TRUE(ref.Meta);
  EXPECT_EQ(ref.Meta->CWD, "/w");
  EXPECT_EQ(ref.Meta->FirstPrompt, "hi");
  ReadStats stats;
  auto recs = Open().Read(ref, &stats);
  ASSERT_TRUE(recs) << recs.error().Message();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].Kind, "session");
  EXPECT_EQ((*recs)[1].Line, 2);
  EXPECT_TRUE(stats.PartialFrame);
  EXPECT_TRUE(stats.PartialTail);
  EXPECT_EQ(stats.Lines, 2);

  // A byte changed inside the second frame, with a frame after it.
  std::string damaged = f2;
  damaged[damaged.size() - 6] ^= 0x5a;
  testutil::WriteFileOrDie(ref.Path, f1 + damaged + f3);
  ReadStats bad_stats;
  auto bad = Open().Read(ref, &bad_stats);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode DeepSeek zstd frame: ", 0), 0u)
      << bad.error().Message();

  // Frames are found by their headers: a skippable frame between two data
  // frames is stepped over, and the magic bytes inside compressed data do
  // not split a frame.
  std::string tricky = R"({"type":"user/message","data":{"text":"(\u00b5/\u00fd"}})"
                       "\n";
  tricky += std::string("\x28\xb5\x2f\xfd", 4) + "\n";
  const std::string inner = zfix::Frame(tricky);
  ASSERT_NE(inner.find(std::string("\x28\xb5\x2f\xfd", 4), 4), std::string::npos);
  std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  testutil::WriteFileOrDie(ref.Path, f1 + skippable + inner + "\n  \n");
  ReadStats good_stats;
  auto good = Open().Read(ref, &good_stats);
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].Line, 2);
  EXPECT_EQ(good_stats.MalformedLines, 1);
  EXPECT_FALSE(good_stats.PartialFrame);
  EXPECT_FALSE(good_stats.PartialTail);

  // Nothing but white space is an empty log; other bytes are a torn frame.
  for (const auto& [body, torn] : std::vector<std::pair<std::string, bool>>{
           {" \n\t", false}, {"garbage", true}}) {
    testutil::WriteFileOrDie(ref.Path, body);
    ReadStats s;
    auto r = Open().Read(ref, &s);
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(s.PartialFrame, torn) << body;
  }
}

TEST_F(DshStoreTest, DecompressionStopsAtTheSizeLimit) {
  const fs::path p = Sessions() / "bomb" / "session.jsonl.zstd";
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(zfix::WriteZeroFrame(p.string(), kMaxDecompressedBytes + (1 << 20)));
  ASSERT_LT(fs::file_size(p), 1u << 20);
  SessionRef ref = Only();
  ReadStats stats;
  auto r = Open().Read(ref, &stats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "DeepSeek session decompresses past the size limit (268435456 bytes)");
  EXPECT_TRUE(errors::Is(r.error(), ErrSizeLimit));
}

TEST_F(DshStoreTest, ListingAndRecordTable) {
  EXPECT_FALSE(Open().Exists());
  auto none = Open().List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // session.v2.jsonl wins over session.jsonl; a header without data keeps
  // its top-level facts; the folder name is the id without a header id.
  testutil::WriteFileOrDie(Sessions() / "a" / "deep" / "session.jsonl",
                           R"({"type":"session","data":{"id":"old"}})" "\n");
  testutil::WriteFileOrDie(Sessions() / "a" / "deep" / "session.v2.jsonl",
                           R"({"type":"session","id":"top","cwd":"/t","time":5})" "\n");
  testutil::WriteFileOrDie(Sessions() / "b" / "session.jsonl",
                           R"({"type":"user/message","data":{"text":"x"}})" "\n");
  testutil::WriteFileOrDie(Sessions() / "c" / "notes.jsonl", "{}\n");
  EXPECT_TRUE(Open().Exists());
  auto refs = Open().List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  std::map<std::string, SessionRef> by_id;
  for (const auto& r : *refs) by_id[r.ID] = r;
  ASSERT_TRUE(by_id.count("top"));
  EXPECT_EQ(by_id["top"].Path, (Sessions() / "a" / "deep" / "session.v2.jsonl").string());
  EXPECT_EQ(by_id["top"].Meta->CWD, "/t");
  ASSERT_TRUE(by_id.count("b"));

  ReadStats hs;
  auto header = Open().Read(by_id["top"], &hs);
  ASSERT_TRUE(header);
  EXPECT_EQ(json::Encode((*header)[0].Data), R"({"cwd":"/t","id":"top","time":5})");

  // Bad lines, a 9-million-byte line, an unfinished last line.
  const std::string body = R"({"type":" ","data":{"a":1}})" "\n" + std::string(9000000, 'x') +
                           "\n\n" R"({"type":"x","data":[1]})" "\n"
                           R"({"type":"ok"})" "\r\n" R"({"type":"late"})";
  testutil::WriteFileOrDie(Sessions() / "b" / "session.jsonl", body);
  ReadStats stats;
  auto recs = Open().Read(by_id["b"], &stats);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].Line, 5);
  EXPECT_EQ((*recs)[0].Raw, R"({"type":"ok"})");
  EXPECT_EQ(stats.Lines, 5);
  EXPECT_EQ(stats.MalformedLines, 3);
  EXPECT_TRUE(stats.PartialTail);
  ASSERT_TRUE(stats.FirstError);
  EXPECT_EQ(stats.FirstError->Message(), "dsh record type is empty");
}

TEST(DshRecordTest, TimesAndSurfaceOps) {
  const int64_t want = 1782900000000;
  for (std::string time : {"1782900000", "1782900000000", R"("1782900000")",
                           R"(" 1782900000000 ")", R"("2026-07-01T10:00:00.000Z")",
                           R"("2026-07-01T12:00:00.000+02:00")"}) {
    auto r = detail::decodeRecord(R"({"type":"x","time":)" + time + "}", 1);
    ASSERT_TRUE(r) << time;
    EXPECT_EQ(r->TimeMS, want) << time;
  }
  auto frac = detail::decodeRecord(R"({"type":"x","time":"2026-07-01T10:00:00.25Z"})", 1);
  EXPECT_EQ(frac->TimeMS, want + 250);
  for (std::string time : {"0", "-5", R"("soon")"}) {
    auto r = detail::decodeRecord(R"({"type":"x","time":)" + time + R"(,"createdAt":7})", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TimeMS, 7000) << time;
  }
  struct Case {
    std::string surface;
    bool replace;
  } cases[] = {{"{}", true}, {R"("{x")", false}, {"[1]", false}, {"null", false}};
  for (const auto& c : cases) {
    auto r = detail::decodeRecord(R"({"type":"x","surfaceOp":)" + c.surface + "}", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SurfaceReplace, c.replace) << c.surface;
  }
  EXPECT_EQ(detail::decodeRecord(R"({"type":"x","data":"s"})", 1).error().Message().rfind(
                "decode dsh record data: ", 0),
            0u);
  auto names = {std::pair{"session.jsonl", true},       {"session.v12.jsonl", true},
                {"session.jsonl.zstd", true},           {"session.v.jsonl", false},
                {"xsession.jsonl", false},              {"session.jsonl.zst", false}};
  for (auto [name, ok] : names) EXPECT_EQ(detail::classifySessionFile(name).second, ok) << name;
}

// A FIFO or a link named like a log is not listed, and a FIFO read directly
// is refused at once instead of blocking.
TEST_F(DshStoreTest, FifoAndLinkAreNotLogs) {
  fs::create_directories(Sessions() / "fifo");
  ASSERT_EQ(::mkfifo((Sessions() / "fifo" / "session.jsonl").c_str(), 0600), 0);
  testutil::WriteFileOrDie(TempDir() / "outside.jsonl",
                           R"({"type":"session","data":{"id":"escaped"}})" "\n");
  fs::create_directories(Sessions() / "link");
  fs::create_symlink(TempDir() / "outside.jsonl", Sessions() / "link" / "session.jsonl");
  auto refs = Open().List();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
  SessionRef fifo;
  fifo.Path = (Sessions() / "fifo" / "session.jsonl").string();
  ReadStats stats;
  auto r = Open().Read(fifo, &stats);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not a regular file"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace wispen::dshsession
