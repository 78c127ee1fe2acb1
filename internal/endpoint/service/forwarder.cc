// Forwarder services over the backends' routines: unit and plist rendering,
// load, restart, unload, status, and the supervised pid-file variant for
// per-user installs on Windows.
#include "internal/endpoint/service/forwarder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::endpoint::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindowsRunLimit = 60s;
constexpr auto kGracefulStopPolls = 100;  // 10 s at 100 ms
constexpr auto kKillPolls = 50;           // 5 s at 100 ms
constexpr auto kStopPoll = 100ms;

std::string FwdTarget(const std::string& domain, const std::string& label) {
  return domain + "/" + label;
}

std::string FwdNowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys::Now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

fs::path forwarderPidPath(const ForwarderSpec& spec) {
  return stateDir(true) / (spec.SupervisedName + ".pid");
}

fs::path forwarderLogPath(const ForwarderSpec& spec) {
  return stateDir(true) / (spec.SupervisedName + ".out");
}

detail::windowsServiceSpec scmService(const ForwarderSpec& spec, const std::string& program,
                                      const std::string& config_path) {
  detail::windowsServiceSpec s;
  s.Name = spec.WindowsService;
  s.DisplayName = spec.Description;
  s.Description = spec.Description;
  s.Program = program;
  s.Args = {"--config", config_path};
  s.Args.insert(s.Args.end(), spec.Args.begin(), spec.Args.end());
  s.Env = spec.Env;
  s.ManageEnvironment = true;
  return s;
}

void FwdSignalGroup(int64_t pid, int sig) {
  if (::kill(static_cast<pid_t>(-pid), sig) != 0) ::kill(static_cast<pid_t>(pid), sig);
}

// How a waited-for child ended, the way the start failure names it.
std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "process ended";
}

// The output file of a supervised forwarder, appended to and owner-only; a
// link or other non-regular file is not used.
int OpenForwarderLog(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

errors::Status unloadSupervised(const ForwarderSpec& spec) {
  fs::path path = forwarderPidPath(spec);
  auto state = detail::readSupervisedState(path);
  if (!state) return {};
  if (detail::running(*state)) {
    // Once the process is known to run the recorded program, wait for the
    // process itself to go: while it exits its program image is already
    // unreadable, so `running` would call it stopped too early.
    const auto alive = [&] { return detail::pidAlive(state->PID); };
    bool asked = ::kill(static_cast<pid_t>(-state->PID), SIGTERM) == 0 ||
                 ::kill(static_cast<pid_t>(state->PID), SIGTERM) == 0;
    if (asked) {
      for (int i = 0; i < kGracefulStopPolls && alive(); ++i) Sleep(kStopPoll);
    }
    if (alive()) {
      FwdSignalGroup(state->PID, SIGKILL);
      for (int i = 0; i < kKillPolls && alive(); ++i) Sleep(kStopPoll);
    }
  }
  if (state->PID == 0) return {};
  state->PID = 0;
  return detail::writeSupervisedState(path, *state);
}

errors::Status loadSupervised(const ForwarderSpec& spec) {
  if (auto ok = unloadSupervised(spec); !ok) return ok;
  fs::path path = forwarderPidPath(spec);
  auto state = detail::readSupervisedState(path);
  if (!state) {
    return errors::Wrap(state.error(), "no forwarder recorded; run `wispen endpoint connect`");
  }
  if (state->Program.empty()) {
    return errors::New(
        "the forwarder has no recorded Vector binary; run `wispen endpoint connect`");
  }
  std::vector<std::string> argv{state->Program, "--config", state->ConfigPath};
  argv.insert(argv.end(), spec.Args.begin(), spec.Args.end());
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), spec.Env.begin(), spec.Env.end());

  fs::path log = forwarderLogPath(spec);
  int out = OpenForwarderLog(log);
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
  std::vector<char*> raw_argv, raw_env;
  for (auto& a : argv) raw_argv.push_back(a.data());
  raw_argv.push_back(nullptr);
  for (auto& e : envs) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, state->Program.c_str(), &fa, &attr, raw_argv.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out >= 0) ::close(out);
  if (rc != 0) {
    return errors::Wrap(sys::ErrnoError(rc, "fork/exec " + state->Program), "start the forwarder");
  }
  // The waiter owns the child; its one result is kept even when nobody asks
  // for it after the start window.
  auto ended = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = ended->get_future();
  std::thread([pid, ended] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended->set_value(DescribeExit(status));
  }).detach();

  state->PID = pid;
  state->StartedAt = FwdNowRFC3339();
  state->StartedProgram = state->Program;
  if (auto ok = detail::writeSupervisedState(path, *state); !ok) {
    FwdSignalGroup(pid, SIGKILL);
    return ok;
  }
  if (done.wait_for(ForwarderStartWindow) == std::future_status::ready) {
    std::string why = done.get();
    state->PID = 0;
    (void)detail::writeSupervisedState(path, *state);
    return errors::Errorf("the forwarder exited right after it started ({}); see {}", why,
                          log.string());
  }
  return {};
}

}  // namespace

ForwarderSpec MorvellanForwarderSpec() {
  ForwarderSpec s;
  s.Label = "com.wispen.endpoint.morvellan-forwarder";
  s.SystemdUnit = "wispen-morvellan-forwarder.service";
  s.WindowsService = "WispenMorvellanForwarder";
  s.Description = "Wispen endpoint forwarder to Morvellan managed ingest";
  s.Documentation = DocumentationURL("/cli/endpoint-connect");
  s.StopTimeout = 30s;
  s.SupervisedName = "morvellan-forwarder";
  return s;
}

ForwarderSpec SentinelForwarderSpec(const std::string& authority_host) {
  ForwarderSpec s;
  s.Label = "com.wispen.endpoint.sentinel-forwarder";
  s.SystemdUnit = "wispen-sentinel-forwarder.service";
  s.WindowsService = "WispenSentinelForwarder";
  s.Description = "Wispen endpoint forwarder to Microsoft Sentinel";
  s.Documentation = DocumentationURL("/log-forwarding/microsoft-sentinel");
  s.StopTimeout = 30s;
  s.Args = {"--graceful-shutdown-limit-secs", "10"};
  if (!authority_host.empty()) s.Env.push_back("AZURE_AUTHORITY_HOST=" + authority_host);
  return s;
}

ForwarderSpec ForwarderManager::spec() const {
  if (Spec.Label.empty() && Spec.SystemdUnit.empty() && Spec.WindowsService.empty()) {
    return MorvellanForwarderSpec();
  }
  return Spec;
}

Kind ForwarderManager::resolvedKind() const { return Kind.empty() ? detail::defaultKind() : Kind; }

bool ForwarderManager::windowsUserSupervised() const {
  return resolvedKind() == kKindWindows && UserMode && !spec().SupervisedName.empty();
}

std::chrono::nanoseconds ForwarderManager::stopTimeout() const {
  auto t = spec().StopTimeout;
  return t > std::chrono::nanoseconds::zero() ? t : std::chrono::nanoseconds(20s);
}

bool ForwarderManager::Supported() const {
  service::Kind k = resolvedKind();
  if (k == kKindLaunchd) return detail::onDarwin();
  if (k == kKindSystemd) return SystemdIsInit();
  if (k == kKindWindows) {
    if (windowsUserSupervised()) return true;
    return !UserMode && !spec().WindowsService.empty();
  }
  return false;
}

std::string ForwarderManager::UnsupportedReason() const {
  service::Kind k = resolvedKind();
  if (k == kKindLaunchd) return "launchd service management is supported only on macOS";
  if (k == kKindSystemd) {
    return "systemd is not PID 1 on this host, so the forwarder cannot be installed as a service";
  }
  if (k == kKindWindows && !windowsUserSupervised() && !spec().WindowsService.empty() && UserMode) {
    return "Windows has no per-user service manager, so the forwarder runs only with a system "
           "install; use --system from an elevated shell";
  }
  return "the Morvellan forwarder needs launchd or systemd to stay running; on this host run "
         "Vector yourself with the config from `wispen endpoint morvellan install-pack`";
}

std::string ForwarderManager::Label() const {
  ForwarderSpec s = spec();
  service::Kind k = resolvedKind();
  if (k == kKindSystemd) return s.SystemdUnit;
  if (windowsUserSupervised()) return s.SupervisedName;
  if (k == kKindWindows && !s.WindowsService.empty()) return s.WindowsService;
  return s.Label;
}

Result<std::string> ForwarderManager::UnitPath() const {
  ForwarderSpec s = spec();
  service::Kind k = resolvedKind();
  if (windowsUserSupervised()) return forwarderPidPath(s).string();
  if (k == kKindSystemd) {
    if (!UserMode) return (fs::path(SystemdSystemDir) / s.SystemdUnit).string();
    auto dir = detail::systemdUserUnitDir();
    if (!dir) return dir.error();
    return (fs::path(*dir) / s.SystemdUnit).string();
  }
  if (k == kKindWindows && !s.WindowsService.empty()) {
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + s.WindowsService;
  }
  std::string file = s.Label + ".plist";
  if (!UserMode) return (fs::path(LaunchDaemonsDir) / file).string();
  auto home = detail::homeDir();
  if (!home) return home.error();
  return (fs::path(*home) / "Library" / "LaunchAgents" / file).string();
}

bool ForwarderManager::Installed() const {
  if (resolvedKind() == kKindWindows && !windowsUserSupervised()) {
    return Supported() && detail::serviceRegistered(spec().WindowsService);
  }
  auto path = UnitPath();
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

bool ForwarderManager::RestoresRegistration() const {
  return resolvedKind() == kKindWindows && !windowsUserSupervised() && Supported();
}

bool ForwarderManager::StartsWhenStopped() const { return windowsUserSupervised(); }

Result<std::string> ForwarderManager::unitContent(const std::string& program,
                                                  const std::string& config_path) const {
  ForwarderSpec s = spec();
  if (resolvedKind() == kKindSystemd) {
    return detail::forwarderUnitFile(program, config_path, UserMode, s);
  }
  auto logs = detail::launchdLogPaths(UserMode, s.Label);
  if (!logs) return logs.error();
  return detail::forwarderPlist(program, config_path, logs->out, logs->err, s);
}

Result<std::string> ForwarderManager::WriteUnit(const std::string& program,
                                                const std::string& config_path) const {
  if (!Supported()) return errors::New(UnsupportedReason());
  auto path = UnitPath();
  if (!path) return path.error();
  ForwarderSpec s = spec();
  if (windowsUserSupervised()) {
    fs::path pid_path = *path;
    if (auto ok = ensureDir(pid_path); !ok) return ok.error();
    auto present = detail::readSupervisedState(pid_path);
    detail::supervisedState next;
    next.Program = program;
    next.ConfigPath = config_path;
    if (present && detail::running(*present)) {
      next.PID = present->PID;
      next.StartedAt = present->StartedAt;
      next.StartedProgram = present->StartedProgram;
    }
    if (auto ok = detail::writeSupervisedState(pid_path, next); !ok) return ok.error();
    return *path;
  }
  service::Kind k = resolvedKind();
  if (k == kKindWindows) {
    if (auto ok = detail::createOrUpdateService(scmService(s, program, config_path)); !ok) {
      return ok.error();
    }
    return *path;
  }
  // A unit or plist line cannot hold a control character: a newline would
  // add lines to a definition that runs as root.
  if (auto ok = detail::checkUnitValue("program path", program); !ok) return ok.error();
  if (auto ok = detail::checkUnitValue("configuration path", config_path); !ok) return ok.error();
  for (const auto& a : s.Args) {
    if (auto ok = detail::checkUnitValue("argument", a); !ok) return ok.error();
  }
  for (const auto& e : s.Env) {
    if (auto ok = detail::checkUnitValue("environment entry", e); !ok) return ok.error();
  }
  if (auto ok = ensureDir(*path); !ok) return ok.error();
  if (k == kKindLaunchd) {
    if (auto ok = detail::ensureLaunchdLogDir(UserMode, s.Label); !ok) return ok.error();
  }
  auto content = unitContent(program, config_path);
  if (!content) return content.error();
  if (auto ok = detail::writeFileMode(*path, *content, 0644); !ok) return ok.error();
  if (k == kKindSystemd) {
    auto run = runSystemctl(detail::systemctlArgs(UserMode, {"daemon-reload"}));
    if (run.error) return detail::systemctlError(run.output, *run.error, "daemon-reload");
  }
  return *path;
}

Result<bool> ForwarderManager::UnitCurrent(const std::string& program,
                                           const std::string& config_path) const {
  ForwarderSpec s = spec();
  if (windowsUserSupervised()) {
    auto state = detail::readSupervisedState(forwarderPidPath(s));
    if (!state) return state.error();
    return sys::EqualFold(state->Program, program) &&
           sys::EqualFold(state->ConfigPath, config_path);
  }
  if (resolvedKind() == kKindWindows)
    return detail::serviceCurrent(scmService(s, program, config_path));
  auto path = UnitPath();
  if (!path) return path.error();
  auto bytes = sys::ReadFile(*path);
  if (!bytes) return bytes.error();
  auto content = unitContent(program, config_path);
  if (!content) return content.error();
  return *bytes == *content;
}

errors::Status ForwarderManager::Load() const {
  if (!Supported()) return errors::New(UnsupportedReason());
  ForwarderSpec s = spec();
  if (windowsUserSupervised()) return loadSupervised(s);
  service::Kind k = resolvedKind();
  if (k == kKindSystemd) {
    auto run = runSystemctl(detail::systemctlArgs(UserMode, {"enable", "--now", s.SystemdUnit}));
    if (run.error) {
      return detail::systemctlError(run.output, *run.error, "enable --now " + s.SystemdUnit);
    }
    run = runSystemctl(detail::systemctlArgs(UserMode, {"restart", s.SystemdUnit}));
    if (run.error)
      return detail::systemctlError(run.output, *run.error, "restart " + s.SystemdUnit);
    return {};
  }
  if (k == kKindWindows) {
    if (auto ok = detail::restartService(s.WindowsService, stopTimeout(), true); !ok) return ok;
    return detail::waitForServiceRunning(s.WindowsService, kWindowsRunLimit);
  }
  auto path = UnitPath();
  if (!path) return path.error();
  std::string domain = detail::serviceDomain(UserMode);
  std::string target = FwdTarget(domain, s.Label);
  (void)detail::runLaunchctlWithContext(domain, s.Label, "", {"bootout", target});
  if (!detail::waitForLaunchdJobGone(domain, s.Label)) {
    return errors::Errorf(
        "the previous forwarder did not stop within {}; check `launchctl print {}`",
        detail::goDuration(LaunchdGoneLimit), target);
  }
  if (auto ok = detail::loadLaunchdJob(domain, s.Label, *path); !ok) return ok;
  if (detail::waitForLaunchdJobRunning(domain, s.Label)) return {};
  return errors::Errorf(
      "the forwarder was loaded but has not started within {}; check `launchctl print {}` and "
      "Vector's log",
      detail::goDuration(LaunchdRunningLimit), target);
}

errors::Status ForwarderManager::Restart() const {
  if (!Supported()) return errors::New(UnsupportedReason());
  if (resolvedKind() != kKindLaunchd) return Load();
  ForwarderSpec s = spec();
  std::string domain = detail::serviceDomain(UserMode);
  std::string target = FwdTarget(domain, s.Label);
  std::vector<std::string> args{"kickstart", "-k", target};
  auto run = runLaunchctl(args);
  if (!run.error) {
    if (detail::waitForLaunchdJobRunning(domain, s.Label)) return {};
    return errors::Errorf(
        "{} was restarted but is not running within {}; check `launchctl print {}`", s.Label,
        detail::goDuration(LaunchdRunningLimit), target);
  }
  if (detail::launchctlNoSuchProcess(sys::TrimSpace(run.output))) return Load();
  return detail::launchctlError(run.output, *run.error, domain, s.Label, "", args);
}

errors::Status ForwarderManager::Unload() const {
  if (!Supported()) return {};
  ForwarderSpec s = spec();
  if (windowsUserSupervised()) return unloadSupervised(s);
  service::Kind k = resolvedKind();
  if (k == kKindWindows) return detail::removeService(s.WindowsService, stopTimeout(), true);
  if (k == kKindSystemd) {
    auto run = runSystemctl(detail::systemctlArgs(UserMode, {"disable", "--now", s.SystemdUnit}));
    if (run.error && !detail::systemdUnitMissing(run.output)) {
      return detail::systemctlError(run.output, *run.error, "disable --now " + s.SystemdUnit);
    }
    return {};
  }
  return detail::bootoutLaunchdJob(detail::serviceDomain(UserMode), s.Label);
}

void ForwarderManager::RemoveUnits() const {
  ForwarderSpec s = spec();
  service::Kind k = resolvedKind();
  if (windowsUserSupervised()) {
    (void)unloadSupervised(s);
    std::error_code ec;
    fs::remove(forwarderPidPath(s), ec);
    return;
  }
  if (k == kKindWindows) {
    if (Supported()) (void)detail::removeService(s.WindowsService, stopTimeout(), true);
    return;
  }
  auto path = UnitPath();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

Status ForwarderManager::Status() const {
  ForwarderSpec s = spec();
  service::Status st;
  service::Kind k = resolvedKind();
  if (windowsUserSupervised()) {
    st.Label = s.SupervisedName;
    st.Kind = std::string(kKindNone);
    auto state = detail::readSupervisedState(forwarderPidPath(s));
    if (!state || state->Program.empty()) {
      st.Message = "forwarder not installed";
      return st;
    }
    st.Loaded = true;
    st.Running = detail::running(*state);
    std::string caveat = detail::supervisedCaveats(true);
    if (st.Running) {
      st.Message = fmt::format("supervised pid {} ({})", state->PID, caveat);
    } else {
      st.Message =
          "recorded but not running (" + caveat + "); run `wispen endpoint repair` to start it";
    }
    return st;
  }
  if (!Supported()) {
    st.Label = Label();
    st.Message = UnsupportedReason();
    st.Kind = k;
    return st;
  }
  if (k == kKindWindows) {
    st = detail::queryService(s.WindowsService);
    st.Kind = std::string(kKindWindows);
    if (!st.Loaded && !st.Running && st.Message == "service not installed") {
      st.Message = "forwarder not installed";
    }
    return st;
  }
  if (k == kKindSystemd) {
    st.Label = s.SystemdUnit;
    st.Kind = std::string(kKindSystemd);
    std::string enabled(sys::TrimSpace(
        runSystemctl(detail::systemctlArgs(UserMode, {"is-enabled", s.SystemdUnit})).output));
    std::string active(sys::TrimSpace(
        runSystemctl(detail::systemctlArgs(UserMode, {"is-active", s.SystemdUnit})).output));
    st.Loaded = enabled == "enabled" || enabled == "enabled-runtime" || enabled == "static";
    if (active == "active") {
      st.Running = true;
      st.Loaded = true;
    }
    if (!st.Loaded && !st.Running) st.Message = "forwarder not installed";
    return st;
  }
  st.Label = s.Label;
  st.Kind = std::string(kKindLaunchd);
  auto run = runLaunchctl({"print", FwdTarget(detail::serviceDomain(UserMode), s.Label)});
  if (run.error) {
    st.Message = std::string(sys::TrimSpace(run.output));
    return st;
  }
  st.Loaded = true;
  st.Running = run.output.find("state = running") != std::string::npos ||
               run.output.find("pid =") != std::string::npos;
  return st;
}

errors::Status RemoveScriptForwarders(bool) { return {}; }
errors::Status RestoreScriptForwarders() { return {}; }
std::vector<service::Status> ScriptForwarderStatuses() { return {}; }

namespace detail {

std::string forwarderUnitFile(const std::string& program, const std::string& config_path, bool user,
                              const ForwarderSpec& spec) {
  std::string o;
  o += "[Unit]\n";
  o += "Description=" + spec.Description + "\n";
  if (!spec.Documentation.empty()) o += "Documentation=" + spec.Documentation + "\n";
  o += "After=network-online.target\n";
  o += "Wants=network-online.target\n";
  o += "\n[Service]\n";
  o += "Type=simple\n";
  // The program is looked up literally; "$" in the later arguments is
  // doubled so systemd passes it through rather than expanding a variable.
  o += "ExecStart=" + systemdArg(program) + " --config " + systemdExecArg(config_path);
  for (const auto& a : spec.Args) o += " " + systemdExecArg(a);
  o += "\n";
  for (const auto& e : spec.Env) o += "Environment=" + systemdArg(e) + "\n";
  o += "Restart=always\n";
  o += "RestartSec=5\n";
  o += "StandardOutput=journal\n";
  o += "StandardError=journal\n";
  if (!user) o += "User=root\n";
  o += "\n[Install]\n";
  o += user ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return o;
}

std::string forwarderPlist(const std::string& program, const std::string& config_path,
                           const std::string& out_path, const std::string& err_path,
                           const ForwarderSpec& spec) {
  std::string o = plistHead(spec.Label, program);
  o += "    <string>--config</string>\n";
  o += "    <string>" + xmlEscape(config_path) + "</string>\n";
  for (const auto& a : spec.Args) o += "    <string>" + xmlEscape(a) + "</string>\n";
  o += "  </array>\n";
  if (!spec.Env.empty()) {
    o += "  <key>EnvironmentVariables</key>\n";
    o += "  <dict>\n";
    for (const auto& e : spec.Env) {
      size_t eq = e.find('=');
      std::string name = eq == std::string::npos ? e : e.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
      o += "    <key>" + xmlEscape(name) + "</key>\n";
      o += "    <string>" + xmlEscape(value) + "</string>\n";
    }
    o += "  </dict>\n";
  }
  if (!spec.Sockets.empty()) {
    o += "  <key>Sockets</key>\n";
    o += "  <dict>\n";
    for (const auto& s : spec.Sockets) {
      o += "    <key>" + xmlEscape(s.Name) + "</key>\n";
      o += "    <dict>\n";
      o += "      <key>SockNodeName</key>\n";
      o += "      <string>" + xmlEscape(s.Address) + "</string>\n";
      o += "      <key>SockServiceName</key>\n";
      o += "      <string>" + std::to_string(s.Port) + "</string>\n";
      o += "      <key>SockType</key>\n";
      o += "      <string>stream</string>\n";
      o += "      <key>SockFamily</key>\n";
      o += "      <string>IPv4</string>\n";
      o += "    </dict>\n";
    }
    o += "  </dict>\n";
  }
  o += "  <key>RunAtLoad</key>\n";
  o += "  <true/>\n";
  o += "  <key>KeepAlive</key>\n";
  o += "  <true/>\n";
  o += "  <key>ThrottleInterval</key>\n";
  o += "  <integer>10</integer>\n";
  o += "  <key>StandardOutPath</key>\n";
  o += "  <string>" + xmlEscape(out_path) + "</string>\n";
  o += "  <key>StandardErrorPath</key>\n";
  o += "  <string>" + xmlEscape(err_path) + "</string>\n";
  o += "</dict>\n";
  o += "</plist>\n";
  return o;
}

}  // namespace detail

}  // namespace wispen::endpoint::service
