#include "lib/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/sys/account.h"
#include "lib/sys/copy.h"
#include "lib/sys/process.h"
#include "lib/sys/random.h"
#include "lib/testutil/testutil.h"

namespace wispen::sys {
namespace {

class SysTest : public testutil::TempHomeTest {};

// An unlinked file leaves nothing in its folder, is the user's alone, and
// takes whole writes and reads at any offset; a read past its end fails.
TEST_F(SysTest, UnlinkedFileTakesWholeReadsAndWritesAtAnyOffset) {
  EXPECT_EQ(TempFolder(), TempDir().string());
  {
    testutil::ScopedEnv none("TMPDIR", std::string());
    EXPECT_EQ(TempFolder(), "/tmp");
  }
  const fs::path dir = TempDir() / "spill";
  fs::create_directories(dir);
  EXPECT_EQ(OpenUnlinkedFile(TempDir() / "missing", "x-"), -1);
  const int fd = OpenUnlinkedFile(dir, "wispen-test-");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fs::is_empty(dir));
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const std::string a(70'000, 'a'), b = "bee";
  ASSERT_TRUE(WriteAllAt(fd, a.data(), a.size(), 0));
  ASSERT_TRUE(WriteAllAt(fd, b.data(), b.size(), 100'000));
  std::string got(3, '\0');
  ASSERT_TRUE(ReadAllAt(fd, got.data(), got.size(), 100'000));
  EXPECT_EQ(got, b);
  std::string hole(4, 'x');
  ASSERT_TRUE(ReadAllAt(fd, hole.data(), hole.size(), 80'000));
  EXPECT_EQ(hole, std::string(4, '\0'));
  got.assign(a.size(), '\0');
  ASSERT_TRUE(ReadAllAt(fd, got.data(), got.size(), 0));
  EXPECT_EQ(got, a);
  EXPECT_FALSE(ReadAllAt(fd, got.data(), 10, 100'000));
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  EXPECT_FALSE(WriteAllAt(fd, b.data(), b.size(), 0));
  EXPECT_EQ(errno, EBADF);
}

TEST(ParseSwitch, ReadsEveryForm) {
  struct Case {
    std::string_view in;
    std::optional<bool> want;
  } cases[] = {
      {"0", false},        {" no ", false},
      {"OFF", false},      {"False", false},
      {"1", true},         {"on", true},
      {"YES", true},       {"\ttrue\n", true},
      {"", std::nullopt},  {"maybe", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSwitch(c.in), c.want) << "input " << c.in;
}

TEST(ParseGetentPasswd, TakesTheNameAndHomeOfTheAskedAccountOnly) {
  struct Case {
    std::string_view line;
    unsigned uid;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"alice:x:4242:4242:Alice A,,,:/home/alice:/bin/bash", 4242, {{"alice", "/home/alice"}}},
      {"svc:*:70000:1::/var/empty", 70000, {{"svc", "/var/empty"}}},
      {"alice:x:4242:4242:Alice:/home/alice:/bin/bash", 4243, std::nullopt},
      {"alice:x:42420:4242:Alice:/home/alice:/bin/bash", 4242, std::nullopt},
      {":x:4242:4242::/home/x:/bin/sh", 4242, std::nullopt},
      {"alice:x:4242:4242:Alice", 4242, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseGetentPasswd(c.line, c.uid);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->first);
      EXPECT_EQ(got->home, c.want->second);
    }
  }
}

// The static hook reads /etc/passwd itself, by the rules of the C library's
// files lookup.
TEST(FindPasswdEntry, ReadsThePasswordFileAsTheFilesLookupDoes) {
  const std::string_view file =
      "# local accounts\n"
      "\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "+nis:x:1000:1000::/home/nis:/bin/sh\n"
      "-gone:x:1001:1001::/home/gone:/bin/sh\n"
      "  indented:x:1002:1002::/home/indented:/bin/sh\n"
      "badgid:x:1003:staff::/home/badgid:/bin/sh\n"
      "baduid:x:10o4:1004::/home/baduid:/bin/sh\n"
      "shortline:x:1005:1005\n"
      "first:x:1006:1006::/home/first:/bin/sh\n"
      "second:x:1006:1006::/home/second:/bin/sh\n"
      "spaced:x: +1007:1007::/home/spaced:/bin/sh\n"
      "noshell:x:1008:1008::/home/noshell\n"
      "trailing:x:1009:1009::/home/trailing:/bin/sh";
  struct Case {
    unsigned uid;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {0, {{"root", "/root"}}},
      {1000, std::nullopt},
      {1001, std::nullopt},
      {1002, {{"indented", "/home/indented"}}},
      {1003, std::nullopt},
      {1004, std::nullopt},
      {1005, {{"shortline", ""}}},
      {1006, {{"first", "/home/first"}}},
      {1007, {{"spaced", "/home/spaced"}}},
      {1008, {{"noshell", "/home/noshell"}}},
      {1009, {{"trailing", "/home/trailing"}}},
      {4242, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto got = FindPasswdEntry(file, c.uid);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->first);
      EXPECT_EQ(got->home, c.want->second);
    }
  }
  EXPECT_FALSE(FindPasswdEntry("", 0).has_value());
}

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("Runtime.JSONL.Lock", "runtime.jsonl.lock"));
  EXPECT_FALSE(EqualFold("runtime.jsonl", "runtime.jsonl.lock"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  // Bytes beyond ASCII are compared as they are.
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(EqualFold("\xc3\xa9X", "\xc3\xa9x"));
}

TEST(Fd, OwnsOneDescriptorUntilClosedOrReleased) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    EXPECT_TRUE(b.Close("pipe"));
    EXPECT_FALSE(open(p[0]));
    EXPECT_TRUE(b.Close("pipe"));  // nothing left to close
  }
  int kept;
  {
    Fd c(p[1]);
    kept = c.release();
  }
  EXPECT_TRUE(open(kept));
  ::close(kept);
}

TEST_F(SysTest, ReadWriteAndMissingFile) {
  fs::path p = TempDir() / "a.txt";
  ASSERT_TRUE(WriteFile(p, "hello", 0600));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = ReadFile(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  auto missing = ReadFile(TempDir() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

TEST_F(SysTest, ReadRegularFileRefusesFifoLinkAndOversize) {
  fs::path fifo = TempDir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadRegularFile(fifo, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNotRegular));

  fs::path target = TempDir() / "target";
  ASSERT_TRUE(WriteFile(target, "0123456789"));
  fs::path link = TempDir() / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  r = ReadRegularFile(link, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNotRegular));

  r = ReadRegularFile(target, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTooLarge));
  r = ReadRegularFile(target, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0123456789");
}

TEST_F(SysTest, ColorFollowsEnvironment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[1]));
  EXPECT_FALSE(ShouldUseColor(fds[1]));
  EXPECT_FALSE(ShouldUseColor(-1));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(SysTest, MkdirAllCreatesParents) {
  fs::path deep = TempDir() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(MkdirAll(deep, 0700));
}

}  // namespace
}  // namespace wispen::sys

namespace wispen::sys {
namespace {

// A text of `n` bytes that is not one byte repeated, so a misplaced block
// shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(ReadFd, ReadsAPipeWholeAcrossManyBlocksAndHonoursTheCap) {
  struct Case {
    size_t size;
    uint64_t cap;
    bool too_large;
  };
  for (const Case& c :
       {Case{0, UINT64_MAX, false}, Case{1, UINT64_MAX, false},
        Case{(3 << 20) + 17, UINT64_MAX, false}, Case{5000, 5000, false}, Case{5001, 5000, true}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string want = Pattern(c.size);
    std::thread writer([&] {
      size_t done = 0;
      while (done < want.size()) {
        ssize_t n = ::write(p[1], want.data() + done, std::min<size_t>(want.size() - done, 10000));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(p[1]);
    });
    auto got = ReadFd(p[0], "pipe", c.cap);
    ::close(p[0]);
    writer.join();
    if (c.too_large) {
      ASSERT_FALSE(got) << c.size;
      EXPECT_TRUE(errors::Is(got.error(), ErrTooLarge));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(*got == want) << c.size << " bytes: got " << got->size();
    }
  }
}

TEST(ReadStream, ReadsWhatIsBufferedAndTheRest) {
  std::string want = Pattern((2 << 20) + 3);
  std::istringstream in(want);
  char first = 0;
  in.get(first);  // the stream has started reading: the rest must follow it
  auto got = ReadStream(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(first, want[0]);
  EXPECT_TRUE(*got == want.substr(1)) << got->size();
  EXPECT_TRUE(in.eof());
  std::istringstream small("abcdef");
  auto capped = ReadStream(small, 5);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(errors::Is(capped.error(), ErrTooLarge));
}

TEST(CopyFd, CopiesAPipeToAPipeAcrossManyBlocks) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{(1 << 20) + 17}, size_t{(3 << 20) + 5}}) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::string want = Pattern(size);
    std::thread writer([&] {
      size_t done = 0;
      while (done < want.size()) {
        ssize_t n = ::write(in[1], want.data() + done, std::min<size_t>(want.size() - done, 7000));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(in[1]);
    });
    std::string got;
    std::thread reader([&] {
      char buf[5000];
      for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    auto copied = CopyFd(in[0], out[1], "in", "out");
    ::close(out[1]);
    writer.join();
    reader.join();
    ::close(in[0]);
    ::close(out[0]);
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_TRUE(got == want) << size << " bytes: got " << got.size();
  }
  // A read that fails names the input.
  auto bad = CopyFd(-1, 1, "the input", "out");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read the input: Bad file descriptor");
}

// Between regular files neither end is a pipe: the copy goes through the
// block, and a pipe's end takes a file's bytes inside the kernel.
TEST_F(SysTest, CopyFdBetweenFilesAndIntoAPipe) {
  std::string want = Pattern((1 << 20) + 3);
  fs::path src = TempDir() / "src";
  fs::path dst = TempDir() / "dst";
  ASSERT_TRUE(WriteFile(src, want, 0600));
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(CopyFd(in.get(), out.get(), src, dst));
  auto copied = ReadFile(dst);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied == want) << copied->size();

  Fd again(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader([&] {
    char buf[5000];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto piped = CopyFd(again.get(), p[1], src, "pipe");
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(piped) << piped.error().Message();
  EXPECT_TRUE(got == want) << got.size();
}

TEST(CopyStream, CopiesWhatIsBufferedAndTheRest) {
  std::string want = Pattern((1 << 20) + 9);
  std::istringstream in(want);
  char first = 0;
  in.get(first);
  std::ostringstream out;
  auto copied = CopyStream(in, out);
  ASSERT_TRUE(copied);
  EXPECT_EQ(first, want[0]);
  EXPECT_TRUE(out.str() == want.substr(1)) << out.str().size();
  EXPECT_TRUE(in.eof());
}

// The PATH search: order, what counts as a candidate, and the two rules for
// the working folder.
TEST_F(SysTest, LookPathSearchesEntriesInOrder) {
  const fs::path a = TempDir() / "a", b = TempDir() / "b", rel = TempDir() / "rel";
  auto program = [](const fs::path& p, mode_t mode) {
    testutil::WriteFileOrDie(p, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  program(a / "tool", 0644);  // not executable
  program(b / "tool", 0755);
  program(TempDir() / "work-tool", 0755);
  fs::create_directories(a / "dir-tool");
  program(rel / "tool", 0755);
  ASSERT_EQ(::chdir(TempDir().c_str()), 0);

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string program;
    LookPathOptions options;
    std::optional<std::string> want;
  };
  const std::string bs = b.string();
  auto with = [](auto set) {
    LookPathOptions o;
    set(o);
    return o;
  };
  const LookPathOptions absolute_only =
      with([](LookPathOptions& o) { o.absolute_dirs_only = true; });
  const LookPathOptions no_slash = with([](LookPathOptions& o) { o.allow_slash = false; });
  const LookPathOptions default_b = with([&](LookPathOptions& o) { o.path_default = bs; });
  const LookPathOptions refuse_all =
      with([](LookPathOptions& o) { o.accept = [](const std::string&) { return false; }; });
  const Case cases[] = {
      {"skips a file it may not run", a.string() + ":" + bs, "tool", {}, bs + "/tool"},
      {"skips a folder", a.string() + ":" + bs, "dir-tool", {}, std::nullopt},
      {"trailing slash", bs + "/", "tool", {}, bs + "/tool"},
      {"empty entry is the working folder", ":" + bs, "work-tool", {}, "./work-tool"},
      {"empty entry skipped when absolute only", ":" + bs, "work-tool", absolute_only,
       std::nullopt},
      {"relative entry skipped when absolute only", "rel:" + bs, "tool", absolute_only,
       bs + "/tool"},
      {"relative entry searched otherwise", "rel:" + bs, "tool", {}, "rel/tool"},
      {"name with a slash", bs, bs + "/tool", {}, bs + "/tool"},
      {"name with a slash refused", bs, bs + "/tool", no_slash, std::nullopt},
      {"empty name", bs, "", {}, std::nullopt},
      {"unset PATH takes the default", std::nullopt, "tool", default_b, bs + "/tool"},
      {"caller's acceptance", bs, "tool", refuse_all, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("PATH", c.path);
    EXPECT_EQ(LookPath(c.program, c.options), c.want);
  }
}

TEST(ParseRFC3339, TimesPastTheClockRangeSaturate) {
  using TimePoint = std::chrono::system_clock::time_point;
  const auto ns = [](const TimePoint& t) { return t.time_since_epoch().count(); };
  struct Case {
    std::string_view in;
    std::optional<int64_t> want_ns;  // nullopt: refused
  } cases[] = {
      {"1970-01-01T00:00:01.5Z", 1'500'000'000},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", INT64_MAX},
      {"2999-01-01T00:00:00Z", INT64_MAX},
      {"9999-12-31T23:59:59.999999999+14:00", INT64_MAX},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1000-01-01T00:00:00Z", INT64_MIN},
      {"2999-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_EQ(t.has_value(), c.want_ns.has_value()) << c.in;
    if (t) {
      EXPECT_EQ(ns(*t), *c.want_ns) << c.in;
    }
  }
  // The far future compares after any time the clock can hold.
  EXPECT_GT(*ParseRFC3339("2999-01-01T00:00:00Z"), *ParseRFC3339("2262-01-01T00:00:00Z"));
  EXPECT_TRUE(OutsideClockRange(*ParseRFC3339("2999-01-01T00:00:00Z")));
  EXPECT_TRUE(OutsideClockRange(*ParseRFC3339("1000-01-01T00:00:00Z")));
  EXPECT_FALSE(OutsideClockRange(*ParseRFC3339("2262-01-01T00:00:00Z")));
}

// Milliseconds since 1970 become the clock's time; past its range they
// saturate instead of wrapping.
TEST(FromUnixMillis, SaturatesPastTheClockRange) {
  const auto ns = [](int64_t ms) { return FromUnixMillis(ms).time_since_epoch().count(); };
  EXPECT_EQ(ns(1'500), 1'500'000'000);
  EXPECT_EQ(ns(-1), -1'000'000);
  EXPECT_EQ(ns(9'223'372'036'854), 9'223'372'036'854'000'000);
  EXPECT_EQ(ns(9'223'372'036'855), INT64_MAX);
  EXPECT_EQ(ns(17'829'100'000'000), INT64_MAX);
  EXPECT_EQ(ns(INT64_MAX), INT64_MAX);
  EXPECT_EQ(ns(-9'223'372'036'854), -9'223'372'036'854'000'000);
  EXPECT_EQ(ns(-9'223'372'036'855), INT64_MIN);
  EXPECT_EQ(ns(INT64_MIN), INT64_MIN);
}

TEST(FromUnixMicros, SaturatesPastTheClockRange) {
  const auto ns = [](int64_t us) { return FromUnixMicros(us).time_since_epoch().count(); };
  EXPECT_EQ(ns(1'500), 1'500'000);
  EXPECT_EQ(ns(9'223'372'036'854'775), 9'223'372'036'854'775'000);
  EXPECT_EQ(ns(9'223'372'036'854'776), INT64_MAX);
  EXPECT_EQ(ns(17'114'557'600'000'005), INT64_MAX);
  EXPECT_EQ(ns(INT64_MIN), INT64_MIN);
}

// Each thread draws from its own generator, made on its first call: the
// numbers of one thread do not repeat, and two threads get different ones.
TEST(ThreadRandom, DrawsFreshNumbersInEveryThread) {
  std::set<uint64_t> here;
  for (int i = 0; i < 64; ++i) here.insert(ThreadRandom());
  EXPECT_EQ(here.size(), 64u);
  std::set<uint64_t> there;
  std::thread other([&] {
    for (int i = 0; i < 64; ++i) there.insert(ThreadRandom());
  });
  other.join();
  EXPECT_EQ(there.size(), 64u);
  for (uint64_t n : there) EXPECT_EQ(here.count(n), 0u) << n;
}

// The error text is the C library's, as strerror gives it, for every
// number: known ones, zero and ones it has no name for.
TEST(ErrnoErrorTest, TextIsStrerrorsForEveryNumber) {
  for (int e = -1; e <= 200; ++e) {
    const std::string want = std::strerror(e);
    EXPECT_EQ(ErrnoError(e, "open", "/a/b").Message(), "open /a/b: " + want) << e;
    EXPECT_EQ(ErrnoError(e, "poll").Message(), "poll: " + want) << e;
  }
  EXPECT_EQ(ErrnoError(ENOENT, "stat", "/x").Message(), "stat /x: No such file or directory");
  EXPECT_TRUE(errors::Is(ErrnoError(ENOENT, "stat", "/x"), ErrNotExist));
}

}  // namespace
}  // namespace wispen::sys
