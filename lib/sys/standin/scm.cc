#include "lib/sys/standin/scm.h"

#include "lib/sys/sys.h"

namespace wispen::sys::standin {

namespace {

using Clock = std::chrono::system_clock;

Error Code(const errors::Sentinel& s, const std::string& name) {
  return errors::Wrap(Error(s), "{}", name);
}

}  // namespace

Result<ServiceControlManager*> DefaultConnectScm() {
  return errors::New("the Service Control Manager exists only on Windows");
}

std::function<Result<ServiceControlManager*>()> FakeServiceControlManager::Connector() {
  return [this]() -> Result<ServiceControlManager*> {
    if (!elevated) return Error(ErrAccessDenied);
    return static_cast<ServiceControlManager*>(this);
  };
}

FakeServiceControlManager::Service* FakeServiceControlManager::Find(const std::string& name) {
  auto it = services.find(name);
  if (it == services.end()) return nullptr;
  Settle(it->second);
  return &it->second;
}

FakeServiceControlManager::Service* FakeServiceControlManager::ByPid(uint32_t pid) {
  for (auto& [name, s] : services) {
    Settle(s);
    if (s.status.process_id == pid && pid != 0) return &s;
  }
  return nullptr;
}

// Moves a pending service on once its time has come.
void FakeServiceControlManager::Settle(Service& s) {
  if (!s.pending_until || Now() < *s.pending_until) return;
  s.pending_until.reset();
  if (s.status.state == kStateStartPending) {
    s.status.state = kStateRunning;
  } else if (s.status.state == kStateStopPending) {
    s.status.state = kStateStopped;
    s.status.process_id = 0;
  }
}

Result<ServiceConfig> FakeServiceControlManager::QueryConfig(const std::string& name) {
  calls.push_back("query-config " + name);
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  return s->config;
}

Status FakeServiceControlManager::Create(const std::string& name, const ServiceConfig& config) {
  calls.push_back("create " + name);
  if (Find(name)) return errors::New("The specified service already exists.");
  Service s;
  s.config = config;
  services[name] = std::move(s);
  return {};
}

Status FakeServiceControlManager::ChangeConfig(const std::string& name,
                                               const ServiceConfig& config) {
  calls.push_back("change-config " + name);
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  s->config = config;
  return {};
}

Status FakeServiceControlManager::SetFailureActions(const std::string& name,
                                                    const FailureActions& actions) {
  calls.push_back("failure-actions " + name);
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  s->failure_actions = actions;
  return {};
}

Result<ServiceStatus> FakeServiceControlManager::Query(const std::string& name) {
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  return s->status;
}

Status FakeServiceControlManager::Start(const std::string& name) {
  calls.push_back("start " + name);
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  if (s->config.start_type == kStartDisabled) {
    return errors::New(
        "The service cannot be started, either because it is disabled or because it has no "
        "enabled devices associated with it.");
  }
  if (s->status.state != kStateStopped) return Error(ErrServiceAlreadyRunning);
  if (s->behaviour.exit_on_start) {
    s->status = {kStateStopped, 0, *s->behaviour.exit_on_start};
    return {};
  }
  s->status = {kStateStartPending, ++next_pid_, 0};
  s->pending_until = Now() + s->behaviour.start_delay;
  Settle(*s);
  return {};
}

Status FakeServiceControlManager::Stop(const std::string& name) {
  calls.push_back("stop " + name);
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  if (s->status.state == kStateStopped) return Error(ErrServiceNotActive);
  s->status.state = kStateStopPending;
  if (s->behaviour.ignore_stop) {
    s->pending_until.reset();
    return {};
  }
  s->pending_until = Now() + s->behaviour.stop_delay;
  Settle(*s);
  return {};
}

Status FakeServiceControlManager::Delete(const std::string& name) {
  calls.push_back("delete " + name);
  Service* s = Find(name);
  if (!s) return Error(ErrServiceDoesNotExist);
  if (s->marked_for_delete) return Error(ErrServiceMarkedForDelete);
  services.erase(name);
  return {};
}

Result<std::vector<std::string>> FakeServiceControlManager::ReadEnvironment(
    const std::string& name) {
  Service* s = Find(name);
  if (!s) return Code(ErrFileNotFound, name);
  if (!s->environment) return Error(ErrFileNotFound);
  return *s->environment;
}

Status FakeServiceControlManager::WriteEnvironment(const std::string& name,
                                                   const std::vector<std::string>& env) {
  calls.push_back("set-environment " + name);
  Service* s = Find(name);
  if (!s) return Code(ErrFileNotFound, name);
  s->environment = env;
  return {};
}

Status FakeServiceControlManager::DeleteEnvironment(const std::string& name) {
  calls.push_back("clear-environment " + name);
  Service* s = Find(name);
  if (!s) return Code(ErrFileNotFound, name);
  if (!s->environment) return Error(ErrFileNotFound);
  s->environment.reset();
  return {};
}

Status FakeServiceControlManager::OpenProcess(uint32_t pid, bool) {
  Service* s = ByPid(pid);
  if (!s || s->behaviour.fail_open_process) {
    return errors::New("The parameter is incorrect.");
  }
  return {};
}

Result<bool> FakeServiceControlManager::WaitProcess(uint32_t pid, std::chrono::milliseconds limit) {
  Service* s = ByPid(pid);
  if (!s) return true;
  if (s->pending_until && s->status.state == kStateStopPending) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s->pending_until - Now());
    if (left <= limit) {
      if (sleep && left.count() > 0) sleep(left);
      Settle(*s);
      return true;
    }
  }
  if (sleep && limit.count() > 0) sleep(limit);
  return ByPid(pid) == nullptr;
}

Status FakeServiceControlManager::TerminateProcess(uint32_t pid) {
  calls.push_back("terminate " + std::to_string(pid));
  Service* s = ByPid(pid);
  if (!s) return errors::New("Access is denied.");
  s->status = {kStateStopped, 0, 1};
  s->pending_until.reset();
  return {};
}

}  // namespace wispen::sys::standin
