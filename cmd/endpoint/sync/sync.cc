#include "cmd/endpoint/sync/sync.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

// The interrupt state is process-wide because signal handlers are: a flag
// and a self-pipe that wakes a waiting watch loop. Both are set up by the
// first WatchInterrupt, never at start-up.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
struct sigaction g_prev_int {};
struct sigaction g_prev_term {};

void OnInterrupt(int) {
  g_interrupted.store(true);
  int fd = g_wake_write.load();
  if (fd >= 0) {
    char c = 1;
    int saved = errno;
    ssize_t n = ::write(fd, &c, 1);
    (void)n;
    errno = saved;
  }
}

void DrainWake() {
  int fd = g_wake_read.load();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

WatchInterrupt::WatchInterrupt() {
  if (g_wake_read.load() < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read.store(fds[0]);
      g_wake_write.store(fds[1]);
    }
  }
  DrainWake();
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_prev_int);
  ::sigaction(SIGTERM, &sa, &g_prev_term);
}

WatchInterrupt::~WatchInterrupt() {
  ::sigaction(SIGINT, &g_prev_int, nullptr);
  ::sigaction(SIGTERM, &g_prev_term, nullptr);
  DrainWake();
  g_interrupted.store(false);
}

bool watchInterrupted() { return g_interrupted.load(); }

bool syncUserMode(const cli::Command& c) {
  return c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool();
}

std::string syncLogPath(const std::string& flag, bool user_mode) {
  const std::string requested = sys::TrimSpace(flag).empty() ? std::string() : flag;
  std::string path = endpoint::lifecycle::ResolveRuntimeLog(user_mode, requested).EffectiveLogPath;
  if (path.empty()) path = runtimelog::writer::DefaultPath(user_mode).string();
  return path;
}

std::chrono::milliseconds syncLockWait = std::chrono::minutes(10);

Status checkRotateFloor(int64_t rotate) {
  if (rotate != 0 && rotate < kSyncRotateFloor) {
    return errors::Errorf(
        "--rotate-bytes must be at least {}, the size every Wispen writer rotates the runtime log "
        "at",
        kSyncRotateFloor);
  }
  return {};
}

void addSyncJobsFlag(cli::Command& c) {
  c.Flags().Int("jobs", 0, 0,
                "Threads that decode a session file's lines (0: every core this process may run on)");
}

Status applySyncJobs(const cli::Command& c) {
  cli::Flag* f = c.LookupFlag("jobs");
  if (f == nullptr) return {};
  const int64_t jobs = f->Int();
  if (jobs < 0 || jobs > 4096) {
    return errors::Errorf("invalid --jobs {}: use 0 (every core) or a count of threads", jobs);
  }
  sessionsync::SetReadJobs(static_cast<int>(jobs));
  return {};
}

void addSyncModeFlags(cli::Command& c) {
  c.Flags().Bool("json", 0, false, "Print the result as JSON");
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths");
}

void addSyncRunFlags(cli::Command& c) {
  c.Flags().String("log-path", 0, "", "Runtime JSONL log path (default resolved endpoint log)");
  c.Flags().Bool(
      "print", 0, false,
      "Print mapped events as JSON without writing them or advancing the cursor (dry run)");
  c.Flags().Bool("watch", 0, false,
                 "Sweep continuously on --interval (default: one sweep then exit)");
  c.Flags().Duration("interval", 0, std::chrono::minutes(1), "Sweep interval for --watch");
  c.Flags().Int("rotate-bytes", 0, 0,
                "Rotate the runtime log at this many bytes while this sync writes it (default "
                "10485760, the size every Wispen writer uses; must not be smaller)");
}

void addSyncCommands(cli::Command& group, std::unique_ptr<cli::Command> sync,
                     std::unique_ptr<cli::Command> status,
                     const std::function<void(cli::Command&)>& add_flags, cli::RunFunc sync_run,
                     cli::RunFunc status_run) {
  add_flags(*sync);
  addSyncModeFlags(*sync);
  addSyncRunFlags(*sync);
  // Every collector's sync takes --jobs; those that read line files decode
  // their lines on that many threads.
  if (sync->LookupFlag("jobs") == nullptr) addSyncJobsFlag(*sync);
  sync->silence_usage = true;
  sync->run = std::move(sync_run);
  add_flags(*status);
  addSyncModeFlags(*status);
  status->silence_usage = true;
  status->run = std::move(status_run);
  group.AddCommand(std::move(sync));
  group.AddCommand(std::move(status));
}

void addCursorFileFlag(cli::Command& c, std::string_view file) {
  c.Flags().String("state", 0, "",
                   "Collector cursor file (default ~/.wispen/endpoint/state/" + std::string(file) +
                       ")");
}

void addStoreFlags(cli::Command& c, std::string_view name, std::string_view help,
                   std::string_view cursor_file) {
  c.Flags().String(std::string(name), 0, "", std::string(help));
  addCursorFileFlag(c, cursor_file);
}

void addSessionFilterFlags(cli::Command& c, std::string_view what) {
  c.Flags().String("workspace", 0, "", "Only include sessions whose cwd matches this workspace");
  c.Flags().String("session-id", 0, "", fmt::format("Only include one {} session id", what));
}

std::unique_ptr<cli::Command> newCollectorGroup(const CollectorGroupHelp& help,
                                                const std::function<void(cli::Command&)>& add_flags,
                                                cli::RunFunc sync_run, cli::RunFunc status_run) {
  auto group = std::make_unique<cli::Command>(std::string(help.name), std::string(help.short_help));
  group->long_help = help.long_help;
  auto sync = std::make_unique<cli::Command>("sync", std::string(help.sync_help));
  cli::Command& sync_ref = *sync;
  if (help.sync_retention_help) {
    sync->long_help = fmt::format("{}.\n\n{}", help.sync_help, kSweepRetentionHelp);
  }
  addSyncCommands(*group, std::move(sync),
                  std::make_unique<cli::Command>("status", std::string(help.status_help)),
                  add_flags, std::move(sync_run), std::move(status_run));
  if (help.terse_run_flags) {
    sync_ref.LookupFlag("print")->usage =
        "Print mapped events as JSON without writing them or advancing the cursor";
    sync_ref.LookupFlag("watch")->usage = "Sweep continuously on --interval";
  }
  return group;
}

void reportSyncRetention(cli::Writer& out, int64_t rotated_out, bool limited,
                         std::string_view left) {
  if (limited) {
    out.Print(
        "  stopped before log rotation would move this sweep's own events out of the local view; "
        "{}\n"
        "  The next sweep's events will push these out of the local view (the runtime log's "
        "newest ~60 MiB); its older archives\n"
        "  still hold them for forwarding and the local history. To keep every event in view, "
        "sync in one sweep with a larger --rotate-bytes.\n",
        left);
  }
  if (rotated_out > 0) {
    out.Print(
        "  {} event(s) this sweep wrote were rotated out of the local view (the runtime log's "
        "newest ~60 MiB) by another writer before it finished; its older archives still hold "
        "them\n",
        rotated_out);
  }
}

std::string syncLocalTime(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

bool defaultWatchSleep(std::chrono::nanoseconds d) {
  int fd = g_wake_read.load();
  if (fd < 0) {
    std::this_thread::sleep_for(d);
    return true;
  }
  auto until = std::chrono::steady_clock::now() + d;
  while (!g_interrupted.load()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) {
      std::this_thread::sleep_until(until);
      break;
    }
  }
  return !g_interrupted.load();
}

// The replaceable entry points declared in cmd/endpoint/sync/sync.h, defined once here
// rather than in every file that includes it.
std::function<bool(std::chrono::nanoseconds)> watchSleep = defaultWatchSleep;

}  // namespace wispen::cmd
