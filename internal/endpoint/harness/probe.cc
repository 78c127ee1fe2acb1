// Executable lookup and the bounded version probe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::endpoint::harness {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child to end without reaping it, at most until `deadline`;
// true when it ended. Leaving it unreaped keeps its process-group id taken
// until the group is killed.
bool WaitEnded(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // A process descriptor becomes readable when the process ends, so the wait
  // needs no polling; without one (an old kernel) poll the state.
  sys::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (int pause_us = 100;; pause_us = std::min(pause_us * 2, 2000)) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) return true;
    if (rc != 0 && errno != EINTR) return true;  // nothing to wait for
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      ::usleep(static_cast<useconds_t>(pause_us));
    }
  }
}

}  // namespace

std::string DefaultLookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return "";
  const std::string path_var = sys::GetenvOr("PATH");
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    start = end + 1;
    // An empty entry means the working folder and a relative one depends on
    // it: neither is searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (end == path_var.size()) break;
  }
  return "";
}

std::string DefaultCommandVersion(const std::string& path) {
  const std::string unknown = "unknown";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unknown;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the whole group (children included) can be ended.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::string arg0 = path;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return unknown;
  }

  const auto deadline = std::chrono::steady_clock::now() + versionProbeTimeout;
  std::string output;
  bool eof = false;
  bool timed_out = false;
  char buf[4096];
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      eof = true;
    } else if (got == 0) {
      eof = true;
    } else if (output.size() < (1u << 20)) {
      output.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(fds[0]);
  bool ended = !timed_out && WaitEnded(pid, deadline);
  // The group id stays the leader's until it is reaped, so this reaches
  // every process still in the group and nothing else.
  ::kill(-pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return unknown;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return unknown;
  return std::string(sys::TrimSpace(output));
}

void detectExecutable(Harness& h, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    std::string found = lookPath(name);
    if (found.empty()) continue;
    h.Detected = true;
    h.ExecutablePath = found;
    h.Version = commandVersion(found);
    return;
  }
}

}  // namespace wispen::endpoint::harness
