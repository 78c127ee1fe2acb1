// `wispen cloud`: telemetry setup for coding agents in provider-managed
// sandboxes. The printers (`print-hooks`, `print-setup` of cursor, modal and
// the groups runtimes hold under `cloud`) print the texts they render and
// change nothing on this machine; the storage setups (`gcs setup`, `s3 setup`) print, or run as
// argument vectors, the provider commands that make a bucket and an
// upload-only identity.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloudsetup/cloudsetup.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewCloudCommand();

// Replaceable: how every gcloud command but the key creation runs (standard
// output and standard error apart), and the wait between propagation repeats.
extern std::function<cloudsetup::providerRun(const std::vector<std::string>&)> runGCloudCommand;
extern std::function<void(std::chrono::seconds)> gcloudPropagationWait;
// Replaceable: how every aws command runs (both streams in one text).
extern std::function<cloudsetup::providerRun(const std::vector<std::string>&)> runAWSCommand;

// Group builders for the files beside cloud.cc.
std::unique_ptr<cli::Command> newCloudModalCommand();
std::unique_ptr<cli::Command> newCloudGCSCommand();
std::unique_ptr<cli::Command> newCloudS3Command();
// A leaf command of the group: no positional arguments, no usage after an error.
std::unique_ptr<cli::Command> cloudLeafCommand(std::string use, std::string short_help);

// What the sandbox printers' flags set.
struct HookFlags {
  std::string binary_path;
  std::string log_path{cloudsetup::kCloudDefaultLogPath};
  bool safe_hooks = false;
  std::string version;
};
// --binary-path (with the given help) and --log-path (the sandbox log).
void AddHookFlags(cli::Command& c, const std::shared_ptr<HookFlags>& f,
                  std::string_view binary_help);
// --version, the release tag a setup script downloads.
void AddVersionFlag(cli::Command& c, const std::shared_ptr<HookFlags>& f, std::string_view help);
// Prints a rendered text, or returns its error with nothing printed.
Status PrintRendered(cli::Command& c, const Result<std::string>& text);

}  // namespace wispen::cmd
