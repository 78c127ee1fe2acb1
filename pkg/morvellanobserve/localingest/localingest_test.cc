#include "pkg/morvellanobserve/localingest/localingest.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/localingest/localingest_detail.h"

namespace wispen::morvellanobserve::localingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scripted collector on a Unix socket: each connection gets the next
// scripted reply after the whole request (up to the client's half-close) has
// been read. A reply of nullopt answers nothing and holds the connection.
class FakeCollector {
 public:
  explicit FakeCollector(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeCollector() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Wake accept() with a throwaway connection.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(c);
    thread_.join();
    ::close(fd_);
  }
  void Script(std::optional<std::string> reply) {
    std::lock_guard l(mu_);
    replies_.push_back(std::move(reply));
  }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      std::string req;
      char buf[8192];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::optional<std::string> reply;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
      }
      if (reply) {
        ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
      } else {
        for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(10ms);
      }
      ::close(c);
    }
  }

  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::optional<std::string>> replies_;
  std::vector<std::string> requests_;
};

class IngestTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ResetFailureForTesting();
    sock_ = (TempDir() / "ingest.sock").string();
    log_ = (ProgramData() / "Wispen" / "Endpoint" / "logs" / "runtime.jsonl").string();
    client_.socket_path = sock_;
    client_.timeout = 300ms;
    client_.trusted_owner = static_cast<int64_t>(::geteuid());
    client_.log_path = log_;
  }
  void TearDown() override {
    ResetFailureForTesting();
    TempHomeTest::TearDown();
  }
  Deliverer MakeDeliverer() {
    Deliverer d;
    d.client = client_;
    d.spool.dir = (Home() / ".wispen" / "endpoint" / "spool").string();
    d.euid = [] { return int64_t{1000}; };
    return d;
  }
  std::string Request(const std::vector<std::string>& lines) {
    std::string want = "WISPEN-INGEST/1\n{\"log\":\"" + log_ + "\"}\n";
    for (const auto& l : lines) want += l + "\n";
    return want;
  }
  std::string sock_, log_;
  Client client_;
};

TEST_F(IngestTest, RepliesAreCheckedAndTheRequestIsExact) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> reply;
    std::string want_error;  // empty: success; "*prefix" matches a prefix
    int64_t processed = 0;
  } cases[] = {
      {"accepted", {"{\"a\":1}"}, "{\"accepted\":1,\"rejected\":0,\"processed\":1}\n", "", 1},
      {"no final line feed", {"{\"a\":1}"}, "{\"accepted\":1,\"processed\":1}", "", 1},
      {"rejected", {"{\"a\":1}"}, "{\"accepted\":0,\"rejected\":1,\"processed\":1}\n", "", 1},
      {"probe", {}, "{\"accepted\":0,\"rejected\":0,\"processed\":0}\n", "", 0},
      {"mismatched log",
       {"{\"a\":1}"},
       "{\"processed\":0,\"error\":\"log mismatch\"}\n",
       "the collector writes a different runtime log: sent for " + std::string("LOG"),
       0},
      {"malformed", {"{\"a\":1}"}, "ok thanks\n", "*malformed reply from SOCK: ", 0},
      {"too long",
       {"{\"a\":1}"},
       "{\"error\":\"" + std::string(5000, 'x') + "\"}\n",
       "*malformed reply from SOCK: ",
       0},
      {"inconsistent",
       {"{\"a\":1}"},
       "{\"accepted\":1,\"rejected\":0,\"processed\":2}\n",
       "inconsistent reply from SOCK: {Accepted:1 Rejected:0 Processed:2 Error:} for 1 lines",
       0},
      {"probe answered with work",
       {},
       "{\"accepted\":1,\"processed\":1}\n",
       "inconsistent reply from SOCK: {Accepted:1 Rejected:0 Processed:1 Error:} for 0 lines",
       0},
      {"sum mismatch",
       {"a", "b"},
       "{\"accepted\":1,\"rejected\":0,\"processed\":2}\n",
       "inconsistent reply from SOCK: {Accepted:1 Rejected:0 Processed:2 Error:} for 2 lines",
       0},
      {"stopped",
       {"a"},
       "{\"processed\":0,\"error\":\"disk full\"}\n",
       "collector stopped after 0 of 1 events: disk full",
       0},
      {"short",
       {"a", "b"},
       "{\"accepted\":1,\"processed\":1}\n",
       "collector handled 1 of 2 events",
       1},
      {"silent", {"a"}, std::nullopt, "*read reply from SOCK: ", 0},
  };
  for (const auto& c : cases) {
    FakeCollector fake(sock_);
    fake.Script(c.reply);
    auto [r, status] = client_.SendBatch(c.lines);
    std::string want = c.want_error;
    for (auto [from, to] : {std::pair<std::string, std::string>{"SOCK", sock_}, {"LOG", log_}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    if (want.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
    } else if (want[0] == '*') {
      ASSERT_FALSE(status) << c.name;
      EXPECT_TRUE(status.error().Message().starts_with(want.substr(1)))
          << c.name << ": " << status.error().Message();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), want) << c.name;
    }
    EXPECT_EQ(r.processed, c.processed) << c.name;
    if (c.name == "mismatched log") {
      EXPECT_TRUE(errors::Is(status.error(), ErrLogMismatch));
    }
    ASSERT_EQ(fake.Requests().size(), 1u) << c.name;
    EXPECT_EQ(fake.Requests()[0], Request(c.lines)) << c.name;
    fs::remove(sock_);
  }
}

TEST_F(IngestTest, BatchesOf256AndLineChecks) {
  FakeCollector fake(sock_);
  fake.Script("{\"accepted\":256,\"processed\":256}\n");
  fake.Script("{\"accepted\":44,\"processed\":44}\n");
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(fmt::format("{{\"n\":{}}}\n", i));
  auto [r, status] = client_.Send(lines);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(r.accepted, 300);
  EXPECT_EQ(fake.Requests().size(), 2u);

  auto [r0, nothing] = client_.Send({});
  EXPECT_TRUE(nothing);
  EXPECT_EQ(fake.Requests().size(), 2u);

  auto [r2, bad] = client_.Send({"ok", "two\nlines"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "line 1 contains a newline");
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(IngestTest, HeaderEscapesTheLogPath) {
  EXPECT_EQ(detail::EncodeHeader("C:\\logs\\<a>&\"b\""),
            "{\"log\":\"C:\\\\logs\\\\\\u003ca\\u003e\\u0026\\\"b\\\"\"}");
}

TEST_F(IngestTest, SocketTrust) {
  auto [r1, none] = client_.Send({"a"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoIngestSocket));

  testutil::WriteFileOrDie(sock_, "");
  auto [r2, plain] = client_.Send({"a"});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::Is(plain.error(), ErrUntrustedIngestSocket));
  EXPECT_EQ(plain.error().Message(), "untrusted ingest socket: " + sock_ + " is not a socket");
  fs::remove(sock_);

  if (::geteuid() != 0) GTEST_SKIP() << "changing the socket's owner needs root";
  FakeCollector fake(sock_);
  ASSERT_EQ(::chown(sock_.c_str(), 65534, 65534), 0);
  Client c = client_;
  c.trusted_owner = 4242;
  auto [r3, squatted] = c.Send({"a"});
  ASSERT_FALSE(squatted);
  EXPECT_TRUE(errors::Is(squatted.error(), ErrUntrustedIngestSocket));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(IngestTest, PeerCredentialsAreChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another account needs root";
  // A root-owned socket file served by an ordinary account's process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    // The peer credentials are those of the process at listen().
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(1);
    ::listen(s, 1);
    char ok = 'y';
    ::write(fds[1], &ok, 1);
    int c = ::accept(s, nullptr, nullptr);
    char buf[256];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(fds[0], &ok, 1), 1);
  Client c = client_;
  c.trusted_owner = 4242;
  auto [r, status] = c.Send({"a"});
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), ErrUntrustedIngestSocket)) << status.error().Message();
  EXPECT_NE(status.error().Message().find("served by uid 65534"), std::string::npos);
  int wst = 0;
  ::waitpid(pid, &wst, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(IngestTest, RemoveStaleRemovesOnlyDeadSockets) {
  EXPECT_TRUE(RemoveStale(sock_));  // nothing there
  {
    FakeCollector fake(sock_);
    EXPECT_TRUE(RemoveStale(sock_));
    EXPECT_TRUE(fs::exists(fs::symlink_status(sock_)));  // alive: kept
  }
  // The fake has stopped listening: the file is stale now.
  ASSERT_TRUE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_TRUE(RemoveStale(sock_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  testutil::WriteFileOrDie(sock_, "x");
  EXPECT_FALSE(RemoveStale(sock_));
  EXPECT_TRUE(fs::exists(sock_));
}

Status PermissionDenied(const std::string&) {
  return sys::ErrnoError(EACCES, "open", "/var/log/runtime.jsonl");
}

TEST_F(IngestTest, SpoolFallbackAndLaterDrain) {
  Deliverer d = MakeDeliverer();
  ASSERT_TRUE(d.Applies(log_));
  // No collector and a log this account may not write: the line is spooled.
  auto first = d.WriteOutcome(log_, "{\"n\":1}", PermissionDenied);
  EXPECT_EQ(first.outcome, Outcome::kSpooled);
  EXPECT_TRUE(first.status) << first.status.error().Message();
  auto pending = d.Pending(log_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1);
  // No collector never starts the backoff.
  EXPECT_FALSE(fs::exists(fs::path(d.spool.dir) / ".send-failure"));
  // Spool files are owner-only.
  fs::path dir = d.LogSpoolDir(log_);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "pending.jsonl").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // The collector comes back: the next line goes through and the spool drains.
  FakeCollector fake(sock_);
  fake.Script("{\"accepted\":1,\"processed\":1}\n");
  fake.Script("{\"accepted\":1,\"processed\":1}\n");
  int direct_calls = 0;
  auto second = d.WriteOutcome(log_, "{\"n\":2}", [&](const std::string&) -> Status {
    ++direct_calls;
    return {};
  });
  EXPECT_EQ(second.outcome, Outcome::kCollector);
  EXPECT_TRUE(second.status);
  EXPECT_EQ(direct_calls, 0);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], Request({"{\"n\":2}"}));
  EXPECT_EQ(reqs[1], Request({"{\"n\":1}"}));
  EXPECT_EQ(*d.Pending(log_), 0);
}

TEST_F(IngestTest, DirectWriteDrainsTheSpool) {
  Deliverer d = MakeDeliverer();
  ASSERT_EQ(d.WriteOutcome(log_, "old", PermissionDenied).outcome, Outcome::kSpooled);
  std::vector<std::string> written;
  auto r = d.WriteOutcome(log_, "new", [&](const std::string& l) -> Status {
    written.push_back(l);
    return {};
  });
  EXPECT_EQ(r.outcome, Outcome::kDirect);
  EXPECT_EQ(written, (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(*d.Pending(log_), 0);
}

TEST_F(IngestTest, RejectionMismatchAndUnreachableLogs) {
  Deliverer d = MakeDeliverer();
  FakeCollector fake(sock_);
  fake.Script("{\"rejected\":1,\"processed\":1}\n");
  bool called = false;
  auto rejected = d.WriteOutcome(log_, "x", [&](const std::string&) -> Status {
    called = true;
    return {};
  });
  EXPECT_EQ(rejected.outcome, Outcome::kCollector);
  ASSERT_FALSE(rejected.status);
  EXPECT_TRUE(errors::Is(rejected.status.error(), ErrEventRejected));
  EXPECT_EQ(rejected.status.error().Message(), "the collector rejected the event: event rejected");
  EXPECT_FALSE(called);
  EXPECT_EQ(*d.Pending(log_), 0);

  fake.Script("{\"processed\":0,\"error\":\"log mismatch\"}\n");
  auto mismatch = d.WriteOutcome(log_, "x", PermissionDenied);
  EXPECT_EQ(mismatch.outcome, Outcome::kDirect);
  ASSERT_FALSE(mismatch.status);
  EXPECT_TRUE(errors::Is(mismatch.status.error(), sys::ErrPermission));
  EXPECT_EQ(*d.Pending(log_), 0);

  // A log that is unreachable for another reason is not spooled either.
  fake.Script("{\"processed\":0,\"error\":\"log mismatch\"}\n");
  Deliverer other = d;
  auto unreachable = other.WriteOutcome(
      log_, "x", [](const std::string&) -> Status { return sys::ErrnoError(EIO, "write", "/x"); });
  EXPECT_EQ(unreachable.outcome, Outcome::kDirect);
  EXPECT_FALSE(unreachable.status);
  EXPECT_EQ(*d.Pending(log_), 0);
}

TEST_F(IngestTest, FailuresStartASharedBackoff) {
  Deliverer d = MakeDeliverer();
  FakeCollector fake(sock_);
  fake.Script("garbage\n");
  auto ok = [](const std::string&) -> Status { return {}; };
  EXPECT_EQ(d.WriteOutcome(log_, "a", ok).outcome, Outcome::kDirect);
  EXPECT_TRUE(fs::exists(fs::path(d.spool.dir) / ".send-failure"));
  // Within the backoff the socket is not tried, in this process or another.
  EXPECT_EQ(d.WriteOutcome(log_, "b", ok).outcome, Outcome::kDirect);
  ResetFailureForTesting();
  EXPECT_EQ(d.WriteOutcome(log_, "c", ok).outcome, Outcome::kDirect);
  EXPECT_EQ(fake.Requests().size(), 1u);

  // Backoff off: no marker, the socket is tried every time.
  fs::remove(fs::path(d.spool.dir) / ".send-failure");
  ResetFailureForTesting();
  d.failure_backoff = -1ns;
  fake.Script("garbage\n");
  fake.Script("garbage\n");
  d.WriteOutcome(log_, "d", ok);
  d.WriteOutcome(log_, "e", ok);
  EXPECT_EQ(fake.Requests().size(), 3u);
  EXPECT_FALSE(fs::exists(fs::path(d.spool.dir) / ".send-failure"));
}

TEST_F(IngestTest, PrivilegedOrPrivateMeansDirect) {
  Deliverer d = MakeDeliverer();
  EXPECT_FALSE(d.Applies((Home() / ".wispen" / "endpoint" / "logs" / "runtime.jsonl").string()));
  d.euid = [] { return int64_t{0}; };
  EXPECT_FALSE(d.Applies(log_));
  auto r = d.WriteOutcome(log_, "x", PermissionDenied);
  EXPECT_EQ(r.outcome, Outcome::kDirect);
  EXPECT_FALSE(r.status);
}

TEST_F(IngestTest, SpoolLimits) {
  Spool s;
  s.dir = (TempDir() / "spool").string();
  auto big = s.Append({std::string(65537, 'x')});
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, 1);
  s.max_bytes = 100;
  ASSERT_EQ(*s.Append({std::string(59, 'p')}), 0);  // 60 bytes pending
  auto mixed = s.Append({std::string(49, 'a'), std::string(29, 'b'), "", "x\ny"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, 3);
  auto count = s.Pending();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->lines, 2);
  EXPECT_EQ(count->bytes, 90);
  Spool unset;
  auto none = unset.Append({"a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "localingest: spool directory is not set");
}

TEST_F(IngestTest, DrainSkipsBlankLinesAndKeepsConcurrentAppends) {
  Spool s;
  s.dir = (TempDir() / "spool").string();
  fs::create_directories(s.dir);
  testutil::WriteFileOrDie(fs::path(s.dir) / "pending.jsonl", "a\n\n  \nb\nc\n");
  auto count = s.Pending();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->lines, 3);
  auto h = s.Drain(2, [&](const std::vector<std::string>& lines) -> Handled {
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    // Another process appends meanwhile.
    EXPECT_EQ(*s.Append({"d"}), 0);
    return {2, std::nullopt};
  });
  EXPECT_EQ(h.count, 2);
  EXPECT_FALSE(h.error);
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(s.dir) / "pending.jsonl"), "c\nd\n");

  // While another process holds drain.lock, Drain returns 0 at once.
  auto fd = detail::OpenLockFile((fs::path(s.dir) / "drain.lock").string());
  ASSERT_TRUE(fd);
  ASSERT_EQ(::flock(*fd, LOCK_EX), 0);
  bool sent = false;
  auto busy = s.Drain(10, [&](const std::vector<std::string>&) -> Handled {
    sent = true;
    return {};
  });
  EXPECT_EQ(busy.count, 0);
  EXPECT_FALSE(sent);
  ::close(*fd);

  // A held pending.lock makes an append give up after the lock wait.
  auto pending_fd = detail::OpenLockFile((fs::path(s.dir) / "pending.lock").string());
  ASSERT_TRUE(pending_fd);
  ASSERT_EQ(::flock(*pending_fd, LOCK_EX), 0);
  s.lock_wait = std::chrono::milliseconds(30);
  auto blocked = s.Append({"z"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "lock the spool: context deadline exceeded");
  ::close(*pending_fd);

  auto all = s.Drain(10, [](const std::vector<std::string>& l) -> Handled {
    return {static_cast<int64_t>(l.size()) + 5, std::nullopt};  // clamped
  });
  EXPECT_EQ(all.count, 2);
  EXPECT_FALSE(fs::exists(fs::path(s.dir) / "pending.jsonl"));
}

}  // namespace
}  // namespace wispen::morvellanobserve::localingest
