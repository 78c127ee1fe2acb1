// Reading which sessions wrote which repository files from a runtime log
// and its archives.
#include "internal/gitlink/evidence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "internal/gitlink/testrepo_test.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::gitlink {
namespace {

namespace fs = std::filesystem;

// One runtime-log line of session `sid` at `ts` with the given members.
std::string EvidenceLine(const std::string& ts, const std::string& sid, const std::string& rest,
                         const std::string& wd = "") {
  std::string session = R"("session":{"id":")" + sid + "\"";
  if (!wd.empty()) session += R"(,"working_directory":")" + wd + "\"";
  session += "}";
  return R"({"timestamp":")" + ts + R"(","harness":{"name":"Claude Code"},)" + session +
         (rest.empty() ? "" : "," + rest) + "}\n";
}

std::string Modified(const std::string& path) {
  return R"("event":{"action":"file.modified"},"file":{"path":")" + path + "\"}";
}

class EvidenceTest : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_.emplace((TempDir() / "r").string());
    auto opened = OpenRepo(context::Context::Background(), repo_->dir(), std::nullopt, {});
    ASSERT_TRUE(opened);
    r_ = *opened;
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
  }
  errors::Result<Evidence> Read(const std::string& since, const std::string& until) {
    Stamp s, u;
    s = since;
    u = until;
    return ReadEvidence(context::Context::Background(), log_, s, u, r_);
  }
  // The files of one session as "path@time" strings.
  static std::vector<std::string> FilesOf(const Evidence& ev, const std::string& key) {
    std::vector<std::string> out;
    auto it = ev.find(key);
    if (it == ev.end()) return out;
    for (const auto& [p, t] : it->second.Files) out.push_back(p + "@" + t.Text());
    return out;
  }

  std::optional<testing::TestRepo> repo_;
  Repo r_;
  std::string log_;
};

TEST_F(EvidenceTest, WindowEndsAreInclusiveToTheNanosecond) {
  const std::string a = r_.Root + "/a.txt";
  testutil::WriteFileOrDie(
      log_, EvidenceLine("2026-01-05T09:59:59.999999999Z", "early", Modified(a)) +
                EvidenceLine("2026-01-05T10:00:00Z", "start", Modified(a)) +
                EvidenceLine("2026-01-05T11:00:00.000000001Z", "end", Modified(a)) +
                EvidenceLine("2026-01-05T11:00:00.000000002Z", "late", Modified(a)) +
                EvidenceLine("2026-01-05T10:30:00Z", "out", Modified("/elsewhere/a.txt")) +
                EvidenceLine("2026-01-05T10:30:00Z", "git", Modified(r_.Root + "/.git/HEAD")) +
                EvidenceLine("not a time", "bad", Modified(a)) + "{broken\n" +
                R"({"session":{"id":"  "},"timestamp":"2026-01-05T10:30:00Z"})"
                "\n");
  auto ev = Read("2026-01-05T10:00:00Z", "2026-01-05T11:00:00.000000001Z");
  ASSERT_TRUE(ev) << ev.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *ev) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude_code/end", "claude_code/start"}));
  EXPECT_EQ(FilesOf(*ev, "claude_code/end"),
            std::vector<std::string>{"a.txt@2026-01-05T11:00:00.000000001Z"});
}

TEST_F(EvidenceTest, WhatCountsAsAWrite) {
  const std::string root = r_.Root;
  std::string patch_args =
      R"("gen_ai":{"tool":{"call":{"arguments":{"input":"{\"patch\":\"*** Begin Patch\\n*** Update File: p.txt\\n*** Move to: q.txt\\n*** End Patch\"}"}}}})";
  std::string lines =
      // Relative paths before the working directory is known.
      EvidenceLine("2026-01-05T10:01:00Z", "s1", Modified("early.txt")) +
      EvidenceLine("2026-01-05T10:02:00Z", "s1", R"("event":{"action":"session.started"})", root) +
      EvidenceLine("2026-01-05T10:03:00Z", "s1", Modified("late.txt")) +
      EvidenceLine("2026-01-05T10:04:00Z", "s1", Modified("late.txt")) +
      // Shell commands: a change of directory hides a relative target only.
      EvidenceLine(
          "2026-01-05T10:05:00Z", "s2",
          R"("event":{"action":"tool.completed"},"command":{"command":"cd sub && echo x > f && echo y > )" +
              root + R"(/abs.txt"})",
          root) +
      EvidenceLine("2026-01-05T10:05:00Z", "s2",
                   R"("event":{"action":"tool.completed"},"tool":{"command":"echo z >> t.txt"})",
                   root) +
      // A failed tool call counts its shell writes but not its file record or patch.
      EvidenceLine(
          "2026-01-05T10:06:00Z", "s3",
          R"("event":{"action":"tool.failed"},"file":{"path":"d.txt","operation":"write"},"command":{"command":"echo 1 > e.txt"},)" +
              patch_args,
          root) +
      // A patch held as JSON inside a string, and a read that does not count.
      EvidenceLine("2026-01-05T10:07:00Z", "s4",
                   R"("event":{"action":"tool.completed"},)" + patch_args, root) +
      EvidenceLine("2026-01-05T10:07:00Z", "s4",
                   R"("event":{"action":"file.read"},"file":{"path":"r.txt","operation":" Read "})",
                   root) +
      EvidenceLine(
          "2026-01-05T10:07:00Z", "s4",
          R"("event":{"action":"tool.completed"},"file":{"path":"w.txt","operation":" WRITE "})",
          root) +
      // Only a relative working directory: relative paths are dropped.
      EvidenceLine("2026-01-05T10:08:00Z", "s5", Modified("x.txt"), "rel/dir");
  testutil::WriteFileOrDie(log_, lines);
  auto ev = Read("2026-01-05T10:00:00Z", "2026-01-05T11:00:00Z");
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(FilesOf(*ev, "claude_code/s1"),
            (std::vector<std::string>{"early.txt@2026-01-05T10:01:00Z",
                                      "late.txt@2026-01-05T10:04:00Z"}));
  EXPECT_EQ(ev->at("claude_code/s1").WorkingDirectory, root);
  EXPECT_EQ(
      FilesOf(*ev, "claude_code/s2"),
      (std::vector<std::string>{"abs.txt@2026-01-05T10:05:00Z", "t.txt@2026-01-05T10:05:00Z"}));
  EXPECT_EQ(FilesOf(*ev, "claude_code/s3"), std::vector<std::string>{"e.txt@2026-01-05T10:06:00Z"});
  EXPECT_EQ(FilesOf(*ev, "claude_code/s4"),
            (std::vector<std::string>{"p.txt@2026-01-05T10:07:00Z", "q.txt@2026-01-05T10:07:00Z",
                                      "w.txt@2026-01-05T10:07:00Z"}));
  EXPECT_EQ(ev->count("claude_code/s5"), 0u);
}

TEST_F(EvidenceTest, ArchivesAndLongLines) {
  const std::string root = r_.Root;
  testutil::WriteFileOrDie(log_,
                           EvidenceLine("2026-01-05T10:01:00Z", "live", Modified(root + "/a")));
  // The third archive is missing; the fourth is recent and read.
  testutil::WriteFileOrDie(log_ + ".1",
                           EvidenceLine("2026-01-05T10:02:00Z", "one", Modified(root + "/b")));
  testutil::WriteFileOrDie(log_ + ".2",
                           std::string(100, 'x') + "\n" +
                               EvidenceLine("2026-01-05T10:03:00Z", "two", Modified(root + "/c")));
  testutil::WriteFileOrDie(log_ + ".4",
                           EvidenceLine("2026-01-05T10:04:00Z", "four", Modified(root + "/d")));
  // A 4 MiB + 1 line naming a session is skipped without stopping the read.
  std::string huge = EvidenceLine("2026-01-05T10:05:00Z", "huge", Modified(root + "/e"));
  huge.insert(huge.size() - 2,
              R"(,"message":")" + std::string(kMaxLogLine + 1 - huge.size() - 13, 'm') + "\"");
  ASSERT_EQ(huge.size(), kMaxLogLine + 1);
  testutil::WriteFileOrDie(
      log_ + ".4", huge + EvidenceLine("2026-01-05T10:04:00Z", "four", Modified(root + "/d")));
  // An archive last changed before the window ends the walk.
  testutil::WriteFileOrDie(log_ + ".5",
                           EvidenceLine("2026-01-05T10:06:00Z", "five", Modified(root + "/f")));
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (log_ + ".5").c_str(), old, 0), 0);
  auto ev = Read("2026-01-05T10:00:00Z", "2026-01-05T11:00:00Z");
  ASSERT_TRUE(ev) << ev.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *ev) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude_code/four", "claude_code/live",
                                            "claude_code/one", "claude_code/two"}));
}

TEST(EvidenceLineReaderTest, BoundedLines) {
  std::string text = "short\r\n" + std::string(20, 'x') + "\n" + "exact-89\n" + "last";
  std::FILE* f = ::fmemopen(text.data(), text.size(), "rb");
  ASSERT_NE(f, nullptr);
  LineReader reader(f, 9);
  std::vector<std::string> lines;
  std::string line;
  while (reader.readLine(line)) lines.push_back(line);
  std::fclose(f);
  EXPECT_EQ(lines, (std::vector<std::string>{"short", "", "exact-89", "last"}));
}

TEST(EvidencePathsTest, ShellAndPatchPaths) {
  EXPECT_EQ(ShellWrittenPaths("echo a > x && cat y | tee -a z"),
            (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(ShellWrittenPaths("cd sub && echo x > f"), std::vector<std::string>{});
  EXPECT_EQ(ShellWrittenPaths("cd sub && echo x > /tmp/f"), std::vector<std::string>{"/tmp/f"});
  EXPECT_EQ(ShellWrittenPaths("echo 'unterminated > x"), std::vector<std::string>{});
  EXPECT_EQ(PatchPaths("*** Begin Patch\n *** Add File: a\n*** Update File: b\n*** Move to: "
                       "c\n*** Delete File:  \n*** Update File: a\n"),
            (std::vector<std::string>{"a", "b", "c"}));
  auto v = json::Parse(
      R"({"x":[1,"*** Begin Patch\n*** Add File: n.txt"],"y":"[\"*** Begin Patch\\n*** Delete File: m.txt\"]"})");
  ASSERT_TRUE(v);
  auto paths = patchPathsIn(*v);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"m.txt", "n.txt"}));
}

}  // namespace
}  // namespace wispen::gitlink
