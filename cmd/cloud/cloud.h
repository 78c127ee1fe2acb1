// `wispen cloud`: telemetry setup for coding agents in provider-managed
// sandboxes. The printers (`print-hooks`, `print-setup` of claude-web, cursor
// and modal) build text only and change nothing on this machine; the storage
// setups (`gcs setup`, `s3 setup`) print, or run as argument vectors, the
// provider commands that make a bucket and an upload-only identity.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewCloudCommand();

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
inline constexpr std::string_view kCloudReleaseDownloadBase = "https://releases.wispen.dev/download";
inline constexpr std::string_view kGCSStorageService = "storage.googleapis.com";
inline constexpr std::string_view kGCSIAMService = "iam.googleapis.com";
inline constexpr std::string_view kGCSServiceAccountDomain = ".iam.gserviceaccount.com";

// The sandbox log path for hook commands: blank gives the default; otherwise
// the value cleaned lexically with "/" separators, which must lie under
// /tmp/wispen/ (the error shows the trimmed value as typed).
Result<std::string> cloudLogPath(std::string_view flag_value);
// A release tag such as "v1.3.60" or "v1.3.76-rc.1", tested untrimmed.
Status checkCloudReleaseTag(std::string_view tag);
// The body of a quoted here-document: non-empty, ending in a newline, with no
// line that is exactly the delimiter.
Status checkHereDocBody(std::string_view body, std::string_view delimiter);

// The Claude hook settings document for a command prefix: ten events, keys in
// byte order, two-space indent, one final newline.
std::string renderClaudeCloudHooks(std::string_view prefix);
std::string renderClaudeWebHooks(std::string_view hooks_path, std::string_view log_path);
std::string renderModalHooks(std::string_view hooks_path, std::string_view log_path);

// The three setup scripts for a release tag. Each checks what it downloads
// against the release's signed checksums with the pinned release keys before
// unpacking it, so a build that pins no key cannot render one.
Result<std::string> renderClaudeWebSetup(std::string_view tag);
Result<std::string> renderCursorCloudSetup(std::string_view tag, bool safe_hooks);
Result<std::string> renderModalSetup(std::string_view tag);

// --- storage setups ---------------------------------------------------------

// What a provider command gave: its standard output and standard error (for
// a merged capture, everything is in `output`), and its failure.
struct providerRun {
  std::string output;
  std::string error_output;
  Status status;
};

// Runs an argument vector directly (the program looked up on PATH, no shell).
providerRun runProviderCommand(const std::vector<std::string>& words, bool merge_stderr);

// Output tests shared by both setups (any letter case).
bool isAlreadyExistsOutput(std::string_view output);
bool isNotFoundOutput(std::string_view output);
// "<command line> failed: <cause>\n<trimmed output>".
Error providerFailure(const std::vector<std::string>& words, const Error& cause,
                      std::string_view output);

// Replaceable: how every gcloud command but the key creation runs (standard
// output and standard error apart), and the wait between propagation repeats.
extern std::function<providerRun(const std::vector<std::string>&)> runGCloudCommand;
extern std::function<void(std::chrono::seconds)> gcloudPropagationWait;
// Replaceable: how every aws command runs (both streams in one text).
extern std::function<providerRun(const std::vector<std::string>&)> runAWSCommand;

std::string serviceAccountEmail(std::string_view value, std::string_view project);
std::string serviceAccountID(std::string_view value);
std::string gcsUploaderPrefix(std::string_view prefix);
std::string gcsPrefixConditionExpression(std::string_view bucket, std::string_view prefix);
// The --condition flag word, or empty when no delimiter can be chosen.
std::string gcsConditionFlag(std::string_view expression, std::string_view title,
                             std::string_view description);
std::vector<std::string> gcsUploaderBindingCommand(std::string_view bucket, std::string_view email,
                                                   std::string_view prefix);
std::vector<std::vector<std::string>> gcsSetupCommands(std::string_view project,
                                                       std::string_view bucket,
                                                       std::string_view location,
                                                       std::string_view email,
                                                       std::string_view id,
                                                       std::string_view prefix);

// The upload-only policy of a bucket and prefix, compact, keys in byte order.
Result<std::string> s3UploadPolicy(std::string_view bucket, std::string_view prefix);
Result<std::vector<std::vector<std::string>>> s3SetupCommands(std::string_view bucket,
                                                              std::string_view region,
                                                              std::string_view prefix,
                                                              std::string_view user);

// Group builders for the files beside cloud.cc.
std::unique_ptr<cli::Command> newCloudModalCommand();
std::unique_ptr<cli::Command> newCloudGCSCommand();
std::unique_ptr<cli::Command> newCloudS3Command();
std::unique_ptr<cli::Command> newCloudDevinCommand();
// The pull's state file: an explicit non-blank path as given, else
// <home>/.wispen (or <temp>/wispen without a home)/cloud/devin/<org>/state.json.
std::string resolveDevinStatePath(std::string_view explicit_path, std::string_view org);
// The download, verification and unpacking steps the three scripts share;
// `mkdir_bin` creates /tmp/wispen/bin just before the fetch.
Result<std::string> cloudDownloadBlock(std::string_view tag, bool mkdir_bin);
// The print-hooks steps of every provider: the handler path must not be
// blank, the log path goes through cloudLogPath.
Result<std::string> cloudHookFlags(const std::string& binary_path, const std::string& log_path);
// A leaf command of the group: no positional arguments, no usage after an error.
std::unique_ptr<cli::Command> cloudLeafCommand(std::string use, std::string short_help);

}  // namespace wispen::cmd
