#include "runtimes/cowork/cmd/tunnel.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/sys/process.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::runtimes::cowork::tunnel {

namespace {

// ngrok's log lines are read up to this length; a longer line is skipped.
constexpr size_t kNgrokMaxLine = 64 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// The exit of a reaped process as an error: none for status 0.
errors::Status ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  return Error("ngrok ended in an unknown way");
}

int WaitPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void WriteByte(int fd) {
  const char b = 1;
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

// The signal pipe of the one Wait that is subscribed.
std::atomic<int> g_tunnel_signal_fd{-1};

void OnTunnelSignal(int) {
  const int saved = errno;
  int fd = g_tunnel_signal_fd.load();
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Interrupt and terminate go to the signal pipe while this lives.
class TunnelSignals {
 public:
  TunnelSignals() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    g_tunnel_signal_fd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnTunnelSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~TunnelSignals() {
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_tunnel_signal_fd.store(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  TunnelSignals(const TunnelSignals&) = delete;
  TunnelSignals& operator=(const TunnelSignals&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

// What the reader task hands the command's task: each one-slot, set once.
struct ngrokTunnel::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> url;
  std::optional<Error> failure;
};

namespace {

// Reads ngrok's output to its end (or until told to stop on `stop_fd`), so
// that ngrok never blocks on a full pipe; reports the first URL and, at the
// end, why the output ended. Owns `fd`.
void ReadNgrokOutput(int fd, int stop_fd, std::shared_ptr<ngrokTunnel::Shared> shared) {
  std::string line;
  bool skipping = false;  // inside a line longer than kNgrokMaxLine
  bool url_sent = false;
  auto take_line = [&] {
    if (!skipping && !url_sent) {
      std::string_view view(line);
      if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
      std::string url = ngrokURLFromLine(view);
      if (!url.empty()) {
        url_sent = true;
        std::lock_guard lock(shared->mu);
        shared->url = std::move(url);
        shared->cv.notify_all();
      }
    }
    line.clear();
    skipping = false;
  };
  auto finish = [&](std::optional<Error> failure) {
    if (failure) {
      std::lock_guard lock(shared->mu);
      if (!shared->failure) shared->failure = std::move(*failure);
      shared->cv.notify_all();
    }
    ::close(fd);
  };
  char buf[16 * 1024];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(Error("read ngrok output: " + ErrnoText(errno)));
    }
    if (fds[1].revents != 0) return finish(std::nullopt);
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return finish(Error("read ngrok output: " + ErrnoText(errno)));
    }
    if (n == 0) {
      if (!line.empty()) take_line();
      return finish(Error("ngrok exited before reporting a public URL"));
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + part.size() > kNgrokMaxLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      take_line();
      chunk.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

std::string ngrokURLFromLine(std::string_view line) {
  constexpr std::string_view kKey = "url=";
  constexpr std::string_view kScheme = "https://";
  auto stops = [](char ch) {
    return ch == '"' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
  };
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    size_t p = at + kKey.size();
    if (p < line.size() && line[p] == '"') ++p;
    if (line.substr(p, kScheme.size()) != kScheme) continue;
    size_t end = p + kScheme.size();
    while (end < line.size() && !stops(line[end])) ++end;
    if (end == p + kScheme.size()) continue;
    return std::string(line.substr(p, end - p));
  }
  return "";
}

ngrokTunnel::ngrokTunnel(pid_t pid, int stop_fd, int stop_read_fd, std::thread reader,
                         std::shared_ptr<Shared> shared)
    : pid_(pid),
      stop_fd_(stop_fd),
      stop_read_fd_(stop_read_fd),
      reader_(std::move(reader)),
      shared_(std::move(shared)) {}

ngrokTunnel::~ngrokTunnel() { killAndReap(); }

void ngrokTunnel::endReader() {
  if (reader_.joinable()) {
    WriteByte(stop_fd_);
    reader_.join();
  }
  for (int* fd : {&stop_fd_, &stop_read_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ngrokTunnel::killAndReap() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    WaitPid(pid_);
    reaped_ = true;
  }
  endReader();
}

errors::Status ngrokTunnel::Stop() {
  if (pid_ <= 0 || reaped_) {
    endReader();
    return {};
  }
  errors::Status result;
  if (::kill(pid_, SIGKILL) != 0) result = Error("kill ngrok: " + ErrnoText(errno));
  WaitPid(pid_);
  reaped_ = true;
  endReader();
  return result;
}

errors::Status ngrokTunnel::Wait(const context::Context& ctx) {
  if (pid_ <= 0 || reaped_) return {};
  TunnelSignals signals;
  int exit_pipe[2];
  if (::pipe2(exit_pipe, O_CLOEXEC) != 0) return Error("wait for ngrok: " + ErrnoText(errno));
  // The exit waiter owns nothing but the wait on the process.
  auto exit_status = std::make_shared<int>(0);
  std::thread waiter([pid = pid_, exit_status, done = exit_pipe[1]] {
    *exit_status = WaitPid(pid);
    WriteByte(done);
  });
  auto wait_exit = [&] {
    char b;
    while (::read(exit_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    waiter.join();
    reaped_ = true;
    ::close(exit_pipe[0]);
    ::close(exit_pipe[1]);
  };
  errors::Status result;
  while (true) {
    pollfd fds[2] = {{exit_pipe[0], POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    int ready = ::poll(fds, signals.fd() >= 0 ? 2 : 1, 100);
    if (ready < 0 && errno != EINTR) {
      ::kill(pid_, SIGKILL);
      wait_exit();
      result = Error("wait for ngrok: " + ErrnoText(errno));
      break;
    }
    if (ready > 0 && fds[0].revents != 0) {
      wait_exit();
      result = ExitError(*exit_status);
      break;
    }
    if (ready > 0 && signals.fd() >= 0 && fds[1].revents != 0) {
      ::kill(pid_, SIGINT);  // a failure to deliver it changes nothing
      wait_exit();
      break;
    }
    if (ctx.Done()) {
      ::kill(pid_, SIGKILL);
      wait_exit();
      result = ctx.Err();
      break;
    }
  }
  endReader();
  return result;
}

Result<std::unique_ptr<ngrokTunnel>> startNgrokTunnel(const context::Context& ctx, int port,
                                                      std::string_view user,
                                                      std::string_view password) {
  sys::LookPathOptions look;
  look.absolute_dirs_only = true;
  std::optional<std::string> program = sys::LookPath("ngrok", look);
  if (!program) {
    return Error(
        "ngrok was not found on PATH; install ngrok or use --endpoint with a public HTTPS "
        "collector");
  }
  const std::vector<std::string> argv = {"ngrok",
                                         "http",
                                         std::to_string(port),
                                         "--basic-auth",
                                         std::string(user) + ":" + std::string(password),
                                         "--host-header=rewrite",
                                         "--log",
                                         "stdout",
                                         "--log-format",
                                         "logfmt"};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error("ngrok output pipe: " + ErrnoText(errno));
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error("ngrok output pipe: " + ErrnoText(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_err =
      ::posix_spawn(&pid, program->c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawn_err != 0) {
    ::close(out[0]);
    ::close(stop[0]);
    ::close(stop[1]);
    return Error("start ngrok: " + ErrnoText(spawn_err));
  }
  auto shared = std::make_shared<ngrokTunnel::Shared>();
  std::thread reader(ReadNgrokOutput, out[0], stop[0], shared);
  auto tunnel = std::make_unique<ngrokTunnel>(pid, stop[1], stop[0], std::move(reader), shared);

  const auto deadline = std::chrono::steady_clock::now() + ngrokURLWait;
  std::unique_lock lock(shared->mu);
  while (true) {
    if (shared->url) {
      // The reader goes on draining ngrok's output for the tunnel's life.
      tunnel->URL = *shared->url;
      return tunnel;
    }
    std::optional<Error> failure;
    if (ctx.Done()) {
      failure = ctx.Err().error();
    } else if (shared->failure) {
      failure = *shared->failure;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      failure = Error("timed out waiting for ngrok public URL");
    }
    if (failure) {
      lock.unlock();
      tunnel->killAndReap();
      return std::move(*failure);
    }
    shared->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace wispen::runtimes::cowork::tunnel
