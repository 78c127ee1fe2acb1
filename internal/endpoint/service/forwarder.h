// Forwarder services: outside long-running programs (the log shipper, the
// macOS network proxy) run as services from a static spec on whichever
// service manager the kind selects, with a check of whether the installed
// unit is current. Also the script-forwarder operations of uninstall, status
// and rollback. Depends on the service layer's backends only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/endpoint/service/service.h"

namespace wispen::endpoint::service {

// A launchd listening socket: the key under Sockets, the address, the port.
struct LaunchdSocket {
  std::string Name;
  std::string Address;
  int64_t Port = 0;
};

// What a forwarder runs and under which names.
struct ForwarderSpec {
  std::string Label;           // launchd label and plist base name
  std::string SystemdUnit;     // systemd unit file name, with ".service"
  std::string WindowsService;  // Windows service name; empty: no system service
  std::string Description;
  std::string Documentation;                // URL of the unit's Documentation= line; may be empty
  std::vector<std::string> Args;            // after --config <path>
  std::vector<std::string> Env;             // NAME=value entries
  std::chrono::nanoseconds StopTimeout{0};  // Windows stops; <= 0 means 20 s
  std::string SupervisedName;               // pid/log base name of the supervised variant
  std::vector<LaunchdSocket> Sockets;
};

// The cloud forwarder's spec, used by a manager whose Spec is empty.
ForwarderSpec MorvellanForwarderSpec();
// The Sentinel forwarder's spec; `authority_host` non-empty adds
// "AZURE_AUTHORITY_HOST=<host>" to Env.
ForwarderSpec SentinelForwarderSpec(const std::string& authority_host = "");

// One forwarder as a service: a plain value; every operation reads the
// selected spec and the resolved kind afresh and leaves the manager as it is.
struct ForwarderManager {
  bool UserMode = false;
  service::Kind Kind;
  ForwarderSpec Spec;

  // Spec, or MorvellanForwarderSpec when its three names are empty.
  ForwarderSpec spec() const;
  // Kind, or the platform default when empty.
  service::Kind resolvedKind() const;
  // A per-user forwarder on Windows whose spec names a supervised variant.
  bool windowsUserSupervised() const;
  std::chrono::nanoseconds stopTimeout() const;

  bool Supported() const;
  std::string UnsupportedReason() const;
  std::string Label() const;
  Result<std::string> UnitPath() const;
  bool Installed() const;
  bool RestoresRegistration() const;
  bool StartsWhenStopped() const;
  // Writes (or registers) the unit running `program --config config_path`
  // and the spec's arguments; on systemd also reloads the daemon. An
  // unsupported manager fails with its reason and writes nothing; a value
  // holding a control character other than tab is refused before writing.
  Result<std::string> WriteUnit(const std::string& program, const std::string& config_path) const;
  // Whether the installed unit equals the one WriteUnit would write now. A
  // missing unit file is an error, not false.
  Result<bool> UnitCurrent(const std::string& program, const std::string& config_path) const;
  errors::Status Load() const;
  errors::Status Restart() const;
  // Stops the forwarder and keeps it from starting until the next Load: on
  // systemd `disable --now`, on launchd a bootout; a unit that is not there
  // is no error, and neither is an unsupported manager.
  errors::Status Unload() const;
  // Deletes the unit (Windows: stops and deletes the service; supervised:
  // stops the process and deletes the pid file). Errors are ignored.
  void RemoveUnits() const;
  service::Status Status() const;

  // The rendered systemd unit or plist (other kinds).
  Result<std::string> unitContent(const std::string& program, const std::string& config_path) const;
};

// The supervised forwarder's start window: a process that ends within it
// failed to start.
inline std::chrono::nanoseconds ForwarderStartWindow = std::chrono::seconds(2);

// Script forwarders. They do nothing on this system: no script forwarder is
// installed anywhere, so removal and restoration have nothing to undo and
// the status list is empty.
errors::Status RemoveScriptForwarders(bool user_mode);
errors::Status RestoreScriptForwarders();
std::vector<service::Status> ScriptForwarderStatuses();

namespace detail {
std::string forwarderUnitFile(const std::string& program, const std::string& config_path, bool user,
                              const ForwarderSpec& spec);
std::string forwarderPlist(const std::string& program, const std::string& config_path,
                           const std::string& out_path, const std::string& err_path,
                           const ForwarderSpec& spec);
}  // namespace detail

}  // namespace wispen::endpoint::service
