// Copying a CI session's runtime log into S3 (the aws tool) or Cloud Storage
// (gcloud, else gsutil) under a key built from the CI run; buckets and
// prefixes come only from the environment, credentials are the tools' own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/ci/session.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/sys/process.h"

namespace wispen::ci {

struct UploadResult {
  std::string Provider;
  std::string Target;
  std::string Status;  // "ok" or "fail"
  std::string Message;
};

// "<unix nanoseconds>-<8 hex digits>" from 4 random bytes.
Result<std::string> newUploadSession(std::chrono::system_clock::time_point t);

// The object key of a log: the cleaned prefix, the repository, run id,
// attempt and job (or "ci" outside a recognised run), the upload id, the
// log's file name.
std::string UploadKey(std::string_view prefix, const std::optional<morvellanobserve::RunInfo>& run,
                      std::string_view upload_session, const std::string& log_path);

// The destinations of the --upload values ("s3", "gcs", comma-separated,
// repeats dropped), with buckets and prefixes from WISPEN_CI_S3_* and
// WISPEN_CI_GCS_*. None when no upload is asked for.
Result<std::vector<UploadDestination>> resolveUploadDestinations(
    const std::vector<std::string>& values, const std::optional<morvellanobserve::RunInfo>& run,
    const std::string& log_path, const std::string& upload_session);
// The same for a loaded session; a null session fails with "ci session is nil".
Result<std::vector<UploadDestination>> ResolveUploadDestinationsForSession(
    const std::vector<std::string>& values, const Session* session);

// The results of uploading to each destination in order, and the first
// failure (which ends the loop, its result included).
std::pair<std::vector<UploadResult>, Status> UploadArtifacts(const Session& session,
                                                             const context::Context& ctx);

// Replaceable: the tool lookup on PATH and the runner (argument vector and
// context; standard output and error together).
extern std::function<std::optional<std::string>(std::string_view)> uploadLookPath;
struct ToolRun {
  std::string output;
  Status status;  // a run error or a failed exit ("exit status N")
};
extern std::function<ToolRun(const std::vector<std::string>&, const context::Context&)>
    uploadRunTool;

}  // namespace wispen::ci
