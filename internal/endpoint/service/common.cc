// Kinds, the Status record and the helpers every backend shares: tool
// runners, directories, unit-value checks.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/status_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/process.h"
#include "lib/sys/standin/scm.h"
#include "lib/sys/sys.h"
#include "lib/sys/thread_scope.h"
#include "lib/textquote/textquote.h"

#ifndef WISPEN_DOCS_SITE
#define WISPEN_DOCS_SITE "https://wispen.dev/docs"
#endif

namespace wispen::endpoint::service {

namespace fs = std::filesystem;

constexpr auto JsonFields(json::Tag<CollectorLog>) {
  return json::List{json::Field{"path", &CollectorLog::Path, json::kOmitEmpty},
                    json::Field{"hint", &CollectorLog::Hint, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<LingerOutcome>) {
  return json::List{json::Field{"applicable", &LingerOutcome::Applicable},
                    json::Field{"enabled", &LingerOutcome::Enabled},
                    json::Field{"detail", &LingerOutcome::Detail},
                    json::Field{"remediation", &LingerOutcome::Remediation}};
}

std::string StatusJSON(const Status& status) { return json::Marshal(status); }
std::string CollectorLogJSON(const CollectorLog& log) { return json::Marshal(log); }
std::string LingerOutcomeJSON(const LingerOutcome& outcome) { return json::Marshal(outcome); }

Result<Kind> ParseKind(std::string_view text) {
  std::string k(sys::TrimSpace(text));
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"", ""},
      {"auto", ""},
      {"launchd", kKindLaunchd},
      {"systemd", kKindSystemd},
      {"windows", kKindWindows},
      {"scm", kKindWindows},
      {"windows-service", kKindWindows},
      {"none", kKindNone},
      {"supervised", kKindNone},
  };
  for (const auto& [word, kind] : kTable) {
    if (k == word) return Kind(kind);
  }
  return errors::Errorf(
      "unsupported service kind {}; want auto, launchd, systemd, windows-service, or none",
      textquote::Quote(text));
}

std::string ServiceNoun(std::string_view kind) {
  if (kind == kKindLaunchd) return "launchd service definition";
  if (kind == kKindSystemd) return "systemd unit definition";
  if (kind == kKindWindows) return "Windows service registration";
  if (kind == kKindNone) return "supervised collector state (no service manager on this host)";
  return "collector service definition";
}

bool UnknownIfDenied(Status& status, const Error& err) {
  if (!errors::Is(err, sys::ErrPermission) && !errors::Is(err, sys::standin::ErrAccessDenied)) {
    return false;
  }
  status.Loaded = false;
  status.Running = false;
  status.Unknown = true;
  status.Message = std::string(sys::TrimSpace(err.Message()));
  return true;
}

std::string LingerRemediation(std::string_view user) {
  return "sudo loginctl enable-linger " + std::string(user);
}

fs::path stateDir(bool user_mode) { return runtimelog::config::BaseDir(user_mode); }

errors::Status ensureDir(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return {};
  return sys::MkdirAll(dir, 0755);
}

std::string DocumentationURL(std::string_view path) {
  return std::string(WISPEN_DOCS_SITE) + std::string(path);
}

ToolOutput RunTool(const std::string& program, const std::vector<std::string>& args) {
  ToolOutput out;
  sys::RunOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.search_path = true;
  options.stderr_to = sys::RunOptions::Stderr::kMerge;
  sys::RunResult run = sys::RunProgram(options);
  out.output = std::move(run.output);
  if (!run.started()) {
    out.error = sys::ErrnoError(run.start_error, "exec: " + textquote::Quote(program));
  } else if (run.ExitCode() > 0) {
    out.error = errors::Errorf("exit status {}", run.ExitCode());
  } else if (int sig = run.TermSignal(); sig != 0) {
    out.error = errors::Errorf("signal: {}", strsignal(sig));
  }
  return out;
}

ToolOutput DefaultRunSystemctl(const std::vector<std::string>& args) {
  return RunTool("systemctl", args);
}
ToolOutput DefaultRunLoginctl(const std::vector<std::string>& args) {
  return RunTool("loginctl", args);
}
ToolOutput DefaultRunLaunchctl(const std::vector<std::string>& args) {
  return RunTool("launchctl", args);
}
ToolOutput DefaultRunSchtasks(const std::vector<std::string>& args) {
  if (!detail::onWindows()) {
    return {"", errors::New("schtasks.exe is available only on Windows")};
  }
  return RunTool(detail::schtasksPath(), args);
}

bool DefaultSystemdIsInit() {
  if (detail::onWindows() || detail::onDarwin()) return false;
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

Result<std::string> DefaultCurrentUserName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    return std::string(found->pw_name);
  }
  return errors::Errorf("user: unknown userid {}", ::getuid());
}

void DefaultSleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

namespace detail {

bool onWindows() { return sys::standin::Platform() == sys::standin::kWindows; }
bool onDarwin() { return sys::standin::Platform() == sys::standin::kDarwin; }

Kind defaultKind() {
  if (onWindows()) return Kind(kKindWindows);
  if (onDarwin()) return Kind(kKindLaunchd);
  return SystemdIsInit() ? Kind(kKindSystemd) : Kind(kKindNone);
}

Result<std::string> homeDir() {
  std::string home = sys::GetenvOr("HOME");
  if (home.empty()) return errors::New("$HOME is not defined");
  return home;
}

errors::Status checkUnitValue(std::string_view what, std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return errors::Errorf(
          "the {} {} holds a control character; it cannot be written into a service definition",
          what, textquote::Quote(value));
    }
  }
  return {};
}

errors::Status writeFileMode(const fs::path& path, std::string_view bytes, uint32_t mode) {
  return atomicfile::Write(path, bytes, mode);
}

Error toolError(std::string_view action, std::string_view output, const Error& cause) {
  std::string_view trimmed = sys::TrimSpace(output);
  if (trimmed.empty()) return errors::Wrap(cause, "{}", action);
  return errors::Wrap(cause, "{}: {}", action, trimmed);
}

}  // namespace detail

// The replaceable entry points declared in service.h, defined once here
// rather than in every file that includes it.
std::function<bool()> systemdIsInit = DefaultSystemdIsInit;

namespace {

// The scope in force and the thread that made it.
sys::ThreadScopeSlot<InitProbeScope> init_scope;

}  // namespace

InitProbeScope::InitProbeScope() { init_scope.Enter(this); }

InitProbeScope::~InitProbeScope() { init_scope.Leave(this); }

bool SystemdIsInit() {
  InitProbeScope* scope = init_scope.OfThisThread();
  if (scope == nullptr) return systemdIsInit();
  if (!scope->systemd_) scope->systemd_ = systemdIsInit();
  return *scope->systemd_;
}
std::function<Result<std::string>()> CurrentUserName = DefaultCurrentUserName;
std::function<void(std::chrono::nanoseconds)> Sleep = DefaultSleep;
std::function<std::vector<std::string>()> stagingRoots = DefaultStagingRoots;
std::function<Result<uint64_t>(const std::string&)> volumeID = DefaultVolumeID;

}  // namespace wispen::endpoint::service
