#include "lib/sys/process.h"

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
#include <mutex>

#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::sys {

bool RunResult::Succeeded() const {
  return started() && ended && !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunResult::ExitCode() const {
  return started() && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunResult::TermSignal() const {
  return started() && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

using Steady = std::chrono::steady_clock;

int MillisUntil(Steady::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Steady::now()).count();
  if (left < 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left) + 1;
}

// Closes both ends of the pipes made so far.
struct Pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ~Pipes() {
    for (auto& p : fds) {
      for (int fd : p) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
  int Take(int i, int end) {
    int fd = fds[i][end];
    fds[i][end] = -1;
    return fd;
  }
  void Close(int i, int end) {
    if (fds[i][end] >= 0) ::close(fds[i][end]);
    fds[i][end] = -1;
  }
};

// True once the child has ended, without reaping it.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (w == 0) return info.si_pid == pid;
  return errno != EINTR;  // nothing left to wait for
}

}  // namespace

RunResult RunProgram(const RunOptions& options) {
  RunResult result;
  if (options.argv.empty()) {
    result.start_error = EINVAL;
    return result;
  }
  const bool with_input = options.input.has_value();
  const bool capture_err = options.stderr_to == RunOptions::Stderr::kCapture;
  if (with_input) {
    static std::once_flag ignore_pipe;
    std::call_once(ignore_pipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  }
  // 0: standard input, 1: standard output, 2: standard error.
  Pipes pipes;
  for (int i = 0; i < 3; ++i) {
    if ((i == 0 && !with_input) || (i == 2 && !capture_err)) continue;
    if (::pipe2(pipes.fds[i], O_CLOEXEC) != 0) {
      result.start_error = errno;
      return result;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0][0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.fds[1][1], 1);
  switch (options.stderr_to) {
    case RunOptions::Stderr::kNull:
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case RunOptions::Stderr::kMerge:
      posix_spawn_file_actions_adddup2(&actions, pipes.fds[1][1], 2);
      break;
    case RunOptions::Stderr::kCapture:
      posix_spawn_file_actions_adddup2(&actions, pipes.fds[2][1], 2);
      break;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program starts with no signal blocked and the usual dispositions of
  // the signals a caller may have set aside for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  if (options.own_group) posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<std::string> args = options.argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> env_raw;
  char** envp = environ;
  if (options.env) {
    env_copy = *options.env;
    for (auto& e : env_copy) env_raw.push_back(e.data());
    env_raw.push_back(nullptr);
    envp = env_raw.data();
  }
  pid_t pid = -1;
  int rc = options.search_path
               ? ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, raw.data(), envp)
               : ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, raw.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  pipes.Close(0, 0);
  pipes.Close(1, 1);
  pipes.Close(2, 1);
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  if (options.on_start) options.on_start();

  Fd in_fd(pipes.Take(0, 1));
  Fd out_fd(pipes.Take(1, 0));
  Fd err_fd(pipes.Take(2, 0));
  std::string_view input = with_input ? *options.input : std::string_view();
  size_t written = 0;
  if (in_fd) {
    ::fcntl(in_fd.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) in_fd = Fd();
  }
  // The end of the program is seen through a process descriptor where the
  // kernel has them, else by waking now and then.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const std::optional<Steady::time_point> deadline =
      options.deadline ? std::optional(Steady::now() + *options.deadline) : std::nullopt;
  std::optional<Steady::time_point> grace_until;
  char buf[8192];
  auto drain = [&](Fd& fd, std::string& into) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      size_t room = options.max_output - std::min(options.max_output, into.size());
      into.append(buf, std::min(room, static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd = Fd();
    }
  };
  for (;;) {
    if (!result.ended && HasEnded(pid)) {
      result.ended = true;
      grace_until = Steady::now() + options.grace;
    }
    const bool pipes_open = out_fd || err_fd;
    if (result.ended && !pipes_open) break;
    if (!result.ended &&
        ((deadline && Steady::now() >= *deadline) || (options.stop && options.stop()))) {
      result.timed_out = true;
      break;
    }
    if (result.ended && Steady::now() >= *grace_until) break;

    pollfd p[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_fd) p[out_i = n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd) p[err_i = n++] = {err_fd.get(), POLLIN, 0};
    if (in_fd) p[in_i = n++] = {in_fd.get(), POLLOUT, 0};
    if (!result.ended && pidfd) p[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    int timeout = -1;
    if (result.ended) {
      timeout = MillisUntil(*grace_until);
    } else if (deadline) {
      timeout = MillisUntil(*deadline);
    }
    if (!result.ended && (!pidfd || options.stop)) {
      timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    }
    int ready = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (in_i >= 0 && (p[in_i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::write(in_fd.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A program that closed its input has read all it wants.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) in_fd = Fd();
    }
    if (out_i >= 0 && (p[out_i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drain(out_fd, result.output);
    }
    if (err_i >= 0 && (p[err_i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drain(err_fd, result.error_output);
    }
  }
  result.output_complete = !out_fd && !err_fd;
  in_fd = Fd();
  out_fd = Fd();
  err_fd = Fd();
  if (options.own_group) {
    // The group id stays the leader's until it is reaped, so this reaches
    // every process still in the group and nothing else.
    ::kill(-pid, SIGKILL);
  } else if (result.timed_out) {
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> LookPath(std::string_view name, const LookPathOptions& options) {
  auto usable = [&](const std::string& candidate) {
    return options.accept ? options.accept(candidate) : IsExecutableFile(candidate);
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (options.allow_slash && usable(path)) return path;
    return std::nullopt;
  }
  const std::string path_var = GetenvOr("PATH", options.path_default);
  size_t start = 0;
  for (;;) {
    size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? end : end - start);
    bool skip = options.absolute_dirs_only && (dir.empty() || dir[0] != '/');
    if (!skip) {
      if (dir.empty()) dir = ".";
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
      if (usable(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace wispen::sys
