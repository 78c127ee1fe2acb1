// Finding Vector, reading and checking its version, and having Vector itself
// validate a configuration: a file, a throw-away rendering made before a
// device is enrolled (the pre-flight check), and a candidate text before it
// replaces a live configuration. Every outside action goes through a
// replaceable hook below.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/morvellan/forwarder_config.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::morvellan {

inline constexpr std::string_view kMinimumVectorVersion = "0.50.0";

// No usable Vector among the candidates.
extern const errors::Sentinel ErrVectorNotFound;

// The Vector a forwarder runs.
struct VectorBinary {
  std::string Path;
  std::string Version;
};

// What a file-status query reports.
struct VectorFileStatus {
  bool is_dir = false;
  uint32_t mode = 0;  // permission and sticky bits
  uint32_t uid = 0;
};

// Runs `program` with `args`; `output` receives its standard output and
// standard error together. Fails when it cannot start ("<program>: <reason>")
// or exits other than with status 0 ("exit status N").
extern std::function<Status(const std::string& program, const std::vector<std::string>& args,
                            std::string& output)>
    RunVectorCommand;
// Looks a bare program name up on the search path (PATH); the result is the
// path found, or an error when no executable file of that name is there.
extern std::function<Result<std::string>(std::string_view name)> LookVectorPath;
// The packaged install locations, in order (defaultVectorSearchPaths).
extern std::function<std::vector<std::string>()> VectorSearchPaths;
// stat(2) of a path (links followed).
extern std::function<Result<VectorFileStatus>(const std::string& path)> StatVectorFile;

// The first usable Vector, checked for version 0.50.0 or newer. Candidates in
// order: `explicit_path`, WISPEN_VECTOR_BIN, the packaged locations, then
// `vector` on the search path; empty ones are skipped. A candidate holding
// "/" is taken when it exists and is no folder, any other when the search
// path has it. An old Vector stops the walk: "%s is Vector %s; managed
// forwarding needs %s or newer". With `user_mode` false (a system forwarder,
// run as root) a candidate is taken only when neither the file nor any
// folder above it can be changed by an account other than root; an explicit
// or WISPEN_VECTOR_BIN candidate that fails this fails with "%s can be
// changed by accounts other than root, so a system forwarder does not run
// it", a packaged or search-path one is passed over. Replaceable.
extern std::function<Result<VectorBinary>(std::string_view explicit_path, bool user_mode)>
    FindVector;
Result<VectorBinary> DefaultFindVector(std::string_view explicit_path, bool user_mode);

// The candidate list (explicit path, WISPEN_VECTOR_BIN, packaged locations,
// "vector"), empty entries left out.
std::vector<std::string> vectorCandidates(std::string_view explicit_path);
// /opt/wispen/bin/vector, then Homebrew's /home/linuxbrew/.linuxbrew/bin/vector.
std::vector<std::string> defaultVectorSearchPaths();
// The version `<path> --version` prints ("vector 0.51.2 (...)", "vector
// v0.51.2"). Errors: "could not run vector --version: %w", "could not read a
// version from %q".
Result<std::string> vectorVersion(const std::string& path);
// Dotted numeric comparison: -1, 0 or 1; missing or non-numeric parts are 0.
int compareVersions(std::string_view a, std::string_view b);

// Runs `<vector> validate --skip-healthchecks <config>`; a refusal is
// "vector validate failed for %s: %s" with Vector's trimmed output. Replaceable.
extern std::function<Status(const std::string& vector, const std::string& config)>
    ValidateVectorConfig;
Status DefaultValidateVectorConfig(const std::string& vector, const std::string& config);

// Renders `options` with a throw-away secrets file (a placeholder device
// key) and data folder in a new `.vector-preflight-*` folder inside `parent`,
// and validates it. The folder is gone afterwards, whatever the outcome.
Status preflightVectorConfig(const std::string& vector, const std::filesystem::path& parent,
                             RenderOptions options);

// Writes `text` to a new `.vector-validate-*.toml` beside `target` and
// validates it; the file is gone afterwards, whatever the outcome.
Status preValidateVectorConfig(const std::string& vector, const std::filesystem::path& target,
                               std::string_view text);

}  // namespace wispen::endpoint::morvellan
