#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::vectorcheckpoint {
namespace {

class VectorCheckpointTest : public testutil::TempHomeTest {
 protected:
  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  fs::path Data() const { return TempDir() / "vector-data"; }
  static uint64_t Sum(std::string_view first_line) { return crc64Checksum(first_line); }
};

TEST(VectorCheckpointCRCTest, CheckValueAndFirstLine) {
  EXPECT_EQ(crc64Checksum("123456789"), 0x6C40DF5F0B497347ULL);
  EXPECT_EQ(crc64Checksum("abc\n"), 11326673733556390544ULL);
  // Continuing from a partial CRC gives the CRC of the whole.
  EXPECT_EQ(crc64Checksum("6789", crc64Checksum("12345")), 0x6C40DF5F0B497347ULL);
}

TEST_F(VectorCheckpointTest, FilesAndFingerprints) {
  struct Case {
    std::string name, content;
    bool listed;
    int64_t end;
  };
  const std::string long_line(kFingerprintBytes, 'x');
  const Case cases[] = {
      {"empty", "", false, 0},
      {"no newline", "abc", false, 0},
      {"first newline past the limit", long_line + "\n", false, 0},
      {"partial last line", "a\nb", true, 2},
      {"complete", "a\nb\n", true, 4},
      {"first newline at the limit", std::string(kFingerprintBytes - 1, 'y') + "\nz\n", true,
       kFingerprintBytes + 2},
  };
  for (const auto& c : cases) {
    testutil::WriteFileOrDie(Log(), c.content);
    auto f = ReadFile(Log());
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->has_value(), c.listed) << c.name;
    if (c.listed) {
      EXPECT_EQ((*f)->End, c.end) << c.name;
      EXPECT_EQ((*f)->Checksum, Sum(c.content.substr(0, c.content.find('\n') + 1))) << c.name;
    }
    auto retained = RetainedFiles(Log());
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->size(), c.listed ? 1u : 0u) << c.name;
    File never{Log().string(), Sum(""), 0, 0};
    if (!c.listed) {
      auto opened = Open(Log(), never);
      ASSERT_TRUE(opened);
      EXPECT_FALSE(*opened) << c.name;
    }
  }
  // A large file: the end is found from the back.
  std::string big;
  while (big.size() < 300000) big += "line of the log\n";
  testutil::WriteFileOrDie(Log(), big + std::string(70000, 'p'));
  EXPECT_EQ((*ReadFile(Log()))->End, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(*ReadFile(TempDir() / "missing"));
}

TEST_F(VectorCheckpointTest, RetainedFilesOldestFirstAndOpenAfterRotation) {
  testutil::WriteFileOrDie(Log(), "live\n");
  testutil::WriteFileOrDie(fs::path(Log().string() + ".1"), "one\n");
  testutil::WriteFileOrDie(fs::path(Log().string() + ".3"), "three\n");
  testutil::WriteFileOrDie(fs::path(Log().string() + ".51"), "past the family\n");
  auto files = RetainedFiles(Log());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Index, 3);
  EXPECT_EQ((*files)[0].Checksum, Sum("three\n"));
  EXPECT_EQ((*files)[1].Index, 1);
  EXPECT_EQ((*files)[2].Index, 0);
  EXPECT_EQ((*files)[2].Path, Log().string());

  // Rotation moves the live log to .1 between listing and reading.
  const File live = (*files)[2];
  fs::rename(fs::path(Log().string() + ".1"), fs::path(Log().string() + ".2"));
  fs::rename(Log(), fs::path(Log().string() + ".1"));
  testutil::WriteFileOrDie(Log(), "new live\n");
  auto opened = Open(Log(), live);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened);
  char buf[16] = {};
  ASSERT_EQ(::pread(opened->get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "live\n");
  EXPECT_FALSE(*Open(Log(), File{Log().string(), Sum("nowhere\n"), 0, 0}));

  auto di = DevInode(Log());
  ASSERT_TRUE(di);
  struct stat st;
  ASSERT_EQ(::stat(Log().c_str(), &st), 0);
  EXPECT_EQ(di->first, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(di->second, static_cast<uint64_t>(st.st_ino));
}

TEST_F(VectorCheckpointTest, CheckpointsFileRoundTrip) {
  auto none = Read(Data(), "wispen_runtime");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(Write(Data(), "wispen_runtime", {}));
  EXPECT_EQ(testutil::ReadFileOrDie(Path(Data(), "wispen_runtime")),
            R"({"version":"1","checkpoints":[]})");
  struct stat st;
  ASSERT_EQ(::stat(Path(Data(), "wispen_runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path(Data(), "wispen_runtime").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text =
      R"({"checkpoints":[{"fingerprint":{"first_lines_checksum":7},"position":3,)"
      R"("modified":"2026-01-02T03:04:05.5Z"},{"fingerprint":{"dev_inode":[1, 2]},"position":9,)"
      R"("modified":"2026-01-02T03:04:05Z"},{"fingerprint":{"first_lines_checksum":7},)"
      R"("position":5,"modified":"2026-01-02T03:04:06Z"}],"version":"1"})";
  testutil::WriteFileOrDie(Path(Data(), "wispen_runtime"), text);
  auto read = Read(Data(), "wispen_runtime");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[1].FingerprintJSON, R"({"dev_inode":[1, 2]})");
  EXPECT_EQ((*read)[1].Decode().DevInode, (std::pair<uint64_t, uint64_t>{1, 2}));
  EXPECT_FALSE((*read)[1].Decode().Checksum);
  EXPECT_EQ(ByChecksum(*read), (std::map<uint64_t, int64_t>{{7, 5}}));

  testutil::WriteFileOrDie(Path(Data(), "wispen_runtime"), "not json");
  auto bad = Read(Data(), "wispen_runtime");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrCheckpointsUnreadable));
  EXPECT_TRUE(bad.error().Message().starts_with("the checkpoints file cannot be read: " +
                                                Path(Data(), "wispen_runtime").string() + ": "))
      << bad.error().Message();

  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  Checkpoint at = AtChecksum(42, 10, t);
  EXPECT_EQ(Encode({at}),
            R"({"version":"1","checkpoints":[{"fingerprint":{"first_lines_checksum":42},)"
            R"("position":10,"modified":"2026-01-01T00:00:00Z"}]})");

  Origin o{"/l", {{10, 5}, {9, 0}}};
  EXPECT_EQ(EncodeOrigin(o), R"({"log_path":"/l","starts":{"10":5,"9":0}})");
  auto back = DecodeOrigin(EncodeOrigin(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  EXPECT_FALSE(DecodeOrigin(R"({"starts":{"x":1}})"));
}

TEST_F(VectorCheckpointTest, Plans) {
  // Three files: an archive with two lines, the live log with three.
  const fs::path archive(Log().string() + ".1");
  testutil::WriteFileOrDie(archive, "a1\na2\n");
  testutil::WriteFileOrDie(Log(), "l1\nl2\nl3\n");
  const uint64_t a = Sum("a1\n"), l = Sum("l1\n");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  const std::string checkpoints_path = Path(Data(), "wispen_runtime").string();

  struct Case {
    std::string name;
    std::string checkpoints;  // "" for no file
    std::optional<Origin> origin;
    std::vector<int64_t> want_positions;
    size_t want_seeds;
    bool corrupt, origin_changed;
  };
  const std::string log = Log().string();
  const std::vector<Case> cases = {
      {"no origin: both seeded at their ends", "", std::nullopt, {6, 9}, 2, false, true},
      {"origin of another log", "", Origin{"/other", {{a, 3}}}, {6, 9}, 2, false, true},
      {"origin of the same log; the live log is new", "", Origin{log, {{a, 3}}}, {3, 0}, 1, false,
       false},
      {"checkpoint beyond the end resumes at the end",
       R"({"version":"1","checkpoints":[{"fingerprint":{"first_lines_checksum":)" +
           std::to_string(l) + R"(},"position":99,"modified":"2026-01-01T00:00:00Z"}]})",
       Origin{log, {}}, {0, 9}, 0, false, false},
      {"corrupt file", "{", Origin{log, {{l, 3}}}, {0, 3}, 1, true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(Data());
    if (!c.checkpoints.empty()) testutil::WriteFileOrDie(checkpoints_path, c.checkpoints);
    auto plan = LoadPlan(Data(), "wispen_runtime", log, c.origin, StartAtEnd);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
    EXPECT_EQ(plan->Positions, c.want_positions) << c.name;
    EXPECT_EQ(plan->seeds.size(), c.want_seeds) << c.name;
    EXPECT_EQ(plan->corrupt, c.corrupt) << c.name;
    EXPECT_EQ(plan->OriginChanged(), c.origin_changed) << c.name;
    EXPECT_EQ(plan->Needed(), c.want_seeds > 0 || c.corrupt || c.origin_changed) << c.name;
    if (c.origin_changed) {
      EXPECT_EQ(plan->Origin.LogPath, log) << c.name;
      EXPECT_EQ(plan->Origin.Starts, (std::map<uint64_t, int64_t>{{a, 6}, {l, 9}})) << c.name;
    } else {
      EXPECT_EQ(plan->Origin, *c.origin) << c.name;
    }
    if (c.corrupt) {
      auto applied = plan->Apply(Data(), "wispen_runtime", now);
      ASSERT_TRUE(applied) << applied.error().Message();
      EXPECT_EQ(testutil::ReadFileOrDie(checkpoints_path),
                R"({"version":"1","checkpoints":[{"fingerprint":{"first_lines_checksum":)" +
                    std::to_string(l) + R"(},"position":3,"modified":"2026-01-01T00:00:00Z"}]})");
    }
  }

  // Apply keeps foreign entries byte for byte and plans again: Vector moved
  // the archive's checkpoint after the first plan was made.
  const std::string foreign =
      R"({"fingerprint":{"dev_inode":[7,8]},"position":4,"modified":"2025-05-05T05:05:05.25Z"})";
  testutil::WriteFileOrDie(checkpoints_path,
                           R"({"version":"1","checkpoints":[)" + foreign + "]}");
  auto plan = LoadPlan(Data(), "wispen_runtime", log, std::nullopt, StartAtEnd);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->seeds.size(), 2u);
  const std::string moved = R"({"fingerprint":{"first_lines_checksum":)" + std::to_string(a) +
                            R"(},"position":3,"modified":"2026-01-01T00:00:00Z"})";
  testutil::WriteFileOrDie(checkpoints_path,
                           R"({"version":"1","checkpoints":[)" + foreign + "," + moved + "]}");
  auto applied = plan->Apply(Data(), "wispen_runtime", now);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->Positions, (std::vector<int64_t>{3, 9}));
  EXPECT_EQ(testutil::ReadFileOrDie(checkpoints_path),
            R"({"version":"1","checkpoints":[)" + foreign + "," + moved +
                R"(,{"fingerprint":{"first_lines_checksum":)" + std::to_string(l) +
                R"(},"position":9,"modified":"2026-01-01T00:00:00Z"}]})");
  // Nothing left to seed: Apply writes nothing.
  const ino_t before = [&] {
    struct stat st;
    ::stat(checkpoints_path.c_str(), &st);
    return st.st_ino;
  }();
  ASSERT_TRUE(applied->Apply(Data(), "wispen_runtime", now));
  struct stat st;
  ASSERT_EQ(::stat(checkpoints_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);
}

}  // namespace
}  // namespace wispen::endpoint::vectorcheckpoint
