// `share --follow`: upload the session once, then check it whenever its log
// or source changes (at the latest after the interval) and upload what is
// new until it ends, the user interrupts, or it can no longer be read. Interrupt and terminate reach the loop only as the
// cancellation of its context.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "cmd/share/share_json.h"
#include "internal/handoff/logsessions.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/share_bundle.h"
#include "pkg/morvellanobserve/runtime_helpers.h"

namespace wispen::cmd {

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

struct shareFollowUpdate {
  shareResult result;
  bool final = false;
  bool ended = false;
};
struct shareFollowUpdateJSON {
  std::string trace_id, external_id, shared_url, visibility, harness;
  int64_t event_count = 0, uploaded = 0;
  std::string selected_by;
  bool final = false, ended = false;
};
constexpr auto JsonFields(json::Tag<shareFollowUpdateJSON>) {
  using U = shareFollowUpdateJSON;
  return std::tuple{json::Field{"trace_id", &U::trace_id},
                    json::Field{"external_id", &U::external_id},
                    json::Field{"shared_url", &U::shared_url},
                    json::Field{"visibility", &U::visibility},
                    json::Field{"harness", &U::harness},
                    json::Field{"event_count", &U::event_count},
                    json::Field{"uploaded", &U::uploaded},
                    json::Field{"selected_by", &U::selected_by, json::kOmitEmpty},
                    json::Field{"final", &U::final, json::kOmitEmpty},
                    json::Field{"ended", &U::ended, json::kOmitEmpty}};
}
struct shareFollowDoc {
  shareFollowUpdateJSON data;
  bool ok = true;
};
constexpr auto JsonFields(json::Tag<shareFollowDoc>) {
  return std::tuple{json::Field{"data", &shareFollowDoc::data},
                    json::Field{"ok", &shareFollowDoc::ok}};
}

Status printShareFollow(cli::Command& c, bool first, bool final, bool ended, const shareResult& r) {
  if (handoffBoolFlag(c, "json")) {
    shareFollowDoc doc{{r.TraceID, r.ExternalID, r.SharedURL, r.Visibility, r.Harness, r.EventCount,
                        r.Uploaded, r.SelectedBy, final, ended},
                       true};
    c.OutOrStdout().Write(json::Marshal(doc) + "\n");
    return {};
  }
  cli::Writer& err = c.ErrOrStderr();
  if (first) {
    c.OutOrStdout().Write(r.SharedURL + "\n");
    err.Write(
        fmt::format("{}, {} events. External id: {}\n", r.Visibility, r.EventCount, r.ExternalID));
  } else if (final && ended) {
    err.Write(fmt::format("The session ended; {} holds {} events.\n", r.SharedURL, r.EventCount));
  } else if (final) {
    err.Write(fmt::format("Stopped following; {} holds {} events.\n", r.SharedURL, r.EventCount));
  } else {
    err.Write(fmt::format("Uploaded {} event(s); {} in total.\n", r.Uploaded, r.EventCount));
  }
  return {};
}

// Whether the runtime log records the session's end at or after `latest`.
bool shareLogRecordsEnd(const cli::Command& c, std::chrono::system_clock::time_point latest,
                        const handoff::Session& s) {
  handoff::LogSessionResult r = handoff::LogSession(handoffRuntimeLogPath(c), s.ID, s.Harness);
  if (!r.found || r.ambiguous || r.error || r.session.ID != s.ID ||
      r.session.Harness != s.Harness) {
    return false;
  }
  auto [ended, at] = shareSessionEnd(r.events);
  return ended && at >= latest;
}

// A pass over a session that did not change reuses the key of the pass
// before instead of building the whole payload again: the payload's events
// are a function of the digested inputs.
struct shareFollowMemo {
  std::mutex mu;
  std::string input;
  std::string key;
};
shareFollowMemo& FollowMemo() {
  static shareFollowMemo memo;
  return memo;
}

}  // namespace

std::pair<context::Context, shareSignalStop> defaultShareSignalContext(
    const context::Context& parent) {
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
  shareSignalStop stop_fn = [old, listener, stopped, sig0 = sig[0], sig1 = sig[1], stop0 = stop[0],
                             stop1 = stop[1]] {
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

std::function<std::pair<context::Context, shareSignalStop>(const context::Context&)>
    shareSignalContext = defaultShareSignalContext;

namespace {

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

Status shareWaitForChange(const context::Context& ctx, std::chrono::nanoseconds d,
                          const std::vector<std::string>& watch, bool use_inotify) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  const Steady::time_point deadline = start + d;
  const Steady::time_point earliest = start + kShareFollowMinGap;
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
        std::min<Steady::duration>(deadline - now, kShareFollowPollSlice));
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

Status defaultShareFollowWait(const context::Context& ctx, std::chrono::nanoseconds d,
                              const std::vector<std::string>& watch) {
  return shareWaitForChange(ctx, d, watch, true);
}

std::function<Status(const context::Context&, std::chrono::nanoseconds,
                     const std::vector<std::string>&)>
    shareFollowWait = defaultShareFollowWait;

std::pair<bool, std::chrono::system_clock::time_point> shareSessionEnd(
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

shareFollowStateResult shareFollowState(const cli::Command& c, const shareSubject& subject) {
  shareFollowStateResult out;
  auto plan = prepareShare(c, subject);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  auto [ended, latest] = shareSessionEnd(plan->events);
  if (!ended && !plan->subject.fromLog) {
    ended = shareLogRecordsEnd(c, latest, plan->subject.session);
  }
  out.ended = ended;
  const std::string input = sharePlanEventsDigest(*plan);
  shareFollowMemo& memo = FollowMemo();
  {
    std::lock_guard lock(memo.mu);
    if (!memo.input.empty() && memo.input == input) {
      out.key = memo.key;
      return out;
    }
  }
  share::shareEncodedEvents encoded;
  auto p = encodedPayload(c, *plan, encoded, true);
  if (!p) {
    out.error = p.error();
    return out;
  }
  out.key = encoded.Digest();
  std::lock_guard lock(memo.mu);
  memo.input = input;
  memo.key = out.key;
  return out;
}

Status runShareFollow(cli::Command& c, const account::ShareClient& client,
                      const std::string& visibility, const shareSubject& start) {
  auto interval = c.LookupFlag("interval")->Duration();
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  auto [ctx, stop] = shareSignalContext(context::Context::Background());
  struct StopOnExit {
    shareSignalStop& fn;
    ~StopOnExit() { fn(); }
  } stop_on_exit{stop};

  const bool json_out = handoffBoolFlag(c, "json");
  const bool title_set = [&] {
    const cli::Flag* f = c.LookupFlag("title");
    return f && f->changed;
  }();
  cli::Writer& err = c.ErrOrStderr();
  if (!json_out) {
    err.Write(fmt::format("Following {} session {}, uploading new events every {}. Ctrl+C stops.\n",
                          start.session.Harness, start.session.ID, cli::FormatDuration(interval)));
  }
  shareSubject subject = start;
  std::string last_key;
  shareResult last;
  int64_t successes = 0;
  int read_failures = 0;
  std::string last_warning;
  int attempts_since_end = 0;
  std::optional<Error> last_upload_error;
  bool last_ended = false;
  std::optional<Error> stop_error;
  while (true) {
    std::optional<Error> read_failure;
    if (subject.fromLog) {
      auto again = resolveShareLog(c, subject.session.Harness, subject.session.ID);
      if (again) {
        std::string selected = subject.selectedBy;
        subject = std::move(*again);
        subject.selectedBy = std::move(selected);
      } else {
        read_failure = again.error();
      }
    }
    shareFollowStateResult state = shareFollowState(c, subject);
    const bool state_ok = !state.error;
    // Before the first upload an empty session is waited for, not a failure.
    const bool nothing_yet =
        !state_ok && successes == 0 && errors::Is(*state.error, ErrNothingToShare);
    if (!state_ok && !nothing_yet && !read_failure) read_failure = state.error;
    if (successes > 0) {
      if (read_failure) {
        if (++read_failures >= 5) {
          stop_error = errors::Wrap(
              *read_failure,
              "stopped following: the session could not be read {} times in a row ({} holds {} "
              "events)",
              5, last.SharedURL, last.EventCount);
          break;
        }
        if (read_failure->Message() != last_warning) {
          err.Write(fmt::format("warning: could not read the session, retrying in {}: {}\n",
                                cli::FormatDuration(interval), read_failure->Message()));
          last_warning = read_failure->Message();
        }
      } else {
        read_failures = 0;
        last_warning.clear();
      }
    }
    last_ended = state.ended;
    if (state_ok && state.key != last_key) {
      shareUploadRequest req;
      req.subject = subject;
      req.record = true;
      if (successes == 0) {
        req.visibility = visibility;
        req.visibilitySet = !visibility.empty();
        req.titleSet = title_set;
      }
      Status up = shareUpload(c, ctx, client, req);
      if (!up && isShareRecordError(up.error())) {
        err.Write(fmt::format(
            "warning: the session was shared, but the runtime log was not updated: {}\n",
            shareRecordCause(up.error()).Message()));
        up = {};
      }
      if (up) {
        subject = req.used;
        last = req.result;
        if (Status st = printShareFollow(c, successes == 0, false, state.ended, last); !st) {
          return st;
        }
        ++successes;
        last_key = state.key;
        last_upload_error.reset();
      } else if (!ctx.Done()) {
        if (successes == 0 || errors::Is(up.error(), share::ErrShareSecrets)) return up.error();
        err.Write(fmt::format("warning: upload failed, retrying in {}: {}\n",
                              cli::FormatDuration(interval), up.error().Message()));
        last_upload_error = up.error();
      }
    } else if (successes == 0 && !state_ok && !nothing_yet) {
      return *state.error;
    }
    if (ctx.Done()) break;
    if (state.ended) {
      if (!state_ok || state.key == last_key) break;
      if (++attempts_since_end > 3) {
        Error cause = last_upload_error ? *last_upload_error : errors::New("not uploaded");
        stop_error = errors::Wrap(cause,
                                  "the session ended, but its last events were not uploaded after "
                                  "{} attempts ({} holds {} events)",
                                  4, last.SharedURL, last.EventCount);
        break;
      }
    }
    std::vector<std::string> watch = {handoffRuntimeLogPath(c)};
    if (!subject.session.SourcePath.empty() && subject.session.SourcePath != watch[0]) {
      watch.push_back(subject.session.SourcePath);
    }
    if (!shareFollowWait(ctx, interval, watch)) break;
  }
  if (successes > 0) {
    if (stop_error) return *stop_error;
    return printShareFollow(c, false, true, last_ended, last);
  }
  if (ctx.Done()) return errors::New("stopped before the session had anything to share");
  return errors::Errorf("{} session {} has nothing to share", start.session.Harness,
                        start.session.ID);
}

}  // namespace wispen::cmd
