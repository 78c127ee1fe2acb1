#include "internal/handoff/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"

extern char** environ;

namespace wispen::handoff {

namespace fs = std::filesystem;

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

const Launcher* commandFor(std::string_view id) {
  const Runtime* r = LookupRuntime(id);
  return r ? r->Launcher : nullptr;
}

}  // namespace

Result<std::string> DefaultLookPath(std::string_view name) {
  if (name.empty()) return errors::New("executable file not found in $PATH");
  sys::LookPathOptions look;
  look.path_default = "/bin:/usr/bin";
  if (auto found = sys::LookPath(name, look)) return *found;
  if (name.find('/') != std::string_view::npos) {
    return errors::Errorf("{}: executable file not found", name);
  }
  return errors::Errorf("{}: executable file not found in $PATH", name);
}

std::string ReasonText(std::string_view reason) {
  static const std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"requested", "a new session was requested"},
      {"other_runtime", "it continues in a different runtime"},
      {"runtime_log_only", "the session is known only from Wispen's runtime log"},
      {"not_resumable", "this runtime's CLI cannot reopen this kind of session"},
      {"other_directory", "its runtime reopens it only from the directory it ran in"},
      {"session_file_missing", "the session file is no longer on this machine"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == reason) return std::string(phrase);
  }
  return std::string(reason);
}

bool sameDirectory(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string ra = detail::resolveExisting(a);
  std::string rb = detail::resolveExisting(b);
  if (!ra.empty() && !rb.empty()) return ra == rb;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

Result<std::string> resumeDir(const std::string& asked, const Session& session) {
  std::string dir = sys::TrimSpace(asked).empty() ? session.Directory : asked;
  if (dir.empty()) {
    return errors::Errorf("{} session {} has no recorded directory; pass --cwd", session.Harness,
                          session.ID);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Errorf(
        "directory {} does not exist on this machine; pass --cwd to start somewhere else", dir);
  }
  return dir;
}

std::string nativeBlocker(const std::string& target, const Session& session,
                          const ResumeOptions& options) {
  if (options.NewSession) return "requested";
  if (target != session.Harness) return "other_runtime";
  if (options.FromLog) return "runtime_log_only";
  const Launcher* l = commandFor(target);
  if (!l || !l->ResumeArgs || !l->ResumeArgs(session)) return "not_resumable";
  if (l->DirectoryBound && !options.Dir.empty() && !session.Directory.empty() &&
      !sameDirectory(options.Dir, session.Directory)) {
    return "other_directory";
  }
  struct stat st {};
  if (session.SourcePath.empty() || ::stat(session.SourcePath.c_str(), &st) != 0) {
    return "session_file_missing";
  }
  return "";
}

std::string NewSessionPrompt(const std::string& brief_path, const Session& session) {
  std::string prompt = fmt::format(
      "Continue the work from an earlier {} session. Wispen wrote a handoff brief of it at {}. "
      "Read that file first, then tell me what you understand the task to be and wait for me to "
      "confirm before changing anything.",
      RuntimeLabel(session.Harness), brief_path);
  std::string marker = morvellanobserve::HandoffMarker(session.Harness, session.ID);
  if (!marker.empty()) prompt += "\n\n" + marker;
  return prompt;
}

Result<Plan> PlanResume(const Session& source, const ResumeOptions& options) {
  const std::string target = options.Target.empty() ? source.Harness : options.Target;
  const Launcher* launcher = commandFor(target);
  if (!launcher) {
    if (options.Target.empty()) {
      return errors::Errorf(
          "wispen handoff cannot start {}; continue the session in another runtime with --agent "
          "(supported: {})",
          RuntimeLabel(target), JoinNames(StartableNames()));
    }
    return errors::Errorf("{} cannot be started by wispen handoff (supported: {})",
                          RuntimeLabel(target), JoinNames(StartableNames()));
  }
  const std::string reason = nativeBlocker(target, source, options);
  if (!reason.empty() && !launcher->NewArgs) {
    if (reason == "other_runtime") {
      return errors::Errorf(
          "{} can only reopen its own sessions; it cannot start a new session from a brief (pass "
          "--agent with one of: {})",
          RuntimeLabel(target), JoinNames(BriefTargetNames()));
    }
    return errors::Errorf(
        "{} cannot start a new session from a brief, which this session needs because {}; pass "
        "--agent to continue in one of: {}",
        RuntimeLabel(target), ReasonText(reason), JoinNames(BriefTargetNames()));
  }
  auto dir = resumeDir(options.Dir, source);
  if (!dir) return dir.error();
  const LookPathFn& look = options.LookPath ? options.LookPath : LookPathFn(DefaultLookPath);
  auto executable = look(launcher->Command);
  if (!executable) {
    return Error::FromErrno(
        0,
        fmt::format("{}: {} ({} was not found on PATH)", ErrRuntimeNotInstalled.text,
                    RuntimeLabel(target), launcher->Command),
        &ErrRuntimeNotInstalled);
  }
  Plan plan;
  plan.Source = source;
  plan.Target = target;
  plan.Dir = *dir;
  plan.Executable = *executable;
  plan.Env = launcher->Env;
  if (reason.empty()) {
    plan.Mode = "native";
    plan.Args = *launcher->ResumeArgs(source);
    return plan;
  }
  if (options.BriefPath.empty()) return errors::New("a new session needs a brief path");
  if (!fs::path(options.BriefPath).is_absolute()) {
    return errors::Errorf("brief path {} is not absolute", options.BriefPath);
  }
  plan.Mode = "new_session";
  plan.Reason = reason;
  plan.BriefPath = options.BriefPath;
  plan.Args = launcher->NewArgs(NewSessionPrompt(options.BriefPath, source));
  return plan;
}

bool envNameEqual(std::string_view a, std::string_view b) { return a == b; }

bool overridden(std::string_view entry_name, const std::map<std::string, std::string>& overrides) {
  for (const auto& [name, value] : overrides) {
    if (envNameEqual(entry_name, name)) return true;
  }
  return false;
}

std::vector<std::string> launchEnv(const std::vector<std::string>& environment,
                                   const std::map<std::string, std::string>& overrides) {
  if (overrides.empty()) return environment;
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!overridden(name, overrides)) out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

namespace {

// Ignores interrupts while alive, so that one typed in the terminal reaches
// the runtime (which shares the terminal) and not this process.
class IgnoreInterrupts {
 public:
  IgnoreInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved_);
  }
  ~IgnoreInterrupts() { ::sigaction(SIGINT, &saved_, nullptr); }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction saved_ {};
};

Result<int> launch(const LaunchStreams& streams, const std::function<Status()>* started,
                   const Plan& plan) {
  std::vector<std::string> current;
  for (char** e = environ; e && *e; ++e) current.emplace_back(*e);
  std::vector<std::string> env = launchEnv(current, plan.Env);
  std::vector<std::string> args{plan.Executable};
  args.insert(args.end(), plan.Args.begin(), plan.Args.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  IgnoreInterrupts ignore;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0 && fds[target] != target) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
  }
  if (!plan.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, plan.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The runtime gets the usual interrupt behaviour back.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.Executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return sys::ErrnoError(rc, "fork/exec", plan.Executable);
  auto wait = [&](int& status) -> int {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  };
  int status = 0;
  if (started && *started) {
    if (Status s = (*started)(); !s) {
      ::kill(pid, SIGKILL);
      wait(status);
      return s.error();
    }
  }
  if (int e = wait(status); e != 0) return sys::ErrnoError(e, "wait");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

Result<int> Launch(const LaunchStreams& streams, const Plan& plan) {
  return launch(streams, nullptr, plan);
}

Result<int> LaunchWithStarted(const LaunchStreams& streams, const std::function<Status()>& started,
                              const Plan& plan) {
  return launch(streams, &started, plan);
}

}  // namespace wispen::handoff
