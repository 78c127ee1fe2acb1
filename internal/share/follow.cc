// `share --follow`'s signal context, change wait, end test and pass digest.
#include "internal/share/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "pkg/morvellanobserve/share/share_bundle.h"

namespace wispen::share {

namespace mo = morvellanobserve;

namespace {

// The write end of the pipe the signal handler wakes the listener through;
// -1 while nobody listens.
std::atomic<int> g_share_signal_fd{-1};

void OnShareSignal(int) {
  const int saved = errno;
  const int fd = g_share_signal_fd.load();
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// What a watched file is now: identity, size and change time; all zero when
// it cannot be examined.
struct shareFileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const shareFileMark&) const = default;
};

std::vector<shareFileMark> shareFileMarks(const std::vector<std::string>& paths) {
  std::vector<shareFileMark> out;
  for (const std::string& p : paths) {
    struct stat st {};
    shareFileMark m;
    if (::stat(p.c_str(), &st) == 0) {
      m = {st.st_dev, st.st_ino, st.st_size,
           int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace

std::pair<context::Context, std::function<void()>> SignalContext(const context::Context& parent) {
  context::Context ctx = context::Context::WithCancel(parent);
  int sig[2];
  int stop[2];
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return {ctx, [] {}};
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(sig[0]);
    ::close(sig[1]);
    return {ctx, [] {}};
  }
  g_share_signal_fd.store(sig[1]);
  struct sigaction sa {};
  sa.sa_handler = OnShareSignal;
  sigemptyset(&sa.sa_mask);
  auto old = std::make_shared<std::pair<struct sigaction, struct sigaction>>();
  ::sigaction(SIGINT, &sa, &old->first);
  ::sigaction(SIGTERM, &sa, &old->second);
  auto listener = std::make_shared<std::thread>([ctx, sig_r = sig[0], stop_r = stop[0]] {
    pollfd fds[2] = {{sig_r, POLLIN, 0}, {stop_r, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) ctx.Cancel();
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(sig_r, buf, sizeof buf) > 0) {
        }
      }
    }
  });
  auto stopped = std::make_shared<bool>(false);
  std::function<void()> stop_fn = [old, listener, stopped, sig0 = sig[0], sig1 = sig[1],
                                   stop0 = stop[0], stop1 = stop[1]] {
    if (*stopped) return;
    *stopped = true;
    ::sigaction(SIGINT, &old->first, nullptr);
    ::sigaction(SIGTERM, &old->second, nullptr);
    g_share_signal_fd.store(-1);
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop1, &b, 1);
    listener->join();
    for (int fd : {sig0, sig1, stop0, stop1}) ::close(fd);
  };
  return {ctx, stop_fn};
}

Status WaitForChange(const context::Context& ctx, std::chrono::nanoseconds d,
                     const std::vector<std::string>& watch, bool use_inotify) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  const Steady::time_point deadline = start + d;
  const Steady::time_point earliest = start + kFollowMinGap;
  const std::vector<shareFileMark> before = shareFileMarks(watch);
  sys::Fd in;
  if (use_inotify && !watch.empty()) {
    in = sys::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The folders are watched, so that a log rotated or created anew is seen
    // as well as one appended to.
    bool any = false;
    for (const std::string& p : watch) {
      std::string dir = std::filesystem::path(p).parent_path().string();
      if (dir.empty()) dir = ".";
      if (in && ::inotify_add_watch(in.get(), dir.c_str(),
                                    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO |
                                        IN_DELETE | IN_ATTRIB) >= 0) {
        any = true;
      }
    }
    if (!any) in = sys::Fd();
  }
  bool changed = false;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    const Steady::time_point now = Steady::now();
    if (now >= deadline) return {};
    if (changed && now >= earliest) return {};
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Steady::duration>(deadline - now, kFollowPollSlice));
    if (changed) {
      slice = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now) +
              std::chrono::milliseconds(1);
    }
    if (in && !changed) {
      // Short slices so that the context's end is seen soon.
      pollfd pfd{in.get(), POLLIN, 0};
      const int timeout = static_cast<int>(std::min<int64_t>(slice.count(), 100));
      const int n = ::poll(&pfd, 1, std::max(timeout, 1));
      if (n > 0) {
        alignas(inotify_event) char buf[4096];
        while (::read(in.get(), buf, sizeof buf) > 0) {
        }
        changed = shareFileMarks(watch) != before;
      }
      continue;
    }
    if (ctx.WaitFor(std::chrono::duration_cast<context::Clock::duration>(
            std::max(slice, std::chrono::milliseconds(1))))) {
      return ctx.Err();
    }
    if (!changed) changed = shareFileMarks(watch) != before;
  }
}

std::pair<bool, std::chrono::system_clock::time_point> SessionEnd(
    const std::vector<mo::Event>& events) {
  bool ended = false;
  std::chrono::system_clock::time_point latest{};
  bool any = false;
  for (const mo::Event& e : events) {
    if (mo::IsWispenOnlyAction(e.event.action)) continue;
    ended = e.event.action == "session.ended";
    auto t = mo::ParseTimestamp(e.timestamp);
    if (!t) continue;
    const auto at = t->ToTimePoint();
    if (!any || at > latest) latest = at;
    any = true;
  }
  return {ended, latest};
}

std::string PlanDigest(std::string_view directory, std::string_view key, const shareForwarding& fwd,
                       const std::vector<mo::Event>& events, bool carried_only) {
  crypto::Hasher h(crypto::Hasher::Algorithm::kSha256);
  auto part = [&](std::string_view s) {
    h.Update(std::to_string(s.size()));
    h.Update(":");
    h.Update(s);
  };
  part(directory);
  part(mo::ShareHomeDir());
  part(key);
  part(fwd.metadataOnly ? "metadata" : "standard");
  part(fwd.hash);
  part(fwd.key);
  part(carried_only ? "carried" : "all");
  for (const mo::Event& e : events) {
    if (!carried_only || mo::ShareProjects(e)) part(mo::MarshalEvent(e));
  }
  return h.Final();
}

}  // namespace wispen::share
