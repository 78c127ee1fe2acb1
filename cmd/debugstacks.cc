// The WISPEN_DEBUG_STACKS_AFTER timer: a diagnostic for runs that hang. When
// it fires, each thread of the process is asked (by a signal) to record its
// own backtrace, and the timer thread prints them all in one text.
#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "cmd/root.h"

namespace wispen::cmd {

namespace {

constexpr const char* kVariable = "WISPEN_DEBUG_STACKS_AFTER";
constexpr size_t kMaxDump = 64u << 20;
constexpr int kMaxFrames = 128;

pid_t Gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// One capture at a time: the timer fires once per process.
std::atomic<pid_t> g_target{0};
std::atomic<int> g_done{0};
void* g_frames[kMaxFrames];
int g_count = 0;

void OnStackSignal(int) {
  int saved = errno;
  if (g_target.load(std::memory_order_acquire) == Gettid()) {
    g_count = ::backtrace(g_frames, kMaxFrames);
    g_done.store(1, std::memory_order_release);
  }
  errno = saved;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return out;
}

std::string ThreadName(pid_t tid) {
  auto name = sys::ReadFile(fmt::format("/proc/self/task/{}/comm", tid));
  if (!name) return "?";
  return std::string(sys::TrimSpace(*name));
}

void AppendFrames(std::string* out, void* const* frames, int count) {
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    if (symbols) {
      *out += fmt::format("  {}\n", symbols[i]);
    } else {
      *out += fmt::format("  {}\n", frames[i]);
    }
  }
  std::free(symbols);
}

std::string CaptureStacks() {
  std::string dump;
  // The first backtrace may load the unwinder; do that here, not in a handler.
  void* own[kMaxFrames];
  int own_count = ::backtrace(own, kMaxFrames);

  int sig = SIGRTMIN + 3;
  struct sigaction action {
  }, previous{};
  action.sa_handler = OnStackSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  bool installed = ::sigaction(sig, &action, &previous) == 0;

  pid_t self = Gettid();
  pid_t pid = ::getpid();
  for (pid_t tid : Threads()) {
    if (dump.size() >= kMaxDump) break;
    dump += fmt::format("thread {} ({}){}:\n", tid, ThreadName(tid),
                        tid == pid ? " main" : (tid == self ? " timer" : ""));
    if (tid == self) {
      AppendFrames(&dump, own, own_count);
      continue;
    }
    if (!installed) {
      dump += "  (stack not captured)\n";
      continue;
    }
    g_done.store(0, std::memory_order_relaxed);
    g_target.store(tid, std::memory_order_release);
    bool got = false;
    if (::syscall(SYS_tgkill, pid, tid, sig) == 0) {
      for (int i = 0; i < 200 && !got; ++i) {
        got = g_done.load(std::memory_order_acquire) == 1;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    g_target.store(0, std::memory_order_release);
    if (got) {
      AppendFrames(&dump, g_frames, g_count);
    } else {
      dump += "  (stack not captured: the thread did not answer)\n";
    }
  }
  if (installed) ::sigaction(sig, &previous, nullptr);
  if (dump.size() > kMaxDump) dump.resize(kMaxDump);
  return dump;
}

}  // namespace

bool startDebugStackTimer(cli::Writer& writer) {
  auto text = sys::Getenv(kVariable);
  if (!text) return false;
  auto after = cli::ParseDuration(sys::TrimSpace(*text));
  if (!after || after->count() <= 0) return false;
  std::chrono::nanoseconds wait = *after;
  cli::Writer* out = &writer;
  std::thread([wait, out] {
    std::this_thread::sleep_for(wait);
    std::string dump = CaptureStacks();
    out->Write(
        fmt::format("wispen: still running after {} ({}); stacks of all threads follow\n{}\n",
                    cli::FormatDuration(wait), kVariable, dump));
  }).detach();
  return true;
}

}  // namespace wispen::cmd
