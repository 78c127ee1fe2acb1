#include "lib/sys/stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <fmt/core.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/sys/sys.h"

namespace wispen::sys {

namespace {

constexpr int kMaxStackFrames = 128;

pid_t StackThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// One capture at a time: the thread asked, whether it answered, its frames.
std::atomic<pid_t> g_stack_target{0};
std::atomic<int> g_stack_done{0};
void* g_stack_frames[kMaxStackFrames];
int g_stack_count = 0;

// The asked thread claims its turn (the target turns negative) before it
// writes the frames, so a handler running after the asker gave up on it
// writes nothing the next capture reads.
void OnStackSignal(int) {
  int saved = errno;
  pid_t me = StackThreadId();
  pid_t expected = me;
  if (g_stack_target.compare_exchange_strong(expected, -me, std::memory_order_acq_rel)) {
    g_stack_count = ::backtrace(g_stack_frames, kMaxStackFrames);
    g_stack_done.store(1, std::memory_order_release);
  }
  errno = saved;
}

std::vector<pid_t> ProcessThreadIds() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return out;
}

std::string StackThreadName(pid_t tid) {
  auto name = ReadFile(fmt::format("/proc/self/task/{}/comm", tid));
  if (!name) return "?";
  return std::string(TrimSpace(*name));
}

void AppendStackFrames(std::string* out, void* const* frames, int count) {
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

}  // namespace

std::string CaptureThreadStacks(std::string_view self_label, size_t max_bytes) {
  std::string dump;
  // The first backtrace may load the unwinder; do that here, not in a handler.
  void* own[kMaxStackFrames];
  int own_count = ::backtrace(own, kMaxStackFrames);

  int sig = SIGRTMIN + 3;
  struct sigaction action {
  }, previous{};
  action.sa_handler = OnStackSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  bool installed = ::sigaction(sig, &action, &previous) == 0;

  pid_t self = StackThreadId();
  pid_t pid = ::getpid();
  bool all_answered = true;
  for (pid_t tid : ProcessThreadIds()) {
    if (dump.size() >= max_bytes) break;
    dump += fmt::format("thread {} ({}){}:\n", tid, StackThreadName(tid),
                        tid == pid ? " main" : (tid == self ? self_label : ""));
    if (tid == self) {
      AppendStackFrames(&dump, own, own_count);
      continue;
    }
    if (!installed) {
      dump += "  (stack not captured)\n";
      continue;
    }
    g_stack_done.store(0, std::memory_order_relaxed);
    g_stack_target.store(tid, std::memory_order_release);
    bool got = false;
    if (::syscall(SYS_tgkill, pid, tid, sig) == 0) {
      for (int i = 0; i < 200 && !got; ++i) {
        got = g_stack_done.load(std::memory_order_acquire) == 1;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!got) {
      // Given up on, unless the handler claimed its turn meanwhile: then its
      // frames are on their way.
      pid_t expected = tid;
      if (!g_stack_target.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        while (g_stack_done.load(std::memory_order_acquire) != 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        got = true;
      } else {
        all_answered = false;
      }
    }
    g_stack_target.store(0, std::memory_order_release);
    if (got) {
      AppendStackFrames(&dump, g_stack_frames, g_stack_count);
    } else {
      dump += "  (stack not captured: the thread did not answer)\n";
    }
  }
  // A thread that did not answer may still have the signal pending (it
  // blocks it, or is stuck): the default action of a real-time signal ends
  // the process, so the handler, which then does nothing, stays.
  if (installed && all_answered) ::sigaction(sig, &previous, nullptr);
  if (dump.size() > max_bytes) dump.resize(max_bytes);
  return dump;
}

void DumpStacksAfter(std::chrono::nanoseconds after,
                     std::function<void(const std::string&)> sink) {
  std::thread([after, sink = std::move(sink)] {
    std::this_thread::sleep_for(after);
    sink(CaptureThreadStacks(" timer"));
  }).detach();
}

}  // namespace wispen::sys
