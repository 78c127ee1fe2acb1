// The outside collector program, wispen-otelcol: which executable to use and
// whether it is usable, whether a running collector listens and answers its
// health check, the waits around a start, the error line of a failed start,
// the YAML configuration rendered for it, and the check that it was built
// with every component that configuration names. The collector itself is not
// part of this system. Depends on the endpoint configuration, the owner-only
// file writers, lib/http and lib/yaml; never on the install flow above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::collector {

// The collector's file name (the PATH search looks for it as well).
inline constexpr std::string_view kBinaryName = "wispen-otelcol";
inline constexpr int64_t kDefaultHealthPort = 13133;

// Executable lookup. --------------------------------------------------------

// None when `path` names a regular file with an execute bit. A missing path
// gives the lookup error as is ("stat PATH: ..."); a directory "is a
// directory"; anything else (device, pipe, socket, a file without any execute
// bit) "is not executable". Links are followed.
wispen::Status validateExecutable(const std::string& path);

// The collector for an install. An explicit path is the only one tried
// ("collector binary %q is not usable: %w"); without one, DiscoverBinary, and
// when that finds nothing the message telling how to get the collector.
Result<std::string> ResolveBinary(const std::string& explicit_path);

// The first usable of: `preferred` (when given), siblingBinary(), the PATH
// search, each of binaryCandidates(). Empty when none is usable.
std::string DiscoverBinary(const std::string& preferred);

// The path of the running executable; empty when it cannot be found.
std::string defaultExecutablePath();
extern std::function<std::string()> executablePath;

// The collector beside the running executable, passed through
// brewpath::Stable; empty when the running executable is unknown.
std::string defaultSiblingBinary();
extern std::function<std::string()> siblingBinary;

// The first regular, executable file called `name` in an absolute entry of
// PATH (empty and relative entries are skipped); empty when there is none.
std::string defaultLookPath(std::string_view name);
extern std::function<std::string(std::string_view)> lookPath;

// The sibling path (when there is one), then packagedBinaryPaths().
std::vector<std::string> defaultBinaryCandidates();
extern std::function<std::vector<std::string>()> binaryCandidates;

// Where packages install the collector on this system: /opt/wispen/bin,
// then /usr/local/wispen/bin.
std::vector<std::string> packagedBinaryPaths();

// The Windows list as a function of the environment: for each of
// ProgramW6432 and ProgramFiles that is set and not empty, that folder's
// Wispen\bin\wispen-otelcol.exe, each path once; "C:\Program Files" when
// neither is set.
std::vector<std::string> windowsPackagedBinaryPaths(
    const std::function<std::string(const char*)>& getenv);

// Status and readiness. -----------------------------------------------------

// The collector status record.
struct Status {
  std::string BinaryPath;  // empty when none is found
  std::string ConfigPath;
  int64_t GRPCPort = 0;
  int64_t HTTPPort = 0;
  int64_t HealthPort = 0;  // 13133 when the configured one is not positive
  bool GRPCReady = false;
  bool HTTPReady = false;
  bool HealthReady = false;
  std::string Message;  // the first problem found
};
// One compact JSON object; binary_path, config_path and message are left out
// when empty.
std::string EncodeStatus(const Status& status);

// The health port a configuration uses.
int64_t HealthPortOf(const runtimelog::config::Config& cfg);

// The executable (DiscoverBinary with the configured one preferred), whether
// each OTLP port accepts a TCP connection on 127.0.0.1, whether the health
// check answers 2xx, and the first problem: "OpenTelemetry Collector binary
// was not found on PATH", "Collector ports are not listening" (neither OTLP
// port), "Collector health check on 127.0.0.1:%d is not ready".
Status CheckStatus(const runtimelog::config::Config& cfg);

// While one is alive, CheckStatus on the thread that made it answers each
// set of binary and ports from its first check: one report that shows the
// collector in several places (a status line and a diagnostic) then probes
// each port once and sees one moment. One scope at a time: one made while
// another is alive keeps nothing. The waits make none and see every change.
class StatusProbeScope {
 public:
  StatusProbeScope();
  ~StatusProbeScope();
  StatusProbeScope(const StatusProbeScope&) = delete;
  StatusProbeScope& operator=(const StatusProbeScope&) = delete;

 private:
  friend Status CheckStatus(const runtimelog::config::Config& cfg);
  struct Entry {
    std::string binary_path;
    int64_t grpc = 0, http = 0, health = 0;
    Status status;
  };
  std::vector<Entry> checked_;
};

// A TCP connection to 127.0.0.1 on the port succeeds (closed at once).
bool portOpen(int64_t port);
// An HTTP GET of "/" on 127.0.0.1 at the port answers 200-299 within 500 ms.
bool healthReady(int64_t port);
// A TCP listener can be opened on 127.0.0.1 at the port (closed at once).
bool PortAvailable(int64_t port);

// The process that listens on TCP `port` as /proc tells it ("otelcol (pid
// 812)"); empty when /proc names none this account may read (an ordinary
// user cannot see another account's sockets' owners).
std::string PortHolder(int64_t port);

// Every port of the three that is busy, each with the process holding it
// where PortHolder knows it and the flag that moves it: "OTLP gRPC port 4317
// is in use by otelcol (pid 812); choose another with --otlp-grpc-port",
// joined by "; ". Empty when all three are free. A health port of 0 or below
// is 13133.
std::string BusyPorts(int64_t grpc_port, int64_t http_port, int64_t health_port);

// The pause between two checks of the waits; replaceable so tests do not
// wait (they advance their clock in it). The waits read sys::Now.
void defaultSleep(std::chrono::milliseconds d);
extern std::function<void(std::chrono::milliseconds)> sleepFor;
inline constexpr std::chrono::milliseconds kPollInterval{250};

// Checks every 250 ms until gRPC, HTTP and health are all ready or `limit`
// has passed (at least one check). The error is the last status message, or
// "collector did not become ready before timeout" when it was empty.
wispen::Status WaitUntilReady(std::chrono::milliseconds limit, const runtimelog::config::Config& cfg);

// Checks every 250 ms until the three ports are free or `limit` has passed.
// The error names the busy OTLP ports and then the health port, joined by
// "; ". A health port of 0 or below is 13133, as the collector takes it.
wispen::Status WaitForPortsAvailable(int64_t grpc_port, int64_t http_port, int64_t health_port,
                                     std::chrono::milliseconds limit);

// Start log. -----------------------------------------------------------------

// The collector log's size in bytes; 0 for an empty path or a file that
// cannot be examined.
int64_t LogSize(const std::string& path);

// The collector's own error line among at most the last 65536 bytes written
// after `offset` (an offset below 0 or past the end counts as 0): the last
// non-empty trimmed line that looksLikeError, else the last non-empty line,
// cut to 400 characters and "...". Empty when the file cannot be read.
std::string LogErrorSince(const std::string& path, int64_t offset);

// The lower-case line holds "error", "failed", "fatal" or "panic".
bool looksLikeError(std::string_view line);

// Component listing and check. ----------------------------------------------

// The three optional capabilities a collector build can have.
struct Capabilities {
  bool peer_lookup = false;
  bool excerpt_plan = false;
  bool command_output_plan = false;
};

// What `wispen-otelcol components` lists.
struct componentListing {
  std::vector<std::string> Receivers;
  std::vector<std::string> Processors;
  std::vector<std::string> Extensions;
  std::vector<std::string> Exporters;
  // `kind` is "receiver", "processor", "exporter" or "extension".
  bool has(std::string_view kind, std::string_view name) const;
};

// Parses a listing: a YAML map whose receivers, processors, extensions and
// exporters are lists of maps with a `name`; other keys are ignored. Fails
// on anything else.
Result<componentListing> parseComponentListing(std::string_view yaml_text);

// What one run of the collector's listing gave.
struct ComponentRun {
  bool exited_ok = false;  // ran and exited with status 0 in time
  std::string output;      // standard output
};
// Runs `path components` with standard input from /dev/null and standard
// error discarded, in its own process group. Past `componentsDeadline` the
// group is killed; output is then (or after the program ended) collected for
// at most `componentsGrace` more.
ComponentRun defaultRunComponents(const std::string& path);
extern std::function<ComponentRun(const std::string&)> runComponents;
inline std::chrono::milliseconds componentsDeadline{10000};
inline std::chrono::milliseconds componentsGrace{2000};

// The listing and whether it was read: a successful run whose output parses
// and names at least one processor. Runs the program every time.
std::pair<componentListing, bool> readComponents(const std::string& path);

// Build switches of the peer lookup capability (both on in this build).
inline constexpr bool kPeerLookupBuild = true;
inline constexpr bool kPeerLookupFromListing = true;

Capabilities capabilitiesOf(const componentListing& listing);
// An empty path gives no capability.
Capabilities capabilitiesFor(const std::string& path);
// Those of the collector ResolveBinary picks for the configured path; none
// when resolution fails.
Capabilities capabilitiesForConfig(const runtimelog::config::Config& cfg);

bool defaultTakesExcerptPlan(const runtimelog::config::Config& cfg);
extern std::function<bool(const runtimelog::config::Config&)> TakesExcerptPlan;

// Refuses a collector whose listing lacks a component the rendered
// configuration needs, naming every missing one. A listing that cannot be
// read passes.
wispen::Status CheckComponents(const std::string& path, const runtimelog::config::Config& cfg);

// Configuration document. ---------------------------------------------------

// The document for the given capabilities. Reads nothing but the base
// directory of the configuration's mode; the destinations are normalised on
// a copy first.
std::string renderConfig(const Capabilities& caps, const runtimelog::config::Config& cfg);

// renderConfig with the capabilities of the configured collector.
std::string ConfigYAML(const runtimelog::config::Config& cfg);

// Pieces of the document, each empty when its part is off.
std::string excerptPlanYAML(const runtimelog::config::Config& cfg, bool command_output_plan);
std::pair<std::string, std::string> otlpForwardYAML(const runtimelog::config::Config& cfg);
std::string splunkHECYAML(const runtimelog::config::Config& cfg);
std::string falconHECYAML(bool peer, const runtimelog::config::Config& cfg);

// True when the configuration holds a Splunk or Falcon token or any OTLP
// forward header value, whether or not that destination is enabled.
bool carriesSecret(const runtimelog::config::Config& cfg);

// Normalises and validates the destinations (the validation error is
// returned unchanged, nothing written), creates the folders of the config and
// spool paths (0755) and writes the document: 0644 through the atomic writer,
// or, when it carries a secret, owner-only from the start (a 0600 temporary
// file renamed into place) in both modes.
wispen::Status DefaultWriteConfig(const runtimelog::config::Config& cfg);
extern std::function<wispen::Status(const runtimelog::config::Config&)> WriteConfig;

}  // namespace wispen::endpoint::collector
