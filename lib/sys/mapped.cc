#include "lib/sys/mapped.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace wispen::sys {
namespace {

// What a guarded read on this thread jumps back to, and the mapping whose
// faults it takes. Only a pointer is thread-local: the buffer lives in the
// reading frame.
struct ReadGuard {
  sigjmp_buf env;
  const char* begin;
  const char* end;
  ReadGuard* outer;  // the guarded read this one runs within, if any
};

thread_local ReadGuard* t_read_guard = nullptr;

// The views alive in the process, and the SIGBUS action before the first.
struct BusHandlerState {
  std::mutex mu;
  int views = 0;
  struct sigaction previous {};
};

BusHandlerState& BusState() {
  static auto* state = new BusHandlerState();
  return *state;
}

void OnMappedBus(int sig, siginfo_t* info, void* context) {
  const auto* at = static_cast<const char*>(info->si_addr);
  // The innermost guarded read of this thread whose view holds the address
  // is abandoned, with any read it made inside it.
  for (ReadGuard* guard = t_read_guard; guard != nullptr && info->si_code > 0;
       guard = guard->outer) {
    if (at >= guard->begin && at < guard->end) {
      t_read_guard = guard->outer;
      siglongjmp(guard->env, 1);
    }
  }
  // Not a fault of a guarded read: the action from before the views takes
  // it. A handler of its own is called (its mask and flags aside). A signal
  // another process sent stays ignored when it was, the views keeping this
  // handler. Otherwise that action is put back: a fault recurs when this
  // returns and meets it (the kernel ends a process that ignores a fault),
  // and a sent signal is raised again (the handler runs with SIGBUS
  // unblocked, so it is delivered at once). The handler member is read
  // before the flags: SIG_DFL and SIG_IGN are no function, whatever the
  // flags say.
  const struct sigaction& previous = BusState().previous;
  const auto handler = previous.sa_handler;
  if (handler != SIG_DFL && handler != SIG_IGN) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(sig, info, context);
    } else {
      handler(sig);
    }
    return;
  }
  if (handler == SIG_IGN && info->si_code <= 0) return;
  ::sigaction(sig, &previous, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

}  // namespace

std::optional<MappedRange> MappedRange::Map(int fd, int64_t offset, size_t length) {
  if (length == 0 || offset < 0) return std::nullopt;
  static const auto page = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
  const int64_t aligned = offset - offset % page;
  const size_t mapped = length + static_cast<size_t>(offset - aligned);
  void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return std::nullopt;
  BusHandlerState& state = BusState();
  {
    std::lock_guard lock(state.mu);
    if (state.views == 0) {
      // SA_NODEFER: the jump back leaves the handler without restoring a
      // signal mask, so SIGBUS must not be blocked while it runs.
      struct sigaction action {};
      action.sa_sigaction = OnMappedBus;
      action.sa_flags = SA_SIGINFO | SA_NODEFER;
      sigemptyset(&action.sa_mask);
      if (::sigaction(SIGBUS, &action, &state.previous) != 0) {
        ::munmap(base, mapped);
        return std::nullopt;
      }
    }
    ++state.views;
  }
  return MappedRange(base, mapped, static_cast<const char*>(base) + (offset - aligned), length);
}

MappedRange::MappedRange(MappedRange&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

MappedRange::~MappedRange() {
  if (base_ == nullptr) return;
  ::munmap(base_, mapped_);
  BusHandlerState& state = BusState();
  std::lock_guard lock(state.mu);
  if (--state.views == 0) ::sigaction(SIGBUS, &state.previous, nullptr);
}

bool MappedRange::ReadGuarded(void (*call)(void*), void* arg) const {
  ReadGuard guard;
  guard.begin = static_cast<const char*>(base_);
  guard.end = guard.begin + mapped_;
  ReadGuard* const outer = t_read_guard;
  guard.outer = outer;
  // No signal mask is saved: saving it is a system call at every read.
  if (sigsetjmp(guard.env, 0) != 0) {
    t_read_guard = outer;
    return false;
  }
  t_read_guard = &guard;
  call(arg);
  t_read_guard = outer;
  return true;
}

}  // namespace wispen::sys
