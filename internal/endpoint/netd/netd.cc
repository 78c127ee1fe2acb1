// Enable, disable, reconcile and status of wispen-netd, over the state
// folder `netd` of the system base directory.
#include "internal/endpoint/netd/netd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/netd/netd_detail.h"
#include "internal/endpoint/service/status_json.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "lib/sys/process.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/textscan/plan.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::netd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one host whose TLS the proxy reads: the Claude web application's.
std::string_view DecryptedHost() {
  return runtimes::catalog::Describe(runtimes::catalog::Runtime::kClaudeWeb).web_host;
}

constexpr auto JsonFields(json::Tag<CA>) {
  return json::List{json::Field{"cert", &CA::cert}, json::Field{"sha1", &CA::sha1},
                    json::Field{"sha256", &CA::sha256}, json::Field{"not_after", &CA::not_after}};
}
constexpr auto JsonFields(json::Tag<PriorProxy>) {
  return json::List{json::Field{"url", &PriorProxy::url, json::kOmitEmpty},
                    json::Field{"enabled", &PriorProxy::enabled}};
}
constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"enabled_at", &State::enabled_at}, json::Field{"ca", &State::ca},
                    json::Field{"services", &State::services},
                    json::Field{"skipped", &State::skipped, json::kOmitEmpty},
                    json::Field{"disabling", &State::disabling, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<ServiceStatus>) {
  return json::List{json::Field{"name", &ServiceStatus::name},
                    json::Field{"proxy", &ServiceStatus::proxy}};
}
constexpr auto JsonFields(json::Tag<Status>) {
  return json::List{
      json::Field{"enabled", &Status::enabled},
      json::Field{"state", &Status::state, json::kOmitEmpty},
      json::Field{"service", &Status::service},
      json::Field{"answering", &Status::answering},
      json::Field{"ca_trusted", &Status::ca_trusted},
      json::Field{"services", &Status::services, json::kOmitEmpty},
      json::Field{"disable_unfinished", &Status::disable_unfinished, json::kOmitEmpty}};
}

namespace {

struct Settings {
  std::vector<std::string> hosts;
  std::string ca_dir;
  std::string log_path;
  int64_t rotate_bytes = 0;
  std::string excerpt_plan;
  std::string launchd_socket;
};

struct EnableJSON {
  netd::CA CA;
  std::optional<std::vector<std::string>> Services;
  std::optional<std::vector<std::string>> Skipped;
};

constexpr auto JsonFields(json::Tag<Settings>) {
  return json::List{json::Field{"hosts", &Settings::hosts},
                    json::Field{"ca_dir", &Settings::ca_dir},
                    json::Field{"log_path", &Settings::log_path},
                    json::Field{"rotate_bytes", &Settings::rotate_bytes, json::kOmitEmpty},
                    json::Field{"excerpt_plan", &Settings::excerpt_plan, json::kOmitEmpty},
                    json::Field{"launchd_socket", &Settings::launchd_socket, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<EnableJSON>) {
  return json::List{json::Field{"CA", &EnableJSON::CA},
                    json::Field{"Services", &EnableJSON::Services},
                    json::Field{"Skipped", &EnableJSON::Skipped}};
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string JoinText(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path ReloadPending(const fs::path& dir) { return dir / "reload-pending"; }

}  // namespace

std::string PACURL() { return fmt::format("http://127.0.0.1:{}/proxy.pac", kPort); }
std::string HealthURL() { return fmt::format("http://127.0.0.1:{}/healthz", kPort); }

service::ForwarderSpec Spec() {
  service::ForwarderSpec s;
  s.Label = "com.wispen.endpoint.netd";
  s.Description = "Wispen network proxy (wispen-netd)";
  s.Sockets = {{std::string(kSocketName), "127.0.0.1", kPort}};
  return s;
}

std::string EnableResultJSON(const EnableResult& result) {
  EnableJSON j;
  j.CA = result.CA;
  if (!result.Services.empty()) j.Services = result.Services;
  if (!result.Skipped.empty()) j.Skipped = result.Skipped;
  return json::Marshal(j);
}

std::string StatusJSON(const Status& status) { return json::Marshal(status); }

std::string ReconcileResult::Message() const {
  if (Skipped) return "";
  std::string m;
  if (NotStarted) {
    m = "wispen-netd: settings updated; it starts with the endpoint's services";
  } else if (Restarted) {
    m = "wispen-netd: restarted";
  } else {
    m = "wispen-netd: running, nothing to change";
  }
  if (!Warning.empty()) m += "; " + Warning;
  return m;
}

bool onMacOS() { return sys::standin::Platform() == sys::standin::kDarwin; }

// Defaults of the replaceable values. -------------------------------------

fs::path DefaultStateDir() { return runtimelog::config::SystemBaseDir() / "netd"; }
fs::path DefaultRulesDir() { return runtimelog::config::SystemBaseDir() / "rules"; }

std::unique_ptr<daemonService> DefaultNewDaemonService() {
  return std::make_unique<detail::forwarderDaemon>(service::ForwarderManager{false, "", Spec()});
}

CommandOutput DefaultRunCommand(const std::string& program, const std::vector<std::string>& args) {
  return service::RunTool(program, args);
}

CommandOutput DefaultRunCommandInput(const std::string& input, const std::string& program,
                                     const std::vector<std::string>& args) {
  CommandOutput out;
  sys::RunOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.search_path = true;
  options.input = input;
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

Result<std::string> DefaultReadNetworkPreferences() {
  return sys::ReadFile(std::string(detail::kPreferencesPath));
}

Result<std::string> DefaultNetdBinary() {
  if (Exists(std::string(kProgramPath))) return std::string(kProgramPath);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "wispen-netd";
    if (Exists(beside)) return beside.string();
  }
  return errors::Errorf("wispen-netd is not installed at {}; install the Wispen package for macOS",
                        kProgramPath);
}

errors::Status DefaultPortFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys::ErrnoError(errno, "listen tcp 127.0.0.1:8899: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  if (rc == 0) rc = ::listen(fd, 1), bind_errno = errno;
  ::close(fd);
  if (rc != 0) return sys::ErrnoError(bind_errno, "listen tcp 127.0.0.1:8899: bind");
  return {};
}

errors::Status DefaultWaitHealthy(std::chrono::nanoseconds limit) {
  return detail::waitHealthyAt(HealthURL(), limit);
}

std::chrono::system_clock::time_point DefaultTimeNow() { return sys::Now(); }

namespace detail {

Paths paths(const fs::path& state_dir) {
  return {state_dir / "netd.json", state_dir / "state.json", state_dir / "ca"};
}

Result<std::string> renderSettings(const fs::path& state_dir, const std::string& log_path) {
  Settings s;
  s.hosts = {std::string(DecryptedHost())};
  s.ca_dir = paths(state_dir).ca.string();
  s.log_path = log_path;
  s.rotate_bytes = kRotateBytes;
  s.excerpt_plan = (rulesDir() / morvellanobserve::textscan::kPlanFileName).string();
  s.launchd_socket = std::string(kSocketName);
  return json::Marshal(s, json::WriteOptions{.indent = true}) + "\n";
}

errors::Status writeState(const fs::path& state_dir, const State& state) {
  return atomicfile::Write(paths(state_dir).state,
                           json::Marshal(state, json::WriteOptions{.indent = true}) + "\n", 0644);
}

Result<CA> initCA(const std::string& program, const std::string& settings_path) {
  auto run = runCommand(program, {"init", "--config", settings_path});
  std::string out(sys::TrimSpace(run.output));
  if (run.error) return errors::Errorf("wispen-netd init: {}: {}", run.error->Message(), out);
  CA ca;
  if (!json::Unmarshal(out, ca) || ca.cert.empty() || ca.sha1.size() != 40) {
    return errors::Errorf("wispen-netd init printed {}", textquote::Quote(out));
  }
  return ca;
}

errors::Status ensureDir(const fs::path& dir) {
  if (auto ok = sys::MkdirAll(dir, 0755); !ok) return ok;
  if (::chmod(dir.c_str(), 0755) != 0) return sys::ErrnoError(errno, "chmod", dir.string());
  return {};
}

std::vector<ServiceStatus> serviceStatuses(const State& state) {
  std::vector<ServiceStatus> out;
  auto names = networkServices();
  if (!names) return out;
  for (const auto& name : *names) {
    if (std::find(state.skipped.begin(), state.skipped.end(), name) != state.skipped.end()) {
      continue;
    }
    auto p = readProxy(name);
    out.push_back({name, p && p->ours()});
  }
  return out;
}

std::vector<std::string> pacMissing(const State& state) {
  std::vector<std::string> out;
  for (const auto& s : serviceStatuses(state)) {
    if (!s.proxy) out.push_back(s.name);
  }
  return out;
}

std::string problems(const State& state) {
  std::vector<std::string> items;
  auto trusted = caTrusted(state.ca.sha1);
  if (trusted && !*trusted) items.push_back("its CA is no longer trusted");
  auto missing = pacMissing(state);
  if (!missing.empty()) {
    items.push_back("these network services no longer use it: " + JoinText(missing, ", "));
  }
  if (items.empty()) return "";
  return JoinText(items, "; ") + "; run `sudo wispen endpoint proxy enable --system` to restore";
}

errors::Status waitHealthyAt(const std::string& url, std::chrono::nanoseconds limit) {
  auto parsed = http::ParseUrl(url);
  if (!parsed) return parsed.error();
  auto deadline = std::chrono::steady_clock::now() + limit;
  Error last = errors::New("no answer");
  for (;;) {
    http::Request req;
    req.url = *parsed;
    req.timeout = 1s;
    req.follow_redirects = false;
    auto got = http::Get(req);
    if (got && got->status == 200) return {};
    if (got) {
      last = errors::Errorf("status {} {}", got->status, got->reason);
    } else {
      last = got.error();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(250ms);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return errors::Wrap(last, "wispen-netd did not answer on port {}", kPort);
}

}  // namespace detail

// Operations. ----------------------------------------------------------------

Result<State> ReadState() {
  fs::path path = detail::paths(stateDir()).state;
  auto bytes = sys::ReadFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return ErrNotEnabled;
    return bytes.error();
  }
  State s;
  if (auto ok = json::Unmarshal(*bytes, s); !ok) {
    return errors::Wrap(ok.error(), "{}", path.string());
  }
  return s;
}

Result<EnableResult> Enable(const std::string& log_path) {
  if (!onMacOS()) return errors::New("wispen-netd runs on macOS only");
  if (!fs::path(log_path).is_absolute()) {
    return errors::Errorf("the runtime log path {} is not absolute", textquote::Quote(log_path));
  }
  auto program = netdBinary();
  if (!program) return program.error();
  auto svc = newDaemonService();
  if (!svc->Supported()) return errors::New(svc->UnsupportedReason());
  auto names = detail::networkServices();
  if (!names) return names.error();
  if (names->empty()) {
    return errors::New("this Mac has no enabled network service to point at wispen-netd");
  }
  auto read = ReadState();
  if (!read && !errors::Is(read.error(), ErrNotEnabled)) return read.error();
  State recorded = read ? *read : State{};
  bool already = read && !recorded.disabling;
  std::map<std::string, PriorProxy> prior = recorded.services;

  std::vector<detail::proxySettings> current;
  std::vector<std::string> conflicts;
  for (const auto& name : *names) {
    auto p = detail::readProxy(name);
    if (!p) return p.error();
    current.push_back(*p);
    if (std::string why = p->conflict(); !why.empty()) {
      conflicts.push_back(textquote::Quote(name) + " " + why);
    }
  }
  if (!conflicts.empty()) {
    return errors::Errorf(
        "wispen-netd cannot share these network services with another proxy, so nothing was "
        "changed: {}",
        JoinText(conflicts, "; "));
  }
  if (!already) {
    if (auto free = portFree(); !free) {
      return errors::Wrap(free.error(),
                          "port {} on 127.0.0.1, which wispen-netd listens on, is in use by "
                          "another program, so nothing was changed",
                          kPort);
    }
  }

  fs::path dir = stateDir();
  bool existed = Exists(dir);
  if (auto ok = detail::ensureDir(dir); !ok) return ok.error();
  std::vector<std::function<void()>> undo;
  auto fail = [&](Error e) -> Result<EnableResult> {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    if (!existed) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return e;
  };
  detail::Paths p = detail::paths(dir);
  auto settings = detail::renderSettings(dir, log_path);
  if (!settings) return fail(settings.error());
  if (auto ok = atomicfile::Write(p.settings, *settings, 0644); !ok) return fail(ok.error());
  auto ca = detail::initCA(*program, p.settings.string());
  if (!ca) return fail(ca.error());
  if (already && !recorded.ca.sha1.empty() && recorded.ca.sha1 != ca->sha1) {
    CA old;
    old.sha1 = recorded.ca.sha1;
    (void)detail::untrustCA(old);
  }
  if (auto ok = detail::trustCA(ca->cert); !ok) return fail(ok.error());
  if (!already) {
    CA fresh = *ca;
    undo.push_back([fresh] { (void)detail::untrustCA(fresh); });
  }
  if (auto ok = svc->WriteUnit(*program, p.settings.string()); !ok) return fail(ok.error());
  if (!already) {
    daemonService* s = svc.get();
    undo.push_back([s] {
      (void)s->Unload();
      s->RemoveUnits();
    });
  }
  if (auto ok = svc->Load(); !ok) return fail(ok.error());
  if (auto ok = waitHealthy(15s); !ok) return fail(ok.error());
  undo.push_back([] { (void)detail::clearPACURLs(); });

  EnableResult result;
  result.CA = *ca;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const detail::proxySettings& cur = current[i];
    bool has_prior = prior.count(name) > 0;
    if (cur.ours()) {
      if (!has_prior) prior[name] = PriorProxy{};
    } else {
      PriorProxy before = has_prior ? prior[name] : PriorProxy{cur.autoURL, cur.autoEnabled};
      if (auto ok = detail::setPAC(name); !ok) {
        result.Skipped.push_back(name + ": " + ok.error().Message());
        continue;
      }
      prior[name] = before;
      undo.push_back(
          [name, before] { (void)detail::restorePAC(name, before.url, before.enabled); });
    }
    result.Services.push_back(name);
  }
  if (result.Services.empty()) {
    return fail(errors::Errorf("no network service took the proxy configuration: {}",
                               JoinText(result.Skipped, "; ")));
  }
  State next;
  next.enabled_at = recorded.enabled_at.empty() ? RFC3339(timeNow()) : recorded.enabled_at;
  next.ca = *ca;
  next.services = prior;
  for (const auto& s : result.Skipped) next.skipped.push_back(s.substr(0, s.find(": ")));
  if (auto ok = detail::writeState(dir, next); !ok) return fail(ok.error());
  return result;
}

errors::Status Disable() {
  if (!onMacOS()) return ErrNotEnabled;
  auto read = ReadState();
  if (!read && !errors::Is(read.error(), ErrNotEnabled)) return read.error();
  bool recorded = read.has_value();
  std::vector<Error> failures;
  bool unfinished = false;
  if (recorded) {
    for (const auto& [name, before] : read->services) {
      auto cur = detail::readProxy(name);
      if (!cur || !cur->ours()) continue;
      if (auto ok = detail::restorePAC(name, before.url, before.enabled); !ok) {
        failures.push_back(ok.error());
        unfinished = true;
      }
    }
  }
  if (auto ok = detail::clearPACURLs(); !ok) failures.push_back(ok.error());
  auto svc = newDaemonService();
  if (svc->Supported()) {
    if (auto ok = svc->Unload(); !ok) failures.push_back(ok.error());
    svc->RemoveUnits();
  }
  if (recorded) {
    if (auto ok = detail::untrustCA(read->ca); !ok) {
      failures.push_back(ok.error());
      unfinished = true;
    }
  }
  fs::path dir = stateDir();
  if (unfinished) {
    State kept = *read;
    kept.disabling = true;
    if (auto ok = detail::writeState(dir, kept); !ok) failures.push_back(ok.error());
    failures.push_back(errors::New(
        "wispen-netd is off, and its state is kept so that running disable again finishes "
        "undoing it"));
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) failures.push_back(sys::ErrnoError(ec.value(), "remove", dir.string()));
  }
  if (recorded || !failures.empty()) {
    if (failures.empty()) return {};
    if (failures.size() == 1) return failures[0];
    return errors::Join(std::move(failures));
  }
  return ErrNotEnabled;
}

Result<ReconcileResult> Reconcile(const std::string& log_path, bool force_restart,
                                  bool defer_start) {
  ReconcileResult r;
  auto read = ReadState();
  if (!read) {
    if (errors::Is(read.error(), ErrNotEnabled)) {
      r.Skipped = true;
      return r;
    }
    return read.error();
  }
  if (read->disabling || !onMacOS()) {
    r.Skipped = true;
    return r;
  }
  auto svc = newDaemonService();
  if (!svc->Supported()) {
    r.Skipped = true;
    return r;
  }
  auto program = netdBinary();
  if (!program) return program.error();
  fs::path dir = stateDir();
  detail::Paths p = detail::paths(dir);
  auto rendered = detail::renderSettings(dir, log_path);
  if (!rendered) return rendered.error();
  auto present = sys::ReadFile(p.settings);
  bool changed = !present || *present != *rendered;
  if (changed) {
    if (auto ok = atomicfile::Write(p.settings, *rendered, 0644); !ok) return ok.error();
  }
  auto current = svc->UnitCurrent(*program, p.settings.string());
  if (!current) return current.error();
  bool pending = Exists(ReloadPending(dir));
  if (!*current) {
    if (auto ok = svc->WriteUnit(*program, p.settings.string()); !ok) return ok.error();
  }
  r.Warning = detail::problems(*read);
  if (defer_start) {
    if (!*current) {
      if (auto ok = atomicfile::Write(ReloadPending(dir), "", 0644); !ok) return ok.error();
    }
    r.NotStarted = true;
    return r;
  }
  if (*current && !pending) {
    if (!force_restart && !changed && svc->Status().Running) {
      r.Unchanged = true;
      return r;
    }
    if (auto ok = svc->Restart(); !ok) return ok.error();
    r.Restarted = true;
    return r;
  }
  if (auto ok = svc->Load(); !ok) return ok.error();
  std::error_code ec;
  fs::remove(ReloadPending(dir), ec);
  r.Restarted = true;
  return r;
}

Status ReadStatus() {
  Status st;
  auto read = ReadState();
  if (!read) return st;
  if (read->disabling) {
    st.state = *read;
    st.disable_unfinished = true;
    return st;
  }
  st.enabled = true;
  st.state = *read;
  auto svc = newDaemonService();
  st.service = svc->Status();
  st.answering = waitHealthy(1s).has_value();
  auto trusted = detail::caTrusted(read->ca.sha1);
  st.ca_trusted = trusted && *trusted;
  st.services = detail::serviceStatuses(*read);
  return st;
}

}  // namespace wispen::endpoint::netd
