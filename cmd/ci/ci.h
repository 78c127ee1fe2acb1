// `wispen ci`: telemetry of one CI job through a job-local collector
// (`exec` around one command, `start` / `finish` around several steps) and
// the check of a runtime log (`validate`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/ci/session.h"
#include "internal/ci/upload.h"
#include "internal/ci/validate.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewCICommand();

struct ciExecResult {
  ci::Session Session;
  int64_t ChildExitCode = 0;
  ci::ValidationResult Validation;
  std::vector<ci::UploadResult> Uploads;
  std::string ArtifactMessage;
};

struct ciFinishResult {
  ci::Session Session;
  ci::ValidationResult Validation;
  std::vector<ci::UploadResult> Uploads;
  std::string ArtifactMessage;
};

// The printed form of ci::StartResult.
struct ciStartJSON {
  ci::Session Session;
  std::map<std::string, std::string> Exports;
  std::string StatePath;
  std::string ArtifactMessage;
};

// The validation as text: the overall status, the log, one line per stage.
void printCIValidation(cli::Writer& out, const ci::ValidationResult& result);

// Appends the exports to the CI environment file (`file`, else GITHUB_ENV;
// nothing for a blank name or no exports), created 0600 when missing. A
// value holding a carriage return or line feed is written as a block whose
// delimiter, WISPEN_CI_ENV_ and 16 random hex digits, does not occur in it.
Status writeGitHubEnv(const std::string& file, const std::map<std::string, std::string>& exports);

// Replaceable: the random source of the block delimiters.
extern std::function<Result<std::string>(size_t)> ciRandomBytes;

}  // namespace wispen::cmd
