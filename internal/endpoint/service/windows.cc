// The Windows service backend over the Service Control Manager interface of
// lib/sys/standin: registration, environment, recovery actions, start, stop
// with time limits, removal and status.
#include <algorithm>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/standin/scm.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::service::detail {

namespace scm = sys::standin;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kCollectorName = "WispenCollector";
constexpr auto kCollectorStopLimit = std::chrono::seconds(20);

template <class Work>
auto withManager(Work work) -> decltype(work(std::declval<scm::ServiceControlManager&>())) {
  auto m = scm::ConnectScm();
  if (!m) {
    return errors::Wrap(m.error(),
                        "open the Windows Service Control Manager (this needs an elevated shell)");
  }
  return work(**m);
}

bool EqualFold(std::string_view a, std::string_view b) { return sys::EqualFold(a, b); }

// Quotes one element by the standard Windows command-line rules.
std::string QuoteElement(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(s);
  bool wrap = s.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (wrap) out.push_back('"');
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(slashes, '\\');
      out.push_back(c);
    }
    slashes = 0;
  }
  out.append(wrap ? slashes * 2 : slashes, '\\');
  if (wrap) out.push_back('"');
  return out;
}

auto Deadline(std::chrono::nanoseconds limit) { return sys::Now() + limit; }

milliseconds Left(std::chrono::system_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - sys::Now());
  return left.count() < 0 ? milliseconds(0) : left;
}

errors::Status waitForServiceProcess(scm::ServiceControlManager& m, std::optional<uint32_t> pid,
                                     const std::string& name,
                                     std::chrono::system_clock::time_point deadline,
                                     std::chrono::nanoseconds limit) {
  if (!pid) return {};
  auto ended = m.WaitProcess(*pid, Left(deadline));
  if (!ended) return errors::Wrap(ended.error(), "wait for the {} service's process to exit", name);
  if (!*ended) {
    return errors::Errorf("the {} service stopped but its process did not exit within {}", name,
                          goDuration(limit));
  }
  return {};
}

errors::Status stopAndWait(scm::ServiceControlManager& m, const std::string& name,
                           std::chrono::nanoseconds limit, bool force) {
  auto q = m.Query(name);
  if (!q) return errors::Wrap(q.error(), "query the {} service", name);
  if (q->state == scm::kStateStopped) return {};
  std::optional<uint32_t> pid;
  if (q->process_id != 0) {
    if ((force && m.OpenProcess(q->process_id, true)) || m.OpenProcess(q->process_id, false)) {
      pid = q->process_id;
    }
  }
  auto deadline = Deadline(limit);
  auto stop = [&]() -> errors::Status {
    auto sent = m.Stop(name);
    if (!sent) {
      if (errors::Is(sent.error(), scm::ErrServiceNotActive)) {
        return waitForServiceProcess(m, pid, name, deadline, limit);
      }
      return errors::Wrap(sent.error(), "stop the {} service", name);
    }
    for (;;) {
      if (!(sys::Now() < deadline)) {
        return errors::Errorf("the {} service did not stop within {}", name, goDuration(limit));
      }
      auto s = m.Query(name);
      if (!s) return errors::Wrap(s.error(), "query the {} service while stopping", name);
      if (s->state == scm::kStateStopped) break;
      Sleep(milliseconds(300));
    }
    return waitForServiceProcess(m, pid, name, deadline, limit);
  }();
  if (stop || !force || !pid) return stop;
  // Forced end of a stuck service's process.
  Error first = stop.error();
  if (auto t = m.TerminateProcess(*pid); !t) {
    return errors::Join({first, errors::Wrap(t.error(), "end the {} service's process", name)});
  }
  if (auto w = waitForServiceProcess(m, pid, name, Deadline(limit), limit); !w) {
    return errors::Join({first, w.error()});
  }
  auto again = Deadline(limit);
  while (sys::Now() < again) {
    auto s = m.Query(name);
    if (s && s->state == scm::kStateStopped) return {};
    Sleep(milliseconds(200));
  }
  return errors::Join({first, errors::Errorf("the {} service's process was ended but the service "
                                             "never reported stopped",
                                             name)});
}

errors::Status setServiceEnvironment(scm::ServiceControlManager& m, const windowsServiceSpec& s) {
  if (!s.ManageEnvironment) return {};
  if (!s.Env.empty()) {
    if (auto ok = m.WriteEnvironment(s.Name, s.Env); !ok) {
      return errors::Wrap(ok.error(), "set the {} service's environment", s.Name);
    }
    return {};
  }
  auto ok = m.DeleteEnvironment(s.Name);
  if (!ok && !errors::Is(ok.error(), scm::ErrFileNotFound)) {
    return errors::Wrap(ok.error(), "clear the {} service's environment", s.Name);
  }
  return {};
}

class WindowsBackend : public backend {
 public:
  bool available() const override { return onWindows(); }
  service::Kind kind() const override { return service::Kind(kKindWindows); }
  std::string label(bool) const override { return std::string(kCollectorName); }
  std::string unsupportedReason() const override {
    return "the Windows Service Control Manager could not be opened; run this from an elevated "
           "shell";
  }
  Result<std::string> unitPath(bool) const override {
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(kCollectorName);
  }
  Result<std::string> writeUnit(bool user, const std::string& program,
                                const std::string& config_path) const override {
    if (auto ok = createOrUpdateService(collectorService(program, config_path)); !ok) {
      return ok.error();
    }
    return unitPath(user);
  }
  errors::Status load(bool) const override { return startService(std::string(kCollectorName)); }
  errors::Status unload(bool) const override {
    return removeService(std::string(kCollectorName), kCollectorStopLimit, false);
  }
  errors::Status restart(bool) const override {
    return restartService(std::string(kCollectorName), kCollectorStopLimit, false);
  }
  service::Status status(bool) const override { return queryService(std::string(kCollectorName)); }
};

}  // namespace

const backend& windowsBackend() {
  static const WindowsBackend b;
  return b;
}

std::string goDuration(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  auto h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h) return fmt::format("{}h{}m{}s", h, m, s);
  if (m) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

windowsServiceSpec collectorService(const std::string& program, const std::string& config_path) {
  windowsServiceSpec s;
  s.Name = std::string(kCollectorName);
  s.DisplayName = "Wispen endpoint collector";
  s.Description = "Collects local AI agent telemetry and writes the Wispen endpoint log.";
  s.Program = program;
  s.Args = {"--config", config_path};
  return s;
}

std::string serviceBinaryPath(const std::string& program, const std::vector<std::string>& args) {
  std::string out = QuoteElement(program);
  for (const auto& a : args) out += " " + QuoteElement(a);
  return out;
}

std::string serviceStateName(uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "starting";
    case 3:
      return "stopping";
    case 4:
      return "running";
    case 5:
      return "resuming";
    case 6:
      return "pausing";
    case 7:
      return "paused";
    default:
      return fmt::format("unknown ({})", state);
  }
}

std::string firstLineOf(std::string_view text) {
  size_t nl = text.find('\n');
  return std::string(sys::TrimSpace(text.substr(0, nl)));
}

errors::Status createOrUpdateService(const windowsServiceSpec& spec) {
  return withManager([&](scm::ServiceControlManager& m) -> errors::Status {
    auto present = m.QueryConfig(spec.Name);
    std::string binary = serviceBinaryPath(spec.Program, spec.Args);
    if (!present) {
      scm::ServiceConfig c;
      c.binary_path = binary;
      c.start_type = scm::kStartAuto;
      c.delayed_auto_start = true;
      c.display_name = spec.DisplayName;
      c.description = spec.Description;
      if (auto ok = m.Create(spec.Name, c); !ok) {
        return errors::Wrap(ok.error(), "register the {} service", spec.Name);
      }
    } else {
      scm::ServiceConfig c = *present;
      c.start_type = scm::kStartAuto;
      c.delayed_auto_start = true;
      c.display_name = spec.DisplayName;
      c.description = spec.Description;
      c.binary_path = binary;
      if (auto ok = m.ChangeConfig(spec.Name, c); !ok) {
        return errors::Wrap(ok.error(), "update the {} service", spec.Name);
      }
    }
    if (auto ok = setServiceEnvironment(m, spec); !ok) return ok;
    scm::FailureActions fa;
    fa.restart_delays = {std::chrono::seconds(5), std::chrono::seconds(15),
                         std::chrono::seconds(60)};
    fa.reset_period = std::chrono::seconds(86400);
    if (auto ok = m.SetFailureActions(spec.Name, fa); !ok) {
      return errors::Wrap(ok.error(), "set restart-on-failure for {}", spec.Name);
    }
    return {};
  });
}

errors::Status startService(const std::string& name) {
  return withManager([&](scm::ServiceControlManager& m) -> errors::Status {
    if (auto c = m.QueryConfig(name); !c) {
      return errors::Wrap(c.error(), "open the {} service (was it installed?)", name);
    }
    auto q = m.Query(name);
    if (q && q->state == scm::kStateRunning) return {};
    auto ok = m.Start(name);
    if (!ok && !errors::Is(ok.error(), scm::ErrServiceAlreadyRunning)) {
      return errors::Wrap(ok.error(), "start the {} service", name);
    }
    return {};
  });
}

errors::Status waitForServiceRunning(const std::string& name, std::chrono::nanoseconds limit) {
  return withManager([&](scm::ServiceControlManager& m) -> errors::Status {
    if (auto c = m.QueryConfig(name); !c) {
      return errors::Wrap(c.error(), "open the {} service", name);
    }
    auto deadline = Deadline(limit);
    for (;;) {
      auto q = m.Query(name);
      if (!q) return errors::Wrap(q.error(), "query the {} service", name);
      if (q->state == scm::kStateStopped) {
        return errors::Errorf("the {} service stopped while starting (exit code {})", name,
                              q->win32_exit_code);
      }
      if (q->state == scm::kStateRunning) return {};
      if (sys::Now() > deadline) {
        return errors::Errorf("the {} service is still {} after {}", name,
                              serviceStateName(q->state), goDuration(limit));
      }
      Sleep(milliseconds(300));
    }
  });
}

errors::Status removeService(const std::string& name, std::chrono::nanoseconds limit, bool force) {
  return withManager([&](scm::ServiceControlManager& m) -> errors::Status {
    if (!m.QueryConfig(name)) return {};
    if (auto ok = stopAndWait(m, name, limit, force); !ok) return ok;
    auto del = m.Delete(name);
    if (!del && !errors::Is(del.error(), scm::ErrServiceMarkedForDelete)) {
      return errors::Wrap(del.error(), "delete the {} service", name);
    }
    return {};
  });
}

errors::Status restartService(const std::string& name, std::chrono::nanoseconds limit,
                              bool force) {
  static constexpr std::string_view kNotInstalled = "service is not installed";
  auto stopped = withManager([&](scm::ServiceControlManager& m) -> errors::Status {
    if (!m.QueryConfig(name)) return errors::New(std::string(kNotInstalled));
    return stopAndWait(m, name, limit, force);
  });
  if (!stopped && stopped.error().Message() != kNotInstalled) return stopped;
  return startService(name);
}

service::Status queryService(const std::string& name) {
  service::Status st;
  st.Label = name;
  st.Kind = std::string(kKindWindows);
  auto conn = scm::ConnectScm();
  if (!conn) {
    Error e = errors::Wrap(conn.error(),
                           "open the Windows Service Control Manager (this needs an elevated shell)");
    if (!UnknownIfDenied(st, e)) st.Message = firstLineOf(e.Message());
    return st;
  }
  scm::ServiceControlManager& m = **conn;
  auto cfg = m.QueryConfig(name);
  if (!cfg) {
    if (errors::Is(cfg.error(), scm::ErrServiceDoesNotExist)) {
      st.Message = "service not installed";
      return st;
    }
    Error e = errors::Wrap(cfg.error(), "open the {} service", name);
    if (!UnknownIfDenied(st, e)) st.Message = "service not installed";
    return st;
  }
  st.Loaded = cfg->start_type == scm::kStartAuto || cfg->start_type == scm::kStartDemand;
  auto q = m.Query(name);
  if (!q) {
    Error e = errors::Wrap(q.error(), "query the {} service", name);
    if (!UnknownIfDenied(st, e)) st.Message = "could not query the service: " + q.error().Message();
    return st;
  }
  if (q->state == scm::kStateRunning) {
    st.Running = true;
    st.Loaded = true;
  } else {
    st.Message = "service state: " + serviceStateName(q->state);
  }
  return st;
}

bool serviceRegistered(const std::string& name) {
  auto conn = scm::ConnectScm();
  if (!conn) return true;
  auto cfg = (*conn)->QueryConfig(name);
  return cfg || !errors::Is(cfg.error(), scm::ErrServiceDoesNotExist);
}

Result<bool> serviceCurrent(const windowsServiceSpec& spec) {
  return withManager([&](scm::ServiceControlManager& m) -> Result<bool> {
    auto cfg = m.QueryConfig(spec.Name);
    if (!cfg) return cfg.error();
    auto env = m.ReadEnvironment(spec.Name);
    std::vector<std::string> registered;
    if (env) {
      registered = *env;
    } else if (!errors::Is(env.error(), scm::ErrFileNotFound)) {
      return env.error();
    }
    return EqualFold(cfg->binary_path, serviceBinaryPath(spec.Program, spec.Args)) &&
           cfg->start_type == scm::kStartAuto && registered == spec.Env;
  });
}

}  // namespace wispen::endpoint::service::detail
