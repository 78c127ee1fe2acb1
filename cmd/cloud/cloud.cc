// `wispen cloud` and `cloud cursor`: the sandbox printers' flags, over the
// texts internal/cloudsetup renders, and the groups of the runtimes that have
// one of their own under `cloud`.
#include "cmd/cloud/cloud.h"

#include "cmd/runtime_commands.h"
#include "internal/cloudsetup/cloudsetup.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cursor/install/cursor.h"

namespace wispen::cmd {

namespace cs = cloudsetup;

namespace {

void AddSafeHooksFlag(cli::Command& c, const std::shared_ptr<HookFlags>& f) {
  c.Flags()
      .Bool("safe-hooks", 0, false,
            "Skip Cursor cloud shell/edit-specific hooks while testing telemetry forwarding")
      .on_set = [f](const cli::Flag& flag) { f->safe_hooks = flag.Bool(); };
}

std::unique_ptr<cli::Command> NewCursorCommand() {
  auto group =
      std::make_unique<cli::Command>(std::string(runtimes::catalog::Platform(runtimes::catalog::Runtime::kCursor)),
                                     "Generate Cursor cloud agent telemetry setup");
  auto f = std::make_shared<HookFlags>();

  auto hooks = cloudLeafCommand("print-hooks",
                                "Print project-level Cursor hook settings for a cloud sandbox");
  AddHookFlags(*hooks, f, "Path to wispen-hooks inside the cloud sandbox");
  AddSafeHooksFlag(*hooks, f);
  hooks->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    auto log = cs::cloudHookFlags(f->binary_path, f->log_path);
    if (!log) return log.error();
    return PrintRendered(
        c, endpoint::hooks::RenderCursorCloudHooks(f->binary_path, *log, f->safe_hooks));
  };

  auto setup = cloudLeafCommand(
      "print-setup",
      "Print a Cursor cloud environment install script that installs Wispen and its hooks");
  AddVersionFlag(*setup, f, "Wispen release tag to download, such as v0.0.50");
  AddSafeHooksFlag(*setup, f);
  setup->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    return PrintRendered(c, cs::renderCursorCloudSetup(f->version, f->safe_hooks));
  };

  group->AddCommand(std::move(hooks));
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace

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
  group->AddCommand(NewCursorCommand());
  group->AddCommand(newCloudModalCommand());
  group->AddCommand(newCloudGCSCommand());
  group->AddCommand(newCloudS3Command());
  return group;
}

}  // namespace wispen::cmd
