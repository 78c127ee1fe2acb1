// `wispen cloud modal`: Claude hook settings and the image-build script for
// agents that run in Modal sandboxes.
#include "cmd/cloud/cloud.h"
#include "internal/cloudsetup/cloudsetup.h"

namespace wispen::cmd {

namespace cs = cloudsetup;

std::unique_ptr<cli::Command> newCloudModalCommand() {
  auto group = std::make_unique<cli::Command>("modal", "Generate Modal sandbox telemetry setup");
  struct Flags {
    std::string binary_path;
    std::string log_path{cs::kCloudDefaultLogPath};
    std::string version;
  };
  auto f = std::make_shared<Flags>();

  auto hooks =
      cloudLeafCommand("print-hooks", "Print Claude hook settings for agents running in Modal");
  hooks->Flags()
      .String("binary-path", 0, "", "Path to wispen-hooks inside the Modal container")
      .on_set = [f](const cli::Flag& flag) { f->binary_path = flag.String(); };
  hooks->Flags()
      .String("log-path", 0, std::string(cs::kCloudDefaultLogPath),
              "Cloud sandbox runtime JSONL path")
      .on_set = [f](const cli::Flag& flag) { f->log_path = flag.String(); };
  hooks->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    auto log = cs::cloudHookFlags(f->binary_path, f->log_path);
    if (!log) return log.error();
    c.OutOrStdout().Write(cs::renderModalHooks(f->binary_path, *log));
    return {};
  };

  auto setup = cloudLeafCommand(
      "print-setup",
      "Print a script that installs Wispen and its Claude hooks while a Modal image builds");
  setup->Flags()
      .String("version", 0, "", "Wispen release tag to download, such as v1.3.71")
      .on_set = [f](const cli::Flag& flag) { f->version = flag.String(); };
  setup->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    auto script = cs::renderModalSetup(f->version);
    if (!script) return script.error();
    c.OutOrStdout().Write(*script);
    return {};
  };

  group->AddCommand(std::move(hooks));
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace wispen::cmd
