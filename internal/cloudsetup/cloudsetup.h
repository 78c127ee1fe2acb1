// Telemetry setup for coding agents in provider-managed sandboxes: the texts
// the sandbox printers write (Modal's setup script, and the checks and
// download block a runtime's own scripts share,
// each checking what it downloads against the release's signed checksums),
// and the storage setups
// of Cloud Storage and S3 as argument vectors of the provider's command-line
// tool, run directly and judged by their output so that a setup run again
// continues where it stopped. Knows nothing of the command line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::cloudsetup {

// The sandbox directory, the only one the cloud shuttle uploads from, and the
// sandbox runtime log every --log-path defaults to.
inline constexpr std::string_view kCloudSandboxDir = "/tmp/wispen";
inline constexpr std::string_view kCloudDefaultLogPath = "/tmp/wispen/runtime.jsonl";
inline constexpr std::string_view kCloudHooksPath = "/tmp/wispen/bin/wispen-hooks";
inline constexpr std::string_view kCloudHereDocDelimiter = "WISPEN_HOOKS";
// The scripts' note above the tar step, completed by what the hooks run.
inline constexpr std::string_view kCloudTarOwnerComment =
    "# tar run as root keeps the owner stored in the archive (a CI uid), and an\n"
    "# account with that uid could replace ";

// The provider values the setups rely on, kept in one place: the HTTPS folder
// under which each release tag is a folder of release archives, the service
// names `gcloud services enable` turns on, and the e-mail domain of service
// accounts (an account id, "@", the project, then this suffix).
inline constexpr std::string_view kCloudReleaseDownloadBase =
    "https://releases.wispen.dev/download";
inline constexpr std::string_view kGCSStorageService = "storage.googleapis.com";
inline constexpr std::string_view kGCSIAMService = "iam.googleapis.com";
inline constexpr std::string_view kGCSServiceAccountDomain = ".iam.gserviceaccount.com";

// --- sandbox printers --------------------------------------------------------

// The sandbox log path for hook commands: blank gives the default; otherwise
// the value cleaned lexically with "/" separators, which must lie under
// /tmp/wispen/ (the error shows the trimmed value as typed).
Result<std::string> cloudLogPath(std::string_view flag_value);
// A release tag such as "v1.3.60" or "v1.3.76-rc.1", tested untrimmed.
Status checkCloudReleaseTag(std::string_view tag);
// The body of a quoted here-document: non-empty, ending in a newline, with no
// line that is exactly the delimiter.
Status checkHereDocBody(std::string_view body, std::string_view delimiter);
// The print-hooks steps of every provider: the handler path must not be
// blank, the log path goes through cloudLogPath.
Result<std::string> cloudHookFlags(const std::string& binary_path, const std::string& log_path);

// The hook settings Modal sandboxes run (the hooks of the runtime they run).
std::string renderModalHooks(std::string_view hooks_path, std::string_view log_path);

// The download, verification and unpacking steps every setup script shares
// (a runtime's own scripts among them); `mkdir_bin` creates /tmp/wispen/bin
// just before the fetch.
Result<std::string> cloudDownloadBlock(std::string_view tag, bool mkdir_bin);
// Modal's setup script for a release tag. Like every setup script it checks
// what it downloads against the release's signed checksums with the pinned
// release keys before unpacking it, so a build that pins no key cannot
// render one.
Result<std::string> renderModalSetup(std::string_view tag);

// --- provider commands ------------------------------------------------------

// What a provider command gave: its standard output and standard error (for
// a merged capture, everything is in `output`), and its failure.
struct providerRun {
  std::string output;
  std::string error_output;
  Status status;
};
using providerRunner = std::function<providerRun(const std::vector<std::string>&)>;

// Runs an argument vector directly (the program looked up on PATH, no shell).
providerRun runProviderCommand(const std::vector<std::string>& words, bool merge_stderr);

// Output tests shared by both setups (any letter case).
bool isAlreadyExistsOutput(std::string_view output);
bool isNotFoundOutput(std::string_view output);
// "<command line> failed: <cause>\n<trimmed output>".
Error providerFailure(const std::vector<std::string>& words, const Error& cause,
                      std::string_view output);

// --- Cloud Storage ----------------------------------------------------------

// How the gcloud commands but the key creation run (standard output and
// standard error apart), and the wait between propagation repeats.
struct gcloudRunner {
  providerRunner run;
  std::function<void(std::chrono::seconds)> wait;
};

std::string serviceAccountEmail(std::string_view value, std::string_view project);
std::string serviceAccountID(std::string_view value);
std::string gcsUploaderPrefix(std::string_view prefix);
std::string gcsPrefixConditionExpression(std::string_view bucket, std::string_view prefix);
// The --condition flag word, or empty when no delimiter can be chosen.
std::string gcsConditionFlag(std::string_view expression, std::string_view title,
                             std::string_view description);
// Whether the uploader's prefix condition can be written as a flag word; the
// error names the --prefix otherwise.
Status checkGCSPrefixCondition(std::string_view bucket, std::string_view prefix);
std::vector<std::string> gcsUploaderBindingCommand(std::string_view bucket, std::string_view email,
                                                   std::string_view prefix);
// The command that removes the uploader's grant on the whole bucket.
std::vector<std::string> gcsWholeBucketUnbindCommand(std::string_view bucket,
                                                     std::string_view email);
std::vector<std::vector<std::string>> gcsSetupCommands(std::string_view project,
                                                       std::string_view bucket,
                                                       std::string_view location,
                                                       std::string_view email, std::string_view id,
                                                       std::string_view prefix);
// Turns the services on, makes the bucket and the account where they are
// missing, and binds the uploader (below the prefix when one is given,
// refusing an account that holds the role under another condition). True
// when the account still holds the role on the whole bucket from before.
Result<bool> applyGCSSetup(const gcloudRunner& gcloud, std::string_view project,
                           std::string_view bucket, std::string_view location,
                           std::string_view email, std::string_view id, std::string_view prefix);
// A fresh key of the account (the service account key file's bytes), made
// in a new private temporary folder that is removed once the key is read.
Result<std::string> createGCSUploaderKey(std::string_view project, std::string_view email);

// --- S3 -----------------------------------------------------------------------

// The upload-only policy of a bucket and prefix, compact, keys in byte order.
Result<std::string> s3UploadPolicy(std::string_view bucket, std::string_view prefix);
Result<std::vector<std::vector<std::string>>> s3SetupCommands(std::string_view bucket,
                                                              std::string_view region,
                                                              std::string_view prefix,
                                                              std::string_view user);
// The prefix without slashes at either end, as the upload names it.
std::string_view s3TrimSlashes(std::string_view s);
// Makes the bucket where it is missing (refusing one that belongs to
// someone else), blocks public access, makes the IAM user where it is
// missing and gives it the upload-only policy; `aws` runs every command
// (both streams in one text).
Status applyS3Setup(const providerRunner& aws, std::string_view bucket, std::string_view region,
                    std::string_view prefix, std::string_view user);
struct s3AccessKey {
  std::string id, secret;
};
// A new access key of the IAM user.
Result<s3AccessKey> createS3UploaderKey(const providerRunner& aws, std::string_view user);

}  // namespace wispen::cloudsetup
