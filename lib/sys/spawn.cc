#include "lib/sys/spawn.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "lib/sys/process.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::sys {

Result<pid_t> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Error("spawn: no program given");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) {
      return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    }
    program = *found;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, raw.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError(rc, "fork/exec", program);
  return pid;
}

Status WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    switch (WTERMSIG(status)) {
      case SIGKILL:
        return Error("signal: killed");
      case SIGTERM:
        return Error("signal: terminated");
      case SIGINT:
        return Error("signal: interrupt");
      default:
        return Error(fmt::format("signal: {}", WTERMSIG(status)));
    }
  }
  return Error(fmt::format("wait status {}", status));
}

Result<int> WaitPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(errno, fmt::format("wait {}", pid));
  }
  return status;
}

}  // namespace wispen::sys
