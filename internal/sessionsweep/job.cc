#include "internal/sessionsweep/job.h"

#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/endpoint/config/config.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::sessionsweep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnit = "wispen-session-sync";

}  // namespace

namespace detail {

std::string SystemdQuote(std::string_view word) {
  std::string out;
  bool plain = !word.empty();
  for (char c : word) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      plain = false;
    }
    if (c == ' ' || c == '\t' || c == '\'' || c == ';' || c == '$') plain = false;
    out.push_back(c);
  }
  return plain ? out : "\"" + out + "\"";
}

}  // namespace detail

std::string DefaultSessionSyncUnitDir(bool user_mode) {
  if (!user_mode) return "/etc/systemd/system";
  std::string xdg(sys::TrimSpace(sys::GetenvOr("XDG_CONFIG_HOME")));
  if (!xdg.empty()) return (fs::path(xdg) / "systemd" / "user").string();
  return (fs::path(sys::GetenvOr("HOME")) / ".config" / "systemd" / "user").string();
}

bool DefaultSystemdAvailable() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

Status DefaultRunSystemctl(bool user_mode, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  if (user_mode) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, raw.data(), environ); rc != 0) {
    return sys::ErrnoError(rc, "run systemctl");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sys::ErrnoError(errno, "wait for systemctl");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Errorf("systemctl {} failed", fmt::join(args, " "));
  }
  return {};
}

std::string DefaultInventoryJobProgram(bool) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("wispen") : exe.string();
}

Result<JobOutcome> DefaultReconcileSessionSyncJob(bool user_mode, const std::string& kind,
                                                  const std::string& program,
                                                  const std::string& log_path, bool load) {
  JobOutcome out;
  auto cfg = endpoint::config::Load(user_mode);
  if (!cfg && !errors::Is(cfg.error(), sys::ErrNotExist)) return cfg.error();
  out.enabled = cfg && cfg->session_sync && cfg->session_sync->enabled;
  fs::path dir = SessionSyncUnitDir(user_mode);
  fs::path service = dir / (std::string(kUnit) + ".service");
  fs::path timer = dir / (std::string(kUnit) + ".timer");
  out.unit_path = timer.string();
  std::error_code ec;
  if (!out.enabled) {
    bool existed = fs::exists(timer, ec) || fs::exists(service, ec);
    if (existed && load && SystemdAvailable()) {
      (void)RunSystemctl(user_mode, {"disable", "--now", std::string(kUnit) + ".timer"});
    }
    fs::remove(timer, ec);
    fs::remove(service, ec);
    out.removed = existed;
    return out;
  }
  if (!kind.empty() && kind != "systemd") {
    out.reason = fmt::format("the job kind \"{}\" is not supported here", kind);
    return out;
  }
  if (!SystemdAvailable()) {
    out.reason = "systemd does not manage this machine";
    return out;
  }
  std::string exec = detail::SystemdQuote(program) + " endpoint sessions sync --scheduled " +
                     (user_mode ? "--user" : "--system");
  std::string log = !log_path.empty() ? log_path : (cfg ? cfg->log_path : "");
  if (!log.empty()) exec += " --log-path " + detail::SystemdQuote(log);
  std::string service_text =
      "[Unit]\nDescription=Wispen session sync\n\n[Service]\nType=oneshot\nExecStart=" + exec +
      "\n";
  std::string timer_text = fmt::format(
      "[Unit]\nDescription=Wispen session sync every {}\n\n[Timer]\nOnBootSec=5min\n"
      "OnUnitActiveSec={}\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n",
      kSessionSyncInterval, kSessionSyncInterval);
  if (auto st = sys::MkdirAll(dir, 0755); !st) return st.error();
  if (auto st = sys::WriteFile(service, service_text, 0644); !st) return st.error();
  if (auto st = sys::WriteFile(timer, timer_text, 0644); !st) return st.error();
  if (load) {
    auto reload = RunSystemctl(user_mode, {"daemon-reload"});
    auto enable = reload ? RunSystemctl(user_mode, {"enable", "--now", std::string(kUnit) + ".timer"})
                         : reload;
    out.loaded = static_cast<bool>(enable);
  }
  return out;
}

Result<JobOutcome> DefaultSetSessionSync(bool user_mode, const std::string& kind,
                                         const std::string& program, const std::string& log_path,
                                         bool load, bool on) {
  fs::path path = endpoint::config::ConfigPath(user_mode);
  auto cfg = endpoint::config::Load(user_mode);
  if (!cfg) {
    if (errors::Is(cfg.error(), sys::ErrNotExist)) {
      return errors::Errorf(
          "no endpoint is installed here ({}): install it first; `wispen endpoint install "
          "--session-sync` turns the sync on with it",
          path.string());
    }
    return cfg.error();
  }
  cfg->session_sync = endpoint::config::SessionSync{on};
  if (auto saved = endpoint::config::Save(*cfg); !saved) return saved.error();
  return ReconcileSessionSyncJob(user_mode, kind, program,
                                 log_path.empty() ? cfg->log_path : log_path, load);
}

}  // namespace wispen::sessionsweep
