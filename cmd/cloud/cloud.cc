// `wispen cloud`: the sandbox printers' flags, over the texts
// internal/cloudsetup renders, and the groups of the runtimes that have one of
// their own under `cloud`.
#include "cmd/cloud/cloud.h"

#include "cmd/runtime_commands.h"
#include "internal/cloudsetup/cloudsetup.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace cs = cloudsetup;

void AddHookFlags(cli::Command& c, const std::shared_ptr<HookFlags>& f,
                  std::string_view binary_help) {
  c.Flags().String("binary-path", 0, "", std::string(binary_help)).on_set =
      [f](const cli::Flag& flag) { f->binary_path = flag.String(); };
  c.Flags()
      .String("log-path", 0, std::string(cs::kCloudDefaultLogPath),
              "Cloud sandbox runtime JSONL path")
      .on_set = [f](const cli::Flag& flag) { f->log_path = flag.String(); };
}

void AddVersionFlag(cli::Command& c, const std::shared_ptr<HookFlags>& f, std::string_view help) {
  c.Flags().String("version", 0, "", std::string(help)).on_set = [f](const cli::Flag& flag) {
    f->version = flag.String();
  };
}

Status PrintRendered(cli::Command& c, const Result<std::string>& text) {
  if (!text) return text.error();
  c.OutOrStdout().Write(*text);
  return {};
}

std::unique_ptr<cli::Command> cloudLeafCommand(std::string use, std::string short_help) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::NoArgs();
  c->silence_usage = true;
  return c;
}

std::unique_ptr<cli::Command> NewCloudCommand() {
  auto group = std::make_unique<cli::Command>(
      "cloud", "Configure Wispen telemetry for provider-managed cloud agents");
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<runtimes::catalog::Runtime>(i);
    if (runtimes::catalog::Describe(r).cloud_command.empty()) continue;
    if (auto c = CommandsOf(r).cloud_group) group->AddCommand(c());
  }
  group->AddCommand(newCloudModalCommand());
  group->AddCommand(newCloudGCSCommand());
  group->AddCommand(newCloudS3Command());
  return group;
}

}  // namespace wispen::cmd
