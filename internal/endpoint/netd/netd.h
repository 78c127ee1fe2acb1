// The network proxy control: switches the macOS network proxy wispen-netd
// on and off (its settings, its CA's trust, its service, the automatic proxy
// configuration of every network service), keeps it current, and reports
// its state. Everything it changes is recorded so that a disable, or a
// failed enable, puts it back. The macOS tools are reached through
// replaceable runners; on other systems every operation refuses or skips.
// Depends on the service layer, the endpoint configuration and lib/ only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::netd {

inline constexpr int kPort = 8899;
inline constexpr int64_t kRotateBytes = 10485760;
inline constexpr std::string_view kSocketName = "Listener";
inline constexpr std::string_view kProgramPath = "/opt/wispen/bin/wispen-netd";

// "http://127.0.0.1:8899/proxy.pac".
std::string PACURL();
// "http://127.0.0.1:8899/healthz".
std::string HealthURL();
// The service spec: label com.wispen.endpoint.netd, its description and one
// launchd socket "Listener" on 127.0.0.1:8899; no systemd or Windows names.
service::ForwarderSpec Spec();

// The error that means no state file exists.
inline constexpr errors::Sentinel ErrNotEnabled{
    "wispen-netd is not enabled; enable it with `sudo wispen endpoint proxy enable --system`"};

// The CA the program made.
struct CA {
  std::string cert;
  std::string sha1;
  std::string sha256;
  std::string not_after;  // RFC 3339
};

// A network service's automatic proxy setting before the first enable.
struct PriorProxy {
  std::string url;
  bool enabled = false;
};

// state.json: what an enable changed.
struct State {
  std::string enabled_at;  // RFC 3339
  netd::CA ca;
  std::map<std::string, PriorProxy> services;
  std::vector<std::string> skipped;
  bool disabling = false;
};

struct EnableResult {
  netd::CA CA;
  std::vector<std::string> Services;  // pointed at the proxy
  std::vector<std::string> Skipped;   // "name: error"
};
// {"CA":{...},"Services":[...]|null,"Skipped":[...]|null}
std::string EnableResultJSON(const EnableResult& result);

struct ReconcileResult {
  bool Skipped = false;
  bool Unchanged = false;
  bool Restarted = false;
  bool NotStarted = false;
  std::string Warning;

  // "" when skipped; else the outcome, then "; " and the warning if any.
  std::string Message() const;
};

struct ServiceStatus {
  std::string name;
  bool proxy = false;
};

struct Status {
  bool enabled = false;
  std::optional<netd::State> state;
  service::Status service;
  bool answering = false;
  bool ca_trusted = false;
  std::vector<ServiceStatus> services;
  bool disable_unfinished = false;
};
// The status as one JSON object (no newline).
std::string StatusJSON(const Status& status);

// What the proxy control needs of its service.
class daemonService {
 public:
  virtual ~daemonService() = default;
  virtual errors::Status Load() const = 0;
  virtual void RemoveUnits() const = 0;
  virtual errors::Status Restart() const = 0;
  virtual service::Status Status() const = 0;
  virtual bool Supported() const = 0;
  virtual Result<bool> UnitCurrent(const std::string& program,
                                   const std::string& settings) const = 0;
  virtual errors::Status Unload() const = 0;
  virtual std::string UnsupportedReason() const = 0;
  virtual Result<std::string> WriteUnit(const std::string& program,
                                        const std::string& settings) const = 0;
};

// Operations. ----------------------------------------------------------------

// Renders the settings, has the program create its CA, trusts it, installs
// and starts the service and points every enabled network service at the
// PAC URL; a failure part-way undoes what this call did.
Result<EnableResult> Enable(const std::string& log_path);
// Puts back what the recorded state says was changed; ErrNotEnabled when
// there was nothing to disable.
errors::Status Disable();
// Rewrites the settings and the unit for this version and restarts (or, with
// defer_start, leaves the start to the endpoint's services). Never touches
// trust or proxy settings.
Result<ReconcileResult> Reconcile(const std::string& log_path, bool force_restart,
                                  bool defer_start);
// Never fails: an unreadable state reads as not enabled.
Status ReadStatus();
// ErrNotEnabled (and an empty state) without a state file; a decode error
// as "PATH: cause".
Result<State> ReadState();

// Replaceable values. ----------------------------------------------------------

std::filesystem::path DefaultStateDir();
std::filesystem::path DefaultRulesDir();
std::unique_ptr<daemonService> DefaultNewDaemonService();
using CommandOutput = service::ToolOutput;
CommandOutput DefaultRunCommand(const std::string& program, const std::vector<std::string>& args);
CommandOutput DefaultRunCommandInput(const std::string& input, const std::string& program,
                                     const std::vector<std::string>& args);
Result<std::string> DefaultReadNetworkPreferences();
Result<std::string> DefaultNetdBinary();
errors::Status DefaultPortFree();
errors::Status DefaultWaitHealthy(std::chrono::nanoseconds limit);
std::chrono::system_clock::time_point DefaultTimeNow();

inline std::function<std::filesystem::path()> stateDir = DefaultStateDir;
inline std::function<std::filesystem::path()> rulesDir = DefaultRulesDir;
inline std::function<std::unique_ptr<daemonService>()> newDaemonService = DefaultNewDaemonService;
inline std::function<CommandOutput(const std::string&, const std::vector<std::string>&)>
    runCommand = DefaultRunCommand;
inline std::function<CommandOutput(const std::string&, const std::string&,
                                   const std::vector<std::string>&)>
    runCommandInput = DefaultRunCommandInput;
inline std::function<Result<std::string>()> readNetworkPreferences = DefaultReadNetworkPreferences;
inline std::function<Result<std::string>()> netdBinary = DefaultNetdBinary;
inline std::function<errors::Status()> portFree = DefaultPortFree;
inline std::function<errors::Status(std::chrono::nanoseconds)> waitHealthy = DefaultWaitHealthy;
inline std::function<std::chrono::system_clock::time_point()> timeNow = DefaultTimeNow;

// Whether this build behaves as macOS (the platform value says "darwin").
bool onMacOS();

}  // namespace wispen::endpoint::netd
