// Copies the hook handler's runtime log out of a disposable cloud sandbox: to
// an S3 or Cloud Storage bucket as one gzip object per run, or to the managed
// ingest service as gzip batches that resume after the last accepted one.
// Outside a sandbox (WISPEN_ORIGIN is not "cloud") it does nothing at all.
// Depends on lib/ layers, the file lock and object-key packages and the
// runtime catalogue only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::hookhandler::cloudshuttle {

// Every file the upload reads or writes lies strictly below this folder.
inline constexpr std::string_view kSandboxRoot = "/tmp/wispen";
// The managed ingest path under the ingest URL.
inline constexpr std::string_view kIngestPath = "/v1/ingest/runtime";
// Sent with every request of the upload.
inline constexpr std::string_view kUserAgent = "wispen-hooks-cloud";
// A managed ingest batch is sent once it holds this many lines or bytes.
inline constexpr int kBatchLines = 5000;
inline constexpr int64_t kBatchBytes = 4 * 1024 * 1024;

// The upload settings, from the environment (ConfigFromEnv).
struct Config {
  std::string mode;  // "s3", "gcs" or "morvellan" (managed ingest)
  std::string log_path;
  std::string state_path;
  std::string bucket;
  std::string prefix;           // without "/" at either end
  std::string gcs_credentials;  // a service-account key file in standard Base64
  std::string provider;
  std::string run_id;
  std::string gcs_endpoint;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string s3_endpoint;  // empty: the public regional endpoint
  std::string ingest_url;   // without a trailing "/"
  std::string device_key;
};

// The settings from WISPEN_CLOUD_* and the AWS variables. The log and state
// paths must lie strictly below the sandbox root; any other path is replaced by
// the default there and, in a cloud sandbox, one line on standard error says so.
Config ConfigFromEnv();

// True for an https URL with a host, or an http URL whose host is exactly
// 127.0.0.1, localhost or ::1.
bool IsSecureIngestURL(std::string_view url);

// A new object key at the current time: the cleaned prefix parts, "runtime",
// "date=YYYY-MM-DD" and "<unix seconds>-<provider>-<run id>.jsonl.gz" (each of
// the last two cleaned, "unknown" when empty).
std::string ObjectName(const Config& config);

// One upload of the log. Nothing is done when the configuration is not ready
// or `force` is clear; a missing or empty log succeeds without a request. The
// locks are waited for only as long as `ctx` allows. Errors name the failing
// step; the state file changes only after an accepted object or batch.
Status Upload(const context::Context& ctx, Config config, bool force);

// Upload with ConfigFromEnv, only in a cloud sandbox.
Status MaybeUpload(const context::Context& ctx, bool force);

// At session start in a cloud sandbox (10-second limit): the existing log is
// uploaded one last time and deleted when that is possible, else set aside as
// "<log>.previous-<unix ns>"; then the state file is removed, so the session
// begins a new object or a new ingest stream.
Status ResetFromEnv();

}  // namespace wispen::hookhandler::cloudshuttle
