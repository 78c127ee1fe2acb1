// The supervised backend: the collector as a detached child recorded in
// collector.pid, for hosts (or modes) without a service manager.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/statefile/statefile.h"

extern char** environ;

namespace wispen::endpoint::service {

namespace fs = std::filesystem;

namespace detail {

constexpr auto JsonFields(json::Tag<supervisedState>) {
  return json::List{json::Field{"pid", &supervisedState::PID},
                    json::Field{"program", &supervisedState::Program},
                    json::Field{"config_path", &supervisedState::ConfigPath},
                    json::Field{"started_at", &supervisedState::StartedAt},
                    json::Field{"started_program", &supervisedState::StartedProgram,
                                json::kOmitEmpty}};
}

namespace {

std::string NowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys::Now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParsePID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

// Opens collector.out for appending; -1 when it cannot be (the child then
// writes to /dev/null). A link or other non-regular file is not followed.
int OpenOutput(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Signal(int64_t pid, int sig) {
  // The child leads its own session and process group; a recorded process
  // that does not lead one is signalled alone.
  if (::kill(static_cast<pid_t>(-pid), sig) != 0) ::kill(static_cast<pid_t>(pid), sig);
}

class SupervisedBackend : public backend {
 public:
  bool available() const override { return true; }
  service::Kind kind() const override { return service::Kind(kKindNone); }
  std::string label(bool user) const override {
    return user ? "wispen-collector-user" : "wispen-collector";
  }
  std::string unsupportedReason() const override { return ""; }
  Result<std::string> unitPath(bool user) const override {
    return SupervisedPIDFile(user).string();
  }

  Result<std::string> writeUnit(bool user, const std::string& program,
                                const std::string& config_path) const override {
    fs::path path = SupervisedPIDFile(user);
    if (auto ok = ensureDir(path); !ok) return ok.error();
    auto present = readSupervisedState(path);
    supervisedState next;
    next.Program = program;
    next.ConfigPath = config_path;
    if (present && running(*present)) {
      next.PID = present->PID;
      next.StartedAt = present->StartedAt;
      next.StartedProgram = present->StartedProgram;
    }
    if (auto ok = writeSupervisedState(path, next); !ok) return ok.error();
    return path.string();
  }

  errors::Status load(bool user) const override {
    fs::path path = SupervisedPIDFile(user);
    auto state = readSupervisedState(path);
    if (!state) {
      return errors::Wrap(state.error(), "no supervised collector recorded; run endpoint install first");
    }
    if (state->Program.empty()) return errors::New("supervised collector has no recorded program path");
    if (running(*state)) return {};

    int out = OpenOutput(supervisedLogPath(user));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out, 1);
      posix_spawn_file_actions_adddup2(&fa, out, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> argv{state->Program, "--config", state->ConfigPath};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, state->Program.c_str(), &fa, &attr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      if (out >= 0) ::close(out);
      return errors::Wrap(sys::ErrnoError(rc, "fork/exec " + state->Program),
                          "start supervised collector");
    }
    // Collect the child's exit while this process lives.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    state->PID = pid;
    state->StartedAt = NowRFC3339();
    state->StartedProgram = state->Program;
    auto written = writeSupervisedState(path, *state);
    if (out >= 0) ::close(out);
    return written;
  }

  errors::Status unload(bool user) const override {
    fs::path path = SupervisedPIDFile(user);
    auto state = readSupervisedState(path);
    if (!state) return {};
    if (!running(*state)) {
      state->PID = 0;
      (void)writeSupervisedState(path, *state);
      return {};
    }
    // From here on wait for the process itself: while it exits its program
    // image is already unreadable, so `running` would call it stopped early.
    Signal(state->PID, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + SupervisedStopGrace;
    while (pidAlive(state->PID)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        Signal(state->PID, SIGKILL);
        break;
      }
      Sleep(SupervisedStopPoll);
    }
    state->PID = 0;
    return writeSupervisedState(path, *state);
  }

  errors::Status restart(bool user) const override {
    if (auto ok = unload(user); !ok) return ok;
    return load(user);
  }

  service::Status status(bool user) const override {
    service::Status st;
    st.Label = label(user);
    auto state = readSupervisedState(SupervisedPIDFile(user));
    if (!state) {
      if (UnknownIfDenied(st, state.error())) return st;
      st.Message = "no supervised collector recorded";
      return st;
    }
    st.Loaded = !state->Program.empty();
    st.Running = running(*state);
    if (st.Running) {
      st.Message = fmt::format("supervised pid {} ({})", state->PID, supervisedCaveats(user));
    } else if (st.Loaded) {
      st.Message = "recorded but not running (" + supervisedCaveats(user) + ")";
    } else {
      st.Message = "no supervised collector recorded";
    }
    return st;
  }
};

}  // namespace

const backend& supervisedBackend() {
  static const SupervisedBackend b;
  return b;
}

std::string supervisedCaveats(bool user) {
  return user ? "no automatic restart: no service manager; does not survive logout"
              : "no automatic restart: no service manager";
}

std::string encodeSupervisedState(const supervisedState& state) {
  return json::Marshal(state, json::WriteOptions{.indent = true}) + "\n";
}

Result<supervisedState> readSupervisedState(const fs::path& path) {
  auto bytes = statefile::Read(path);
  if (!bytes) return bytes.error();
  std::string_view trimmed = sys::TrimSpace(*bytes);
  if (auto pid = ParsePID(trimmed)) {
    supervisedState s;
    s.PID = *pid;
    return s;
  }
  supervisedState s;
  if (auto ok = json::Unmarshal(trimmed, s); !ok) return ok.error();
  return s;
}

errors::Status writeSupervisedState(const fs::path& path, const supervisedState& s) {
  return writeFileMode(path, encodeSupervisedState(s), 0644);
}

bool running(const supervisedState& state) {
  if (state.PID <= 0 || !pidAlive(state.PID)) return false;
  return state.StartedProgram.empty() || pidRunsProgram(state.PID, state.StartedProgram);
}

bool pidAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its exit status waits to be collected.
  auto stat = sys::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  size_t close = stat->rfind(')');
  if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
    return false;
  }
  return true;
}

bool pidRunsProgram(int64_t pid, const std::string& program) {
  std::error_code ec;
  fs::path image = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  return sameWindowsPath(image.string(), program);
}

namespace {

std::string Clean(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool sameWindowsPath(const std::string& a, const std::string& b) {
  std::string ca = Clean(a);
  if (ca == Clean(b)) return true;
  std::error_code ec;
  fs::path resolved = fs::canonical(b, ec);
  if (ec) return false;
  return ca == Clean(resolved.string());
}

}  // namespace detail

fs::path SupervisedPIDFile(bool user_mode) { return stateDir(user_mode) / "collector.pid"; }

fs::path supervisedLogPath(bool user_mode) { return stateDir(user_mode) / "collector.out"; }

bool SupervisedCollectorRunning(const fs::path& path) {
  auto state = detail::readSupervisedState(path);
  return state && detail::running(*state);
}

Result<uint64_t> DefaultVolumeID(const std::string& path) {
  if (detail::onWindows()) return errors::New("volume lookup is not implemented on Windows");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  return static_cast<uint64_t>(st.st_dev);
}

}  // namespace wispen::endpoint::service
