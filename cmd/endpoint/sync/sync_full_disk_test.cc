// Runs the built wispen's Claude sync against a runtime log on a disk that
// fills up part-way (a small tmpfs in a mount namespace of the test's own;
// where mounting is not allowed, a file size limit on the sync), then frees
// the disk and syncs again: the full run stops with an error, counts only
// what it wrote and leaves whole lines; the next runs write the rest once.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

extern char** environ;

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kFullDiskWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

class SyncFullDiskTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLAUDE_CONFIG_DIR", (TempDir() / "claude").string());
    SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
    SetEnv("WISPEN_TELEMETRY", "0");
  }
  void TearDown() override {
    if (mounted_) (void)::umount2(disk_.c_str(), MNT_DETACH);
    if (limited_) Unlimit();
    TempHomeTest::TearDown();
  }

  // Claude transcripts of `sessions` sessions with `turns` turns each.
  void WriteStore(int sessions, int turns) {
    for (int n = 0; n < sessions; ++n) {
      const std::string sid = fmt::format("full-{}", n);
      std::string body;
      for (int t = 0; t < turns; ++t) {
        const std::string ts = fmt::format("2026-03-01T08:{:02}:{:02}Z", t % 60, n % 60);
        body += fmt::format(
            R"({{"type":"user","uuid":"u-{0}-{1}","sessionId":"{0}","cwd":"/home/dev/repo","timestamp":"{2}","message":{{"role":"user","content":"step {1} of {0}: tidy the parser and explain why the fix holds"}}}})"
            "\n",
            sid, t, ts);
        body += fmt::format(
            R"({{"type":"assistant","uuid":"a-{0}-{1}","sessionId":"{0}","requestId":"req-{0}-{1}","timestamp":"{2}","message":{{"id":"msg-{0}-{1}","model":"claude-sonnet-4","role":"assistant","usage":{{"input_tokens":12,"output_tokens":30}},"content":[{{"type":"text","text":"Running step {1}."}},{{"type":"tool_use","id":"tu-{0}-{1}","name":"Bash","input":{{"command":"make test STEP={1}"}}}}]}}}})"
            "\n",
            sid, t, ts);
        body += fmt::format(
            R"({{"type":"user","uuid":"r-{0}-{1}","sessionId":"{0}","timestamp":"{2}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"tu-{0}-{1}","content":"ok {1}"}}]}}}})"
            "\n",
            sid, t, ts);
      }
      testutil::WriteFileOrDie(TempDir() / "claude" / "projects" / "-home-dev-repo" / (sid + ".jsonl"),
                               body);
    }
  }

  struct Run {
    int code = -1;
    std::string out;     // standard output: the JSON summary
    std::string err;     // standard error
    json::Value summary;
  };
  Run Sync(const fs::path& log, const fs::path& state) {
    const std::vector<std::string> args = {kFullDiskWispen, "endpoint",      "claude",
                                           "sync",         "--json",        "--log-path",
                                           log.string(),   "--state",       state.string()};
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (TempDir() / "run.out").string();
    const std::string err = (TempDir() / "run.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Run r;
    // A file size limit (the fallback) would stop the test's own writes of
    // these files: it is in force only while the sync runs.
    if (fsize_limit_ > 0) Limit();
    const int rc = posix_spawn(&pid, kFullDiskWispen.c_str(), &actions, nullptr, argv.data(), environ);
    if (fsize_limit_ > 0) Unlimit();
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = testutil::ReadFileOrDie(out);
    r.err = testutil::ReadFileOrDie(err);
    auto v = json::Parse(r.out);
    EXPECT_TRUE(v) << r.out << r.err;
    if (v) r.summary = *v;
    return r;
  }

  static int64_t Int(const json::Value& v, const char* key) {
    const json::Value* m = v.Find(key);
    const std::optional<int64_t> n = m != nullptr ? m->AsInt64() : std::nullopt;
    if (!n) {
      ADD_FAILURE() << "no whole number " << key;
      return -1;
    }
    return *n;
  }

  // Every event id of the log in order; a line that is not whole JSON fails.
  static std::vector<std::string> Ids(const fs::path& log) {
    std::vector<std::string> ids;
    if (!fs::exists(log)) return ids;
    const std::string data = testutil::ReadFileOrDie(log);
    EXPECT_TRUE(data.empty() || data.back() == '\n') << "the log ends in a torn line";
    size_t at = 0;
    while (at < data.size()) {
      size_t nl = data.find('\n', at);
      if (nl == std::string::npos) nl = data.size();
      std::string_view line(data.data() + at, nl - at);
      at = nl + 1;
      auto v = json::Parse(line);
      EXPECT_TRUE(v) << "a torn line: " << line.substr(0, 200);
      if (!v) continue;
      const json::Value* event = v->Find("event");
      const json::Value* id = event != nullptr ? event->Find("id") : nullptr;
      if (id != nullptr && id->is_string()) ids.push_back(std::string(id->text()));
    }
    return ids;
  }

  // Puts the log's folder on a tmpfs of `bytes`; false when mounting is not
  // allowed here.
  bool MountSmallDisk(int64_t bytes) {
    disk_ = (TempDir() / "disk").string();
    fs::create_directories(disk_);
    if (::unshare(CLONE_NEWNS) != 0) {
      mount_error_ = fmt::format("unshare: {}", std::strerror(errno));
      return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk_.c_str(), "tmpfs", 0, fmt::format("size={},mode=0700", bytes).c_str()) != 0) {
      mount_error_ = fmt::format("mount: {}", std::strerror(errno));
      return false;
    }
    mounted_ = true;
    return true;
  }
  // Leaves no room at all beside what the log holds now.
  void FillDisk(const fs::path& log) {
    if (mounted_) {
      struct statvfs st {};
      ASSERT_EQ(::statvfs(disk_.c_str(), &st), 0) << std::strerror(errno);
      const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
      ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT, fmt::format("size={}", used).c_str()), 0)
          << std::strerror(errno);
    } else {
      fsize_limit_ = static_cast<int64_t>(fs::file_size(log));
    }
  }
  void GrowDisk() {
    if (mounted_) {
      ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    }
    fsize_limit_ = 0;
  }
  void Limit() {
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    struct rlimit small = saved_;
    small.rlim_cur = static_cast<rlim_t>(fsize_limit_);
    // Past the limit a write fails (EFBIG or short) instead of killing the writer.
    ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    limited_ = true;
  }
  void Unlimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_DFL);
    limited_ = false;
  }

  std::string disk_;
  bool mounted_ = false;
  std::string mount_error_;
  int64_t fsize_limit_ = 0;
  bool limited_ = false;
  struct rlimit saved_ {};
};

TEST_F(SyncFullDiskTest, AFullDiskStopsTheSyncAndTheNextOneWritesTheRestOnce) {
  WriteStore(6, 20);
  // What the store maps to, on a disk with room.
  const fs::path roomy = TempDir() / "roomy" / "runtime.jsonl";
  Run ref = Sync(roomy, TempDir() / "roomy-state" / "claude.json");
  ASSERT_EQ(ref.code, 0) << ref.out << ref.err;
  std::vector<std::string> want = Ids(roomy);
  const int64_t log_bytes = static_cast<int64_t>(fs::file_size(roomy));
  ASSERT_GT(want.size(), 300u);
  ASSERT_EQ(Int(ref.summary, "events_emitted"), static_cast<int64_t>(want.size()));

  // A disk with room for about 40 % of it, in whole pages.
  const int64_t room = std::max<int64_t>(4096, log_bytes * 2 / 5 / 4096 * 4096);
  fs::path log;
  if (MountSmallDisk(room)) {
    log = fs::path(disk_) / "runtime.jsonl";
  } else {
    std::cerr << "note: no tmpfs here (" << mount_error_
              << "); the disk fills by a file size limit on the sync instead\n";
    RecordProperty("full_disk", "file size limit: " + mount_error_);
    log = TempDir() / "limited" / "runtime.jsonl";
    fsize_limit_ = room;
  }
  const fs::path state = TempDir() / "state" / "claude.json";

  // The disk fills: the run stops at the first write that does not fit,
  // with the write's error, and reports only what it wrote.
  Run full = Sync(log, state);
  EXPECT_EQ(full.code, 1) << full.out << full.err;
  EXPECT_NE(full.err.find("write runtime log"), std::string::npos) << full.err;
  EXPECT_EQ(Int(full.summary, "errors"), 1) << full.out << full.err;
  std::vector<std::string> first = Ids(log);
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), want.size());
  EXPECT_EQ(Int(full.summary, "events_emitted"), static_cast<int64_t>(first.size())) << full.out;
  EXPECT_EQ(Int(full.summary, "events_retained"), static_cast<int64_t>(first.size())) << full.out;

  // Still full: nothing more is written, and nothing is claimed. The write
  // that did not fit was a batch of lines: a smaller one might still fit in
  // what it left, so the disk is made full to its last byte first.
  FillDisk(log);
  Run still = Sync(log, state);
  EXPECT_EQ(still.code, 1) << still.out << still.err;
  EXPECT_EQ(Int(still.summary, "errors"), 1) << still.out << still.err;
  EXPECT_EQ(Int(still.summary, "events_emitted"), 0) << still.out;
  EXPECT_EQ(Ids(log), first);

  // Room again: the rest is written, each event once.
  GrowDisk();
  Run rest = Sync(log, state);
  EXPECT_EQ(rest.code, 0) << rest.out << rest.err;
  std::vector<std::string> got = Ids(log);
  EXPECT_EQ(Int(rest.summary, "events_emitted"), static_cast<int64_t>(got.size() - first.size()))
      << rest.out;
  std::vector<std::string> sorted_got = got, sorted_want = want;
  std::sort(sorted_got.begin(), sorted_got.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(sorted_got, sorted_want);

  // And nothing is left for a later run.
  Run after = Sync(log, state);
  EXPECT_EQ(after.code, 0) << after.out << after.err;
  EXPECT_EQ(Int(after.summary, "events_emitted"), 0) << after.out;
  EXPECT_EQ(Ids(log), got);
}

}  // namespace
}  // namespace wispen::cmd
