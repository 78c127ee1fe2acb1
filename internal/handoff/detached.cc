#include "internal/handoff/detached.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "internal/handoff/plan_json.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/statefile/statefile.h"
#include "runtimes/catalog/catalog.h"

extern char** environ;

namespace wispen::handoff {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- plan JSON ----

PlanJSON ToJSON(const Plan& plan) {
  return PlanJSON{plan.Mode, plan.Reason, ToJSON(plan.Source), plan.Target, plan.Executable,
                  plan.Args, plan.Dir,    plan.BriefPath,      plan.Env};
}

Result<Plan> FromJSON(const PlanJSON& p) {
  Plan plan;
  plan.Mode = p.mode;
  plan.Reason = p.reason;
  Session& s = plan.Source;
  s.Harness = p.source.harness;
  s.ID = p.source.id;
  s.Title = p.source.title;
  s.Directory = p.source.directory;
  s.Branch = p.source.branch;
  s.SourcePath = p.source.source_path;
  s.Store = p.source.store;
  s.Key = p.source.key;
  s.Subagent = p.source.subagent;
  s.ParentID = p.source.parent_id;
  if (!p.source.updated_at.empty()) {
    auto t = sys::ParseRFC3339(p.source.updated_at);
    if (!t) return errors::Errorf("parse updated_at {}", p.source.updated_at);
    s.UpdatedAt = TimeAt(*t);
  }
  plan.Target = p.target;
  plan.Executable = p.executable;
  plan.Args = p.args;
  plan.Dir = p.dir;
  plan.BriefPath = p.brief_path;
  plan.Env = p.env;
  return plan;
}

// ---- launch spec records ----

namespace {

struct launchSpecJSON {
  int64_t version = 0;
  PlanJSON plan;
  std::string status_path;
  std::vector<std::string> cleanup_paths;
  std::string expires_at;
  std::map<std::string, std::string> carried_env;
};

constexpr auto JsonFields(json::Tag<launchSpecJSON>) {
  return json::List{
      json::Field{"version", &launchSpecJSON::version},
      json::Field{"plan", &launchSpecJSON::plan},
      json::Field{"status_path", &launchSpecJSON::status_path},
      json::Field{"cleanup_paths", &launchSpecJSON::cleanup_paths, json::kOmitEmpty},
      json::Field{"expires_at", &launchSpecJSON::expires_at},
      json::Field{"carried_env", &launchSpecJSON::carried_env, json::kOmitEmpty}};
}

struct launchStatus {
  std::string state;
  std::string error;
};

constexpr auto JsonFields(json::Tag<launchStatus>) {
  return json::List{json::Field{"state", &launchStatus::state},
                    json::Field{"error", &launchStatus::error, json::kOmitEmpty}};
}

}  // namespace

std::string encodeLaunchSpec(const launchSpec& spec) {
  launchSpecJSON j{spec.version,       ToJSON(spec.plan), spec.status_path,
                   spec.cleanup_paths, spec.expires_at,   spec.carried_env};
  return json::Marshal(j);
}

Result<launchSpec> decodeLaunchSpec(std::string_view text) {
  launchSpecJSON j;
  if (auto s = json::Unmarshal(text, j); !s) return s.error();
  auto plan = FromJSON(j.plan);
  if (!plan) return plan.error();
  launchSpec spec;
  spec.version = j.version;
  spec.plan = std::move(*plan);
  spec.status_path = std::move(j.status_path);
  spec.cleanup_paths = std::move(j.cleanup_paths);
  spec.expires_at = std::move(j.expires_at);
  spec.carried_env = std::move(j.carried_env);
  return spec;
}

// ---- modes and openers ----

Status ValidateLaunchMode(std::string_view mode) {
  if (mode.empty() || mode == "auto" || mode == "tmux" || mode == "current" ||
      mode == "new-terminal") {
    return {};
  }
  return errors::New(
      R"(launch mode must be "current", "auto", "new-terminal" or "tmux")");
}

const std::vector<std::string>& carriedEnvNames() {
  static const std::vector<std::string> kNames = [] {
    // Where configuration and data folders live, for every runtime, and
    // each runtime's own variables.
    std::vector<std::string> names = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
    runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
      runtimes::catalog::ForEachName(d.handoff_env, [&](std::string_view name) {
        if (!name.empty()) names.emplace_back(name);
      });
    });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }();
  return kNames;
}

std::string quotePOSIX(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

std::string escapeWindowsTerminal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ';') out += '\\';
    out += c;
  }
  return out;
}

std::string base64Standard(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The code points of UTF-8 text; a malformed byte stands for U+FFFD.
std::vector<uint32_t> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      uint8_t d = uint8_t(s[i + k]);
      if ((d >> 6) != 2) ok = false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      out.push_back(0xfffd);
      i += 1;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::string encodePowerShell(std::string_view script) {
  std::string bytes;
  auto unit = [&](uint32_t u) {
    bytes += char(u & 0xff);
    bytes += char((u >> 8) & 0xff);
  };
  for (uint32_t cp : CodePoints(script)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return base64Standard(bytes);
}

std::string powershellStartProcess(const std::string& executable,
                                   const std::vector<std::string>& args, const std::string& dir) {
  return "$d={param($s)[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($s))};"
         "Start-Process -FilePath (&$d '" +
         base64Standard(executable) + "') -ArgumentList (&$d '" +
         base64Standard(windowsCommandLine(args)) + "') -WorkingDirectory (&$d '" +
         base64Standard(dir) + "')";
}

bool isHeadlessLinux(const std::function<std::string(const std::string&)>& getenv) {
  const std::string display = getenv("DISPLAY");
  const bool remote = !getenv("SSH_CONNECTION").empty() || !getenv("SSH_TTY").empty();
  if (remote) {
    size_t colon = display.find(':');
    if (colon == std::string::npos) return true;
    std::string host = display.substr(0, colon);
    return host.empty() || host == "unix" || host.starts_with('/');
  }
  if (!display.empty()) return false;
  return getenv("WAYLAND_DISPLAY").empty();
}

std::optional<std::pair<std::string, std::string>> findLinuxTerminal(
    const std::function<std::string(const std::string&)>& getenv, const LookPathFn& look) {
  std::string chosen(sys::TrimSpace(getenv("TERMINAL")));
  if (!chosen.empty() && chosen.find_first_of(" \t\r\n") == std::string::npos) {
    if (auto path = look(chosen)) return std::pair{*path, fs::path(chosen).filename().string()};
  }
  static const char* const kTerminals[] = {
      "xdg-terminal-exec", "gnome-terminal", "konsole", "kitty", "wezterm",
      "alacritty",         "foot",           "x-terminal-emulator", "xterm"};
  for (const char* name : kTerminals) {
    if (auto path = look(name)) return std::pair{*path, std::string(name)};
  }
  return std::nullopt;
}

std::vector<std::string> linuxTerminalArgs(std::string_view terminal, const std::string& dir) {
  if (terminal == "foot") return {"--working-directory=" + dir};
  if (terminal == "kitty") return {"--directory", dir};
  if (terminal == "konsole") return {"--workdir", dir, "-e"};
  if (terminal == "wezterm") return {"start", "--cwd", dir, "--"};
  if (terminal == "alacritty") return {"--working-directory", dir, "-e"};
  if (terminal == "gnome-terminal") return {"--working-directory=" + dir, "--"};
  if (terminal == "xdg-terminal-exec") return {"--dir=" + dir, "--"};
  return {"-e"};
}

namespace {

std::string SystemOS() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  std::string name = u.sysname;
  if (name == "Linux") return "linux";
  if (name == "Darwin") return "darwin";
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Starts the opener in a session of its own and does not wait for it: an
// intermediate child starts it and ends at once, so nothing is left
// unreaped. A program that cannot be executed is reported.
Status DefaultStart(const StartCommand& command) {
  std::vector<std::string> args{command.Program};
  args.insert(args.end(), command.Args.begin(), command.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe");
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return sys::ErrnoError(e, "fork");
  }
  if (middle == 0) {
    pid_t opener = ::fork();
    if (opener == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execve(argv[0], argv.data(), environ);
      int e = errno;
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    if (opener < 0) {
      int e = errno;
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t got;
  while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof e)) return sys::ErrnoError(e, "fork/exec", command.Program);
  return {};
}

std::vector<std::string> ChildCommand(const DetachedOptions& o, const detachedFiles& f) {
  return {o.Executable, "handoff", "_launch", "--spec", f.SpecPath};
}

Result<detachedLauncher> tmuxLauncher(const Plan& plan, const DetachedOptions& o,
                                      const detachedFiles& f) {
  if (o.OS == "windows") {
    return errors::New("tmux launch is not supported on Windows; use --launch new-terminal");
  }
  auto tmux = o.LookPath("tmux");
  if (!tmux) return errors::New("launch with tmux: tmux was not found on PATH");
  detachedLauncher l;
  l.Mode = "tmux";
  l.Terminal = "tmux";
  l.Program = *tmux;
  l.TmuxSession = "wispen-handoff-" + f.ID.substr(0, 8);
  l.Attach = "tmux attach -t " + l.TmuxSession;
  l.Args = {"new-session", "-d", "-s", l.TmuxSession, "-c", plan.Dir, quotePOSIX(f.CommandPath)};
  l.NeedsScript = true;
  return l;
}

Result<detachedLauncher> terminalLauncher(const Plan& plan, const DetachedOptions& o,
                                          const detachedFiles& f) {
  detachedLauncher l;
  l.Mode = "new-terminal";
  const std::vector<std::string> child = ChildCommand(o, f);
  if (o.OS == "windows") {
    if (auto wt = o.LookPath("wt.exe")) {
      l.Terminal = "Windows Terminal";
      l.Program = *wt;
      l.Args = {"-w", "new", "new-tab", "--startingDirectory", escapeWindowsTerminal(plan.Dir)};
      for (const auto& w : child) l.Args.push_back(escapeWindowsTerminal(w));
      return l;
    }
    for (const char* shell : {"powershell.exe", "pwsh.exe", "pwsh"}) {
      auto found = o.LookPath(shell);
      if (!found) continue;
      l.Terminal = "PowerShell";
      l.Program = *found;
      std::string script = powershellStartProcess(
          o.Executable, {"handoff", "_launch", "--spec", f.SpecPath}, plan.Dir);
      l.Args = {"-NoProfile", "-NonInteractive", "-EncodedCommand", encodePowerShell(script)};
      return l;
    }
    return errors::New("open a new Windows terminal: neither wt.exe nor PowerShell was found");
  }
  if (o.OS == "darwin") {
    const std::string socket(sys::TrimSpace(o.Getenv("CMUX_SOCKET_PATH")));
    if (!socket.empty()) {
      std::string cmux;
      const std::string bundled(sys::TrimSpace(o.Getenv("CMUX_BUNDLED_CLI_PATH")));
      if (!bundled.empty()) {
        if (auto found = o.LookPath(bundled)) cmux = *found;
      }
      if (cmux.empty()) {
        auto found = o.LookPath("cmux");
        if (found) cmux = *found;
      }
      if (!cmux.empty()) {
        l.Terminal = "cmux";
        l.Program = cmux;
        l.Args = {"--socket",  socket, "new-surface", "--type", "terminal", "--command",
                  quotePOSIX(f.CommandPath), "--focus", "true"};
        const std::string workspace(sys::TrimSpace(o.Getenv("CMUX_WORKSPACE_ID")));
        if (!workspace.empty()) {
          l.Args.push_back("--workspace");
          l.Args.push_back(workspace);
        }
        l.NeedsScript = true;
        return l;
      }
    }
    auto open = o.LookPath("open");
    if (!open) return errors::New("open Terminal.app: open was not found");
    l.Terminal = "Terminal.app";
    l.Program = *open;
    l.Args = {"-a", "Terminal.app", f.CommandPath};
    l.NeedsScript = true;
    return l;
  }
  if (o.OS == "linux") {
    if (isHeadlessLinux(o.Getenv)) {
      return errors::New(
          "open a new Linux terminal: no local graphical display is available; use --launch "
          "tmux");
    }
    auto terminal = findLinuxTerminal(o.Getenv, o.LookPath);
    if (!terminal) {
      return errors::New(
          "open a new Linux terminal: no supported terminal emulator was found; set TERMINAL or "
          "use --launch tmux");
    }
    l.Terminal = terminal->second;
    l.Program = terminal->first;
    l.Args = linuxTerminalArgs(terminal->second, plan.Dir);
    l.Args.insert(l.Args.end(), child.begin(), child.end());
    return l;
  }
  return errors::Errorf("open a new terminal: unsupported platform {}", o.OS);
}

}  // namespace

DetachedOptions normalizeDetachedOptions(DetachedOptions o) {
  if (o.OS.empty()) o.OS = SystemOS();
  if (!o.Getenv) o.Getenv = [](const std::string& name) { return sys::GetenvOr(name.c_str()); };
  if (!o.LookPath) o.LookPath = DefaultLookPath;
  if (!o.Start) o.Start = DefaultStart;
  if (!o.Now) o.Now = [] { return sys::Now(); };
  if (!o.Sleep) o.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (o.Timeout <= 0ms) o.Timeout = 15s;
  return o;
}

Result<detachedLauncher> resolveLauncher(const Plan& plan, const DetachedOptions& o,
                                         const detachedFiles& f) {
  std::string mode = o.Mode;
  if (mode == "auto") {
    mode = "new-terminal";
    if (o.OS == "linux" &&
        (isHeadlessLinux(o.Getenv) || !findLinuxTerminal(o.Getenv, o.LookPath))) {
      mode = "tmux";
    }
  }
  if (mode == "tmux") return tmuxLauncher(plan, o, f);
  if (mode == "new-terminal") return terminalLauncher(plan, o, f);
  return errors::Errorf("cannot resolve launch mode \"{}\"", mode);
}

// ---- the launch files ----

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// Writes `bytes` into a new file (exclusive create) with `mode`; a failed
// write or close removes it again.
Status WriteExclusive(const std::string& path, std::string_view bytes, mode_t mode,
                      std::string_view create_what, std::string_view write_what) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errors::Wrap(sys::ErrnoError(errno, "open", path), "{}", create_what);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 && err == 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    RemoveQuietly(path);
    return errors::Wrap(sys::ErrnoError(err, "write", path), "{}", write_what);
  }
  return {};
}

}  // namespace

Result<LockRelease> acquireLaunchSpecLock(const std::string& spec_path) {
  const std::string lock = spec_path + ".lock";
  int last = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (::close(fd) != 0) {
        int e = errno;
        RemoveQuietly(lock);
        return sys::ErrnoError(e, "close", lock);
      }
      return LockRelease([lock] { RemoveQuietly(lock); });
    }
    last = errno;
    if (last == EEXIST) return sys::ErrnoError(last, "open", lock);
    if (attempt < 9) std::this_thread::sleep_for(10ms);
  }
  return sys::ErrnoError(last, "open", lock);
}

std::pair<CancelOutcome, std::optional<Error>> cancelLaunchSpec(const std::string& spec_path) {
  auto lock = acquireLaunchSpecLock(spec_path);
  if (!lock) {
    if (errors::Is(lock.error(), sys::ErrExist)) return {CancelOutcome::kTaken, std::nullopt};
    if (errors::Is(lock.error(), sys::ErrNotExist)) {
      return {CancelOutcome::kWithdrawn, std::nullopt};
    }
    return {CancelOutcome::kFailed, lock.error()};
  }
  std::pair<CancelOutcome, std::optional<Error>> out{CancelOutcome::kWithdrawn, std::nullopt};
  if (::unlink(spec_path.c_str()) != 0) {
    if (errno == ENOENT) {
      out = {CancelOutcome::kTaken, std::nullopt};
    } else {
      out = {CancelOutcome::kFailed, sys::ErrnoError(errno, "remove", spec_path)};
    }
  }
  (*lock)();
  return out;
}

void pruneStaleLaunchFiles(const std::string& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("launch-")) continue;
    if (!name.ends_with(".status.json") && !name.ends_with(".json.lock")) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < now - 5min) RemoveQuietly(path);
  }
  ::closedir(d);
}

Status writeLaunchStatus(const std::string& path, const std::string& state,
                         const std::string& error) {
  std::string text = json::Marshal(launchStatus{state, error}) + "\n";
  const std::string tmp = path + ".tmp";
  RemoveQuietly(tmp);
  auto fail = [&](int e, std::string_view op) -> Status {
    RemoveQuietly(tmp);
    return errors::Wrap(sys::ErrnoError(e, op, tmp), "write handoff launch status");
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno, "open");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e, "write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e, "chmod");
  }
  if (::close(fd) != 0) return fail(errno, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "rename");
  return {};
}

namespace {

std::string CleanDir(const std::string& path) {
  return fs::path(path).lexically_normal().parent_path().string();
}

}  // namespace

Result<launchSpec> readLaunchSpecAt(const std::string& path, const std::string& reference) {
  if (!fs::path(path).is_absolute() || !fs::path(reference).is_absolute()) {
    return errors::New("handoff launch spec path must be absolute");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "lstat", path), "open handoff launch spec");
  }
  if (!S_ISREG(st.st_mode)) return errors::New("handoff launch spec must be a regular file");
  auto text = sys::ReadRegularFile(path, 16 << 20);
  if (!text) return errors::Wrap(text.error(), "read handoff launch spec");
  auto spec = decodeLaunchSpec(*text);
  if (!spec) return errors::Wrap(spec.error(), "decode handoff launch spec");
  if (spec->version != 1) {
    return errors::Errorf("unsupported handoff launch spec version {}", spec->version);
  }
  auto expires = sys::ParseRFC3339(spec->expires_at);
  if (!expires || sys::Now() > *expires) return errors::New("handoff launch spec has expired");
  if (!fs::path(spec->plan.Executable).is_absolute() || !fs::path(spec->plan.Dir).is_absolute() ||
      !fs::path(spec->status_path).is_absolute()) {
    return errors::New("handoff launch spec paths must be absolute");
  }
  const std::string dir = CleanDir(reference);
  if (CleanDir(spec->status_path) != dir) {
    return errors::New("handoff launch status must stay in the spec directory");
  }
  for (const auto& p : spec->cleanup_paths) {
    if (CleanDir(p) != dir) {
      return errors::New("handoff launch cleanup path must stay in the spec directory");
    }
  }
  return spec;
}

Result<launchSpec> readLaunchSpec(const std::string& path) {
  if (path.ends_with(".lock")) return errors::New("handoff launch spec path must not be a lock");
  return readLaunchSpecAt(path, path);
}

namespace {

Result<launchSpec> claimLaunchSpec(const std::string& path) {
  if (!fs::path(path).is_absolute()) {
    return errors::New("handoff launch spec path must be absolute");
  }
  if (path.ends_with(".lock")) return errors::New("handoff launch spec path must not be a lock");
  auto lock = acquireLaunchSpecLock(path);
  if (!lock) {
    if (errors::Is(lock.error(), sys::ErrExist) || errors::Is(lock.error(), sys::ErrNotExist)) {
      return errors::New(std::string(kLaunchSpecGone));
    }
    return errors::Wrap(lock.error(), "claim handoff launch spec");
  }
  struct Release {
    LockRelease& release;
    ~Release() { release(); }
  } release{*lock};
  if (!Exists(path)) return errors::New(std::string(kLaunchSpecGone));
  auto spec = readLaunchSpec(path);
  if (!spec) {
    RemoveQuietly(path);
    return spec.error();
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return errors::New(std::string(kLaunchSpecGone));
    return errors::Wrap(sys::ErrnoError(errno, "remove", path), "claim handoff launch spec");
  }
  return spec;
}

bool NameEqualFold(std::string_view a, std::string_view b) { return sys::EqualFold(a, b); }

}  // namespace

Result<int> RunLaunchSpec(const std::string& spec_path, const LaunchStreams& streams) {
  auto spec = claimLaunchSpec(spec_path);
  if (!spec) return spec.error();
  for (const auto& p : spec->cleanup_paths) RemoveQuietly(p);
  Plan plan = spec->plan;
  if (!spec->carried_env.empty()) {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : spec->carried_env) {
      bool shadowed = false;
      for (const auto& [own, ignored] : spec->plan.Env) {
        if (NameEqualFold(name, own)) shadowed = true;
      }
      if (!shadowed) env[name] = value;
    }
    for (const auto& [name, value] : spec->plan.Env) env[name] = value;
    plan.Env = std::move(env);
  }
  const std::string status_path = spec->status_path;
  auto code = LaunchWithStarted(
      streams, [&] { return writeLaunchStatus(status_path, "started", ""); }, plan);
  if (!code) {
    (void)writeLaunchStatus(status_path, "error", code.error().Message());
    return code.error();
  }
  return *code;
}

namespace {

Result<detachedFiles> newDetachedFiles(const std::string& dir,
                                       std::chrono::system_clock::time_point now) {
  if (auto s = sys::MkdirAll(dir, 0700); !s) {
    return errors::Wrap(s.error(), "create handoff directory");
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "chmod", dir), "restrict handoff directory");
  }
  pruneStaleLaunchFiles(dir, now);
  auto bytes = crypto::RandomBytes(12);
  if (!bytes) return errors::Wrap(bytes.error(), "generate handoff launch id");
  static constexpr char kHex[] = "0123456789abcdef";
  detachedFiles f;
  for (unsigned char c : *bytes) {
    f.ID += kHex[c >> 4];
    f.ID += kHex[c & 15];
  }
  const std::string base = (fs::path(dir) / ("launch-" + f.ID)).string();
  f.SpecPath = base + ".json";
  f.StatusPath = base + ".status.json";
  f.CommandPath = base + ".command";
  f.LockPath = f.SpecPath + ".lock";
  return f;
}

}  // namespace

Result<DetachedResult> LaunchDetached(const Plan& plan, DetachedOptions options) {
  DetachedOptions o = normalizeDetachedOptions(std::move(options));
  if (auto s = ValidateLaunchMode(o.Mode); !s) return s.error();
  if (o.Mode.empty() || o.Mode == "current") {
    return errors::New("detached launch needs auto, new-terminal or tmux");
  }
  if (!fs::path(o.Executable).is_absolute()) {
    return errors::Errorf("wispen executable must be absolute: {}", o.Executable);
  }
  if (!fs::path(o.LaunchDir).is_absolute()) {
    return errors::Errorf("handoff launch directory must be absolute: {}", o.LaunchDir);
  }
  auto files = newDetachedFiles(o.LaunchDir, sys::Now());
  if (!files) return files.error();
  auto launcher = resolveLauncher(plan, o, *files);
  if (!launcher) return launcher.error();

  launchSpec spec;
  spec.plan = plan;
  spec.status_path = files->StatusPath;
  if (launcher->NeedsScript) spec.cleanup_paths.push_back(files->CommandPath);
  spec.expires_at = FormatRFC3339Nano(TimeAt(o.Now() + 5min));
  for (const auto& name : carriedEnvNames()) {
    std::string value = o.Getenv(name);
    if (!value.empty()) spec.carried_env[name] = value;
  }
  if (auto s = WriteExclusive(files->SpecPath, encodeLaunchSpec(spec) + "\n", 0600,
                              "create handoff launch spec", "write handoff launch spec");
      !s) {
    return s.error();
  }
  auto withdraw = [&] {
    auto outcome = cancelLaunchSpec(files->SpecPath);
    RemoveQuietly(files->StatusPath);
    RemoveQuietly(files->CommandPath);
    return outcome;
  };
  if (launcher->NeedsScript) {
    std::string script = "#!/bin/sh\nexec " + quotePOSIX(o.Executable) +
                         " handoff _launch --spec " + quotePOSIX(files->SpecPath) + "\n";
    if (auto s = WriteExclusive(files->CommandPath, script, 0700,
                                "create handoff terminal launcher",
                                "write handoff terminal launcher");
        !s) {
      withdraw();
      return s.error();
    }
  }
  if (auto s = o.Start(StartCommand{launcher->Program, launcher->Args}); !s) {
    withdraw();
    return errors::Wrap(s.error(), "open {}", launcher->Terminal);
  }

  // Wait for the child's status.
  Result<launchStatus> status = errors::New("timed out waiting for startup confirmation");
  const auto deadline = o.Now() + o.Timeout;
  while (o.Now() < deadline) {
    auto text = statefile::Read(files->StatusPath);
    if (!text) {
      if (errors::Is(text.error(), sys::ErrNotExist)) {
        o.Sleep(50ms);
        continue;
      }
      status = errors::Wrap(text.error(), "read launch status");
      break;
    }
    launchStatus st;
    if (auto s = json::Unmarshal(*text, st); !s) {
      status = errors::Wrap(s.error(), "decode launch status");
      break;
    }
    status = st;
    break;
  }
  if (!status) {
    auto [outcome, why] = withdraw();
    const std::string& name = launcher->Terminal;
    const std::string cause = status.error().Message();
    switch (outcome) {
      case CancelOutcome::kWithdrawn:
        return errors::Errorf(
            "{} opened but the target runtime did not confirm startup: {}; the launch was "
            "cancelled",
            name, cause);
      case CancelOutcome::kTaken:
        return errors::Errorf(
            "{} opened and took the launch but the target runtime did not confirm startup: {}; it "
            "may still start there, so check {} before retrying",
            name, cause, name);
      case CancelOutcome::kFailed:
        return errors::Errorf(
            "{} did not confirm startup: {}; Wispen could not withdraw the launch ({}), so it may "
            "still start there; check {} before retrying",
            name, cause, why ? why->Message() : std::string(), name);
    }
  }
  RemoveQuietly(files->StatusPath);
  if (status->state != "started") {
    return errors::Errorf("{} could not start the target runtime: {}", launcher->Terminal,
                          status->error);
  }
  return DetachedResult{"launched", launcher->Mode, launcher->Terminal, launcher->TmuxSession,
                        launcher->Attach};
}

}  // namespace wispen::handoff
