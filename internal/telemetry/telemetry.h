// Product analytics of the CLI: one process-wide recorder started by the
// root command, the events it sends (never prompts, code or file paths), the
// anonymous and identified ids, the state files under ~/.wispen and the
// per-trace ledger. Analytics never fail a command and never print, except
// the one first-run notice. Depends on lib/json and lib/sys; the HTTP client
// stays inside the implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::telemetry {

// Looks a variable up: its value, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct InitOptions {
  // The build version; only release versions ("1.2.3", "v1.2.3") send anything.
  std::string version;
  // "system" or anything else for user mode.
  std::string install_mode;
  // Absent: the process environment.
  EnvLookup lookup;
  // "NAME=value" entries; absent: the process environment.
  std::optional<std::vector<std::string>> environment;
  // Where the first-run notice goes (one line with its line feed); absent
  // prints nothing.
  std::function<void(std::string_view)> notice;
  bool show_notice = false;
  // Absent: sys::Now.
  sys::Clock clock;
};

// Starts analytics for this process (replacing and closing an earlier
// recorder). Nothing at all happens for development builds, when the
// environment opts out, in system mode without an explicit opt-in, without a
// home directory or without an install id.
void Init(const InitOptions& options);
// A recorder is active.
bool Enabled();
// Sends one event under the current distinct id. Nothing without a recorder.
void Capture(std::string_view event, json::Value properties = json::Value::Object());
// Identifies the install with the signed-in user (trimmed, lower-cased e-mail).
void Identify(std::string_view email, std::string_view user_id);
// The same, only when neither this process nor the state file has identified
// the install yet; across processes the stored sign-in identifies it once.
void IdentifyIfAnonymous(std::string_view email, std::string_view user_id);
// Detaches the active recorder and flushes what it queued, waiting at most
// 1.5 seconds for the intake.
void Close();

struct Trace {
  std::string harness;
  std::string id;
};
// Reports each trace once per home ("cli_trace_recorded", at most 50 per
// call); returns the number of events sent.
int RecordTraces(std::string_view source, const std::vector<Trace>& traces);

struct LiveTracePosition {
  int64_t offset = 0;
  std::string log_id;
  std::chrono::system_clock::time_point saved_at;
};
// The stored read position of the live-trace report; nullopt when none.
std::optional<LiveTracePosition> LiveTrace();
// Stores it; false without a recorder or when it could not be written.
bool SetLiveTrace(const LiveTracePosition& position);
// Whether a completed endpoint install was recorded (false without a recorder).
bool InstalledBefore();
// Records the first completed install time once; false when not stored.
bool RecordInstalled(std::chrono::system_clock::time_point at);

// WISPEN_TELEMETRY "0", "no", "off", "false"; or DO_NOT_TRACK set to anything
// but empty, "0" or "false".
bool OptedOut(const EnvLookup& lookup);
// Not opted out and WISPEN_TELEMETRY "1", "on", "yes" or "true".
bool OptedIn(const EnvLookup& lookup);
// "NAME=value" entries that carry this process's opt-out to a child.
std::vector<std::string> OptOutEnv();

// The agent runtime that runs this process, from its environment; "none".
std::string InvokingAgent(const std::vector<std::string>& environment);
// SHA-256 (64 hex digits) of the trimmed, lower-cased e-mail.
std::string DistinctIDForEmail(std::string_view email);
bool IsFreeEmailDomain(std::string_view email);
// The e-mail's domain unless it is a free-mail domain; else empty.
std::string CompanyDomain(std::string_view email);

// The analytics project key, a build setting; replaceable for tests.
std::string DefaultProjectKey();
extern std::function<std::string()> ProjectKey;

// The ingest endpoint: WISPEN_ANALYTICS_URL when it is a bare https origin
// (or plain http on a loopback host) followed by "/ingest", else the built-in
// address. An override that is not acceptable gives nullopt: nothing is sent.
std::optional<std::string> IngestEndpoint(const EnvLookup& lookup);

// Services of neighbouring subsystems that analytics rely on; the CI flag,
// the install method and the install id come from internal/onboarding.
// A release version: optional "v", then three dot-separated digit runs.
bool CanCheckVersion(std::string_view version);
// Any of the usual CI variables set to a non-blank value.
bool IsCIEnvironment(const EnvLookup& lookup);
// "homebrew", "package" or "source" from the running executable's path.
std::string InstallMethod();
// The install id of ~/.wispen/profile.json, created (once, across processes)
// when `create` is set and the file does not exist.
Result<std::string> DefaultStoredInstallID(bool create);
extern std::function<Result<std::string>(bool)> StoredInstallID;

}  // namespace wispen::telemetry
