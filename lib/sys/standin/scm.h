// The Windows Service Control Manager as an interface, with an in-memory
// stand-in that answers as the platform would: services with a configuration,
// a state, a process id and an exit code, an "Environment" registry value,
// failure actions, and a process per running service. Time comes from
// sys::Now and passes through a replaceable sleep, so a test on a fake clock
// can make a service take 25 seconds to stop without waiting. Every call is
// recorded ("create NAME", "start NAME", ...). Depends on lib/errors, lib/sys.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::sys::standin {

// Windows error codes the service code tells apart, as sentinels.
inline constexpr errors::Sentinel ErrAccessDenied{"Access is denied."};
inline constexpr errors::Sentinel ErrFileNotFound{"The system cannot find the file specified."};
inline constexpr errors::Sentinel ErrServiceDoesNotExist{
    "The specified service does not exist as an installed service."};
inline constexpr errors::Sentinel ErrServiceAlreadyRunning{
    "An instance of the service is already running."};
inline constexpr errors::Sentinel ErrServiceNotActive{"The service has not been started."};
inline constexpr errors::Sentinel ErrServiceMarkedForDelete{
    "The specified service has been marked for deletion."};

// Service states as the Service Control Manager numbers them.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;

// Start types.
inline constexpr uint32_t kStartAuto = 2;
inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;

struct ServiceConfig {
  std::string binary_path;
  uint32_t start_type = kStartAuto;
  bool delayed_auto_start = false;
  std::string display_name;
  std::string description;
};

struct ServiceStatus {
  uint32_t state = kStateStopped;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;
};

struct FailureActions {
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds reset_period{0};
};

// One connection's worth of operations. Service-level calls fail with
// ErrServiceDoesNotExist for an unknown name.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  virtual Result<ServiceConfig> QueryConfig(const std::string& name) = 0;
  virtual Status Create(const std::string& name, const ServiceConfig& config) = 0;
  virtual Status ChangeConfig(const std::string& name, const ServiceConfig& config) = 0;
  virtual Status SetFailureActions(const std::string& name, const FailureActions& actions) = 0;
  virtual Result<ServiceStatus> Query(const std::string& name) = 0;
  virtual Status Start(const std::string& name) = 0;
  // Sends the stop control; ErrServiceNotActive when the service is not running.
  virtual Status Stop(const std::string& name) = 0;
  virtual Status Delete(const std::string& name) = 0;
  // The service key's "Environment" multi-string value; ErrFileNotFound when
  // the value is absent.
  virtual Result<std::vector<std::string>> ReadEnvironment(const std::string& name) = 0;
  virtual Status WriteEnvironment(const std::string& name, const std::vector<std::string>& env) = 0;
  virtual Status DeleteEnvironment(const std::string& name) = 0;
  // Opens a process for waiting (and ending, when `terminate`); fails when
  // there is no such process.
  virtual Status OpenProcess(uint32_t pid, bool terminate) = 0;
  // Waits up to `limit` for the process to end: true when it ended.
  virtual Result<bool> WaitProcess(uint32_t pid, std::chrono::milliseconds limit) = 0;
  virtual Status TerminateProcess(uint32_t pid) = 0;
};

// Connects to the local Service Control Manager. Here it always fails: the
// real one exists only on Windows. Tests install a FakeServiceControlManager.
Result<ServiceControlManager*> DefaultConnectScm();
inline std::function<Result<ServiceControlManager*>()> ConnectScm = DefaultConnectScm;

// How a fake service behaves.
struct FakeBehaviour {
  std::chrono::milliseconds start_delay{0};  // start pending this long
  std::chrono::milliseconds stop_delay{0};   // stop pending this long
  std::optional<uint32_t> exit_on_start;     // stops at once with this exit code
  bool ignore_stop = false;                  // never leaves stop pending
  bool fail_open_process = false;
};

class FakeServiceControlManager : public ServiceControlManager {
 public:
  // Connections fail with ErrAccessDenied unless elevated.
  bool elevated = true;
  // Blocks the caller; tests advance their fake clock here.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Calls made, in order.
  std::vector<std::string> calls;

  struct Service {
    ServiceConfig config;
    ServiceStatus status;
    std::optional<std::vector<std::string>> environment;
    FailureActions failure_actions;
    FakeBehaviour behaviour;
    std::optional<std::chrono::system_clock::time_point> pending_until;
    bool marked_for_delete = false;
  };
  std::map<std::string, Service> services;

  // The connector to put in ConnectScm.
  std::function<Result<ServiceControlManager*>()> Connector();

  Result<ServiceConfig> QueryConfig(const std::string& name) override;
  Status Create(const std::string& name, const ServiceConfig& config) override;
  Status ChangeConfig(const std::string& name, const ServiceConfig& config) override;
  Status SetFailureActions(const std::string& name, const FailureActions& actions) override;
  Result<ServiceStatus> Query(const std::string& name) override;
  Status Start(const std::string& name) override;
  Status Stop(const std::string& name) override;
  Status Delete(const std::string& name) override;
  Result<std::vector<std::string>> ReadEnvironment(const std::string& name) override;
  Status WriteEnvironment(const std::string& name, const std::vector<std::string>& env) override;
  Status DeleteEnvironment(const std::string& name) override;
  Status OpenProcess(uint32_t pid, bool terminate) override;
  Result<bool> WaitProcess(uint32_t pid, std::chrono::milliseconds limit) override;
  Status TerminateProcess(uint32_t pid) override;

 private:
  Service* Find(const std::string& name);
  Service* ByPid(uint32_t pid);
  void Settle(Service& s);
  uint32_t next_pid_ = 4000;
};

}  // namespace wispen::sys::standin
