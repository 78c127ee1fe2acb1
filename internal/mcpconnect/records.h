// The records that pass between planning, applying, disconnecting, status and
// the commands of the cloud MCP connection, and the connections manifest's
// record of one write. Plain types only; the manifest's JSON field list is in
// records_json.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpconnect/targets.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::mcpconnect {

// "oauth", "token-env", "token" (status only: a literal header value) or
// "manual".
using AuthMode = std::string;

// The outcome of planning one target or of disconnecting one record.
using Action = std::string;
inline constexpr std::string_view kAdd = "add";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kReplace = "replace";
inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kSkip = "skip";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kRemove = "remove";

// What a runtime's command line printed, and how it failed.
struct RunOutput {
  std::string output;
  std::optional<Error> err;
};

// The caller's settings for one run.
struct Options {
  std::string Home;
  // The MCP URL to write, already resolved and checked.
  std::string URL;
  // The environment variable holding a personal MCP token; empty: OAuth.
  std::string TokenEnv;
  // Replace an entry or input that Wispen did not write.
  bool Force = false;
  // Finds an executable on the search path; unset: the system's search.
  std::function<Result<std::string>(const std::string& name)> LookPath;
  // Runs a runtime's own command line: its standard output and error
  // together, and the failure (a start failure, a time-out or an exit status
  // other than 0); unset: the program under a 60-second limit.
  std::function<RunOutput(const context::Context&, const std::string& exe,
                          const std::vector<std::string>& args)>
      Run;
  // The clock; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;

  Result<std::string> lookPath(const std::string& name) const;
  RunOutput run(const context::Context& ctx, const std::string& exe,
                const std::vector<std::string>& args) const;
  std::chrono::system_clock::time_point now() const;
  // "token-env" with a token variable, else "oauth".
  AuthMode auth() const;
};

// One target in a plan, or one record in a disconnect result.
struct Item {
  const Target* target = nullptr;
  std::string Path;
  Action action;
  AuthMode Auth;
  // "file", "<cli> CLI", or empty for a manual target; disconnect: the
  // record's method.
  std::string Method;
  std::string Detail;
  std::string ExistingURL;
  std::optional<Error> Err;
  std::string cliPath;

  // True for "add", "update" and "replace".
  bool Writes() const;
  // The manual steps for a manual item, else the target's next step.
  std::string NextStep(const Options& options) const;
};

// One target in a status report.
struct Status {
  const Target* target = nullptr;
  std::string Path;
  bool Configured = false;
  std::string URL;
  AuthMode Auth;
  bool ByWispen = false;
  std::string Detail;
  std::string Next;
};

// One write, as the connections manifest keeps it.
struct Record {
  std::string Harness;
  std::string Path;
  std::string ServerName;
  std::string URL;
  std::string Auth;
  std::string TokenEnv;
  std::string Method;
  bool CreatedFile = false;
  int64_t CreatedParents = 0;
  bool CreatedInputs = false;
  std::string Backup;
  std::string BeforeSHA256;
  std::string AfterSHA256;
  // UTC, RFC 3339 with as many fraction digits as needed and "Z".
  std::string WrittenAt;
};

// The connections manifest: schema version 1 and the records sorted by
// harness, then path.
struct Manifest {
  int64_t SchemaVersion = 1;
  std::vector<Record> Records;
};

}  // namespace wispen::mcpconnect
