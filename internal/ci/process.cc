#include "internal/ci/process.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/ci/harness.h"
#include "internal/endpoint/collector/collector.h"
#include "lib/sys/spawn.h"
#include "lib/sys/sys.h"

namespace wispen::ci {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A channel that holds at most one value: the sender never blocks, and a
// receiver that stopped waiting leaves the value unread.
template <class T>
class Slot {
 public:
  void Send(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // The value once it arrives, or none when the context ends or `until`
  // passes first.
  std::optional<T> Receive(const context::Context& ctx,
                           std::optional<SteadyClock::time_point> until = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!value_) {
      if (ctx.Done()) return std::nullopt;
      auto now = SteadyClock::now();
      if (until && now >= *until) return std::nullopt;
      auto step = now + 20ms;
      if (until && *until < step) step = *until;
      cv_.wait_until(lock, step);
    }
    return value_;
  }
  bool Ready() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Serialises the copy threads' writes into the command's writers.
std::mutex& CopyMutex() {
  static std::mutex mu;
  return mu;
}

// A started child: the waiter thread reaps it and reports its wait status;
// signals are only sent while it has not been reaped, so a reused process
// id is never hit.
struct Child {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;
  Slot<int> exit;  // the wait status
  std::vector<std::thread> copiers;

  void Signal(int sig) {
    std::lock_guard<std::mutex> lock(mu);
    if (!reaped) ::kill(pid, sig);
  }
};

// Where one output of a child goes: an open file directly, else a pipe
// whose read end a copy thread drains into the writer.
struct OutputPlan {
  int child_fd = -1;      // given to the child
  int close_after = -1;   // our copy of the pipe's write end
  int read_end = -1;      // drained by a copier
};

Result<OutputPlan> PlanOutput(cli::Writer* w, bool discard) {
  OutputPlan plan;
  if (w == nullptr || discard) return plan;
  if (w->Fd() >= 0) {
    plan.child_fd = w->Fd();
    return plan;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe");
  plan.child_fd = fds[1];
  plan.close_after = fds[1];
  plan.read_end = fds[0];
  return plan;
}

void StartCopier(Child& child, int fd, cli::Writer* w) {
  child.copiers.emplace_back([fd, w] {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(CopyMutex());
      w->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  });
}

// Spawns and starts the waiter thread.
Result<std::shared_ptr<Child>> Launch(sys::SpawnOptions options, cli::Writer* out,
                                      cli::Writer* err, bool discard) {
  auto out_plan = PlanOutput(out, discard);
  if (!out_plan) return out_plan.error();
  auto err_plan = PlanOutput(err, discard);
  if (!err_plan) {
    for (int fd : {out_plan->close_after, out_plan->read_end}) {
      if (fd >= 0) ::close(fd);
    }
    return err_plan.error();
  }
  options.stdout_fd = out_plan->child_fd;
  options.stderr_fd = err_plan->child_fd;
  auto pid = sys::Spawn(options);
  for (int fd : {out_plan->close_after, err_plan->close_after}) {
    if (fd >= 0) ::close(fd);
  }
  if (!pid) {
    for (int fd : {out_plan->read_end, err_plan->read_end}) {
      if (fd >= 0) ::close(fd);
    }
    return pid.error();
  }
  auto child = std::make_shared<Child>();
  child->pid = *pid;
  if (out_plan->read_end >= 0) StartCopier(*child, out_plan->read_end, out);
  if (err_plan->read_end >= 0) StartCopier(*child, err_plan->read_end, err);
  std::thread([child] {
    // Wait without reaping, mark the child reaped under the lock signals
    // take, then reap: no signal can reach a process that reused the id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(child->mu);
      child->reaped = true;
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (auto& t : child->copiers) t.join();
    child->exit.Send(status);
  }).detach();
  return child;
}

// Stops a child of this process: SIGTERM, the grace period, SIGKILL.
Status StopChild(Child& child, const context::Context& ctx) {
  child.Signal(SIGTERM);
  auto status = child.exit.Receive(ctx, SteadyClock::now() + stopGrace);
  if (!status) {
    if (ctx.Done()) {
      child.Signal(SIGKILL);
      return ctx.Err();
    }
    child.Signal(SIGKILL);
    status = child.exit.Receive(ctx);
    if (!status) {
      child.Signal(SIGKILL);
      return ctx.Err();
    }
  }
  Status result = sys::WaitStatusError(*status);
  if (!isExpectedStopError(result)) return result;
  return {};
}

std::string ErrText(const Status& s) { return s ? "" : s.error().Message(); }

// The arguments of a process from /proc, or an error when it cannot be read.
Result<std::vector<std::string>> ProcCmdline(int64_t pid) {
  std::string path = fmt::format("/proc/{}/cmdline", pid);
  auto bytes = sys::ReadFile(path);
  if (!bytes) return errors::Wrap(bytes.error(), "find collector process {}", pid);
  std::vector<std::string> args;
  std::string cur;
  for (char c : *bytes) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

// A process that is gone, or a zombie nobody has reaped yet.
bool ProcessEnded(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool WaitEnded(pid_t pid, const context::Context& ctx,
               std::optional<SteadyClock::time_point> until) {
  while (true) {
    if (ProcessEnded(pid)) return true;
    if (ctx.Done()) return false;
    if (until && SteadyClock::now() >= *until) return false;
    ctx.WaitFor(20ms);
  }
}

}  // namespace

struct CollectorProcess {
  std::shared_ptr<Child> child;
};

std::function<Status(std::chrono::milliseconds, const runtimelog::config::Config&)> waitUntilReady =
    [](std::chrono::milliseconds limit, const runtimelog::config::Config& cfg) {
      return endpoint::collector::WaitUntilReady(limit, cfg);
    };

bool isExpectedStopError(const Status& err) {
  if (err) return true;
  const std::string msg = err.error().Message();
  if (msg.rfind("exit status ", 0) == 0) return true;
  return msg.find("signal: terminated") != std::string::npos ||
         msg.find("killed") != std::string::npos;
}

std::vector<std::string> stripEnv(const std::vector<std::string>& env,
                                  const std::set<std::string>& names) {
  if (names.empty()) return env;
  std::vector<std::string> out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (names.count(eq == std::string::npos ? e : e.substr(0, eq)) == 0) out.push_back(e);
  }
  return out;
}

Status Start(Session* session, const context::Context& ctx, cli::Writer* out, cli::Writer* err,
             bool detached) {
  if (session == nullptr) return Error("ci session is nil");
  if (auto e = ctx.Err(); !e) return e;
  if (!session->Config) return Error("ci session has no collector configuration");
  sys::SpawnOptions options;
  options.argv = {session->CollectorBinary, "--config", session->ConfigPath};
  options.env = stripEnv(ProcessEnviron(), {"RUNNER_TRACKING_ID"});
  auto child = Launch(options, out, err, detached && !(out && out->Fd() >= 0));
  if (!child) return child.error();
  session->CollectorPID = (*child)->pid;
  session->Collector = std::make_shared<CollectorProcess>(CollectorProcess{*child});

  auto ready = std::make_shared<Slot<Status>>();
  std::thread([ready, cfg = *session->Config] {
    ready->Send(waitUntilReady(readyTimeout, cfg));
  }).detach();
  auto result = ready->Receive(ctx);
  Status failure = result ? *result : ctx.Err();
  if (failure) return {};
  auto stop_ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
  if (auto st = Stop(session, stop_ctx); !st) {
    return Error(fmt::format("{}; collector stop also failed: {}", ErrText(failure),
                             ErrText(st)));
  }
  return failure;
}

Result<StartResult> StartDetached(Session* session, const context::Context& ctx,
                                  const std::string& state_path, cli::Writer* out,
                                  cli::Writer* err) {
  if (auto st = Start(session, ctx, out, err, true); !st) return st.error();
  std::string path = state_path.empty() ? DefaultStatePath() : state_path;
  session->StatePath = path;
  if (auto st = SaveState(session, path); !st) {
    auto stop_ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
    (void)Stop(session, stop_ctx);
    return st.error();
  }
  StartResult r;
  r.Exports = Exports(session);
  r.StatePath = path;
  r.ArtifactMessage = fmt::format("Wispen CI session started: log={} config={} state={}",
                                  session->LogPath, session->ConfigPath, path);
  r.session = *session;
  return r;
}

Status Stop(Session* session, const context::Context& ctx) {
  if (session == nullptr || !session->Collector || !session->Collector->child) return {};
  return StopChild(*session->Collector->child, ctx);
}

Status StopDetached(Session* session, const context::Context& ctx) {
  if (session == nullptr || session->CollectorPID == 0) return {};
  const int64_t pid = session->CollectorPID;
  if (pid < 0) return Error(fmt::format("collector process {} is not this session's collector", pid));
  auto args = ProcCmdline(pid);
  if (!args) return args.error();
  bool ours = false;
  for (size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == "--config" && (*args)[i + 1] == session->ConfigPath) ours = true;
  }
  if (!ours || session->ConfigPath.empty()) {
    return Error(fmt::format("collector process {} is not this session's collector", pid));
  }
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, SIGTERM) != 0) return sys::ErrnoError(errno, fmt::format("kill {}", pid));
  if (WaitEnded(p, ctx, SteadyClock::now() + stopGrace)) return {};
  if (ctx.Done()) {
    ::kill(p, SIGKILL);
    return ctx.Err();
  }
  ::kill(p, SIGKILL);
  if (WaitEnded(p, ctx, std::nullopt)) return {};
  ::kill(p, SIGKILL);
  return ctx.Err();
}

std::map<std::string, std::string> Exports(Session* session) {
  std::map<std::string, std::string> out;
  if (session == nullptr) return out;
  if (session->Env.empty()) {
    std::string harness(sys::TrimSpace(session->Harness));
    auto cfg = BuildHarnessConfig(ProcessEnviron(), harness.empty() ? std::string(DefaultHarness()) : harness,
                                  session->GRPCEndpoint, session->BaseDir, session->Run);
    if (cfg) {
      session->Env = cfg->env;
      session->Paths = cfg->paths;
    }
  }
  out = session->Env;
  out["WISPEN_CI_BASE_DIR"] = session->BaseDir;
  out["WISPEN_CI_CONFIG_PATH"] = session->ConfigPath;
  out["WISPEN_CI_LOG_PATH"] = session->LogPath;
  out["WISPEN_CI_STATE_PATH"] = session->StatePath.empty() ? DefaultStatePath() : session->StatePath;
  for (const ConfigDir& dir : ConfigDirs(session->Paths)) out[dir.env] = dir.path;
  return out;
}

Result<int> RunChild(Session* session, const context::Context& ctx,
                     const std::vector<std::string>& args, cli::Writer* out, cli::Writer* err) {
  if (args.empty()) return Error("child command is required after --");
  if (session == nullptr) return Error("ci session is nil");
  EnvMap env = EnvListToMap(ProcessEnviron());
  for (auto& [k, v] : Exports(session)) env[k] = v;
  std::set<std::string> strip = {"WISPEN_CI_SPLUNK_HEC_TOKEN", "WISPEN_CI_FALCON_HEC_TOKEN"};
  if (!session->Uploads.empty()) {
    strip.insert({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                  "AWS_WEB_IDENTITY_TOKEN_FILE", "GOOGLE_APPLICATION_CREDENTIALS",
                  "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE"});
  }
  sys::SpawnOptions options;
  options.argv = args;
  options.env = stripEnv(EnvMapToList(env), strip);
  options.dir = session->WorkDir;
  if (auto e = ctx.Err(); !e) return e.error();
  auto child = Launch(options, out, err, false);
  if (!child) return child.error();
  auto status = (*child)->exit.Receive(ctx);
  if (!status) {
    (*child)->Signal(SIGKILL);
    status = (*child)->exit.Receive(context::Context::Background());
  }
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return -1;
}

}  // namespace wispen::ci
