// The forwarding destination groups under `wispen endpoint` (falcon, wazuh,
// elastic, datadog, sumo, rapid7, s3, cloudwatch, gcs, morvellan, sentinel):
// one static table, and per row up to three commands, `print-config` (the
// destination's main configuration or script for this endpoint's runtime
// log), `install-pack` (the whole content pack into a folder) and `validate`
// (a synthetic validation event for that destination appended to the
// runtime log, and how to find it there). Light header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// `print-config`: its short help and what it prints for a configuration.
struct destPrintConfig {
  std::string short_help;
  std::function<Result<std::string>(const runtimelog::config::Config&)> render;
};

// `install-pack`: its short help, the folder used without --output (none
// for Wazuh), the text printed before the folder, the help of --output, and
// the pack writer (folder, log path).
struct destInstallPack {
  std::string short_help;
  std::string default_output_dir;
  std::string success_label;
  std::string output_flag_help;
  std::function<Status(const std::string&, const std::string&)> install;
};

// `validate`: its short help, the event's destination mode and message, and
// the destination's checks printed after the event is written.
struct destValidate {
  std::string short_help;
  std::string mode;
  std::string message;
  std::function<void(cli::Writer&, const runtimelog::config::Config&)> print;
};

// One row of the table.
struct destSpec {
  std::string name;  // the group's name and the destination type
  std::string short_help;
  std::optional<destPrintConfig> print_config;
  std::optional<destInstallPack> install_pack;
  std::optional<destValidate> validate;
  // Adds the row's further commands to the finished group.
  std::function<void(cli::Command&)> extra;
};

// The rows in the order the groups join `endpoint`. Built on first use.
const std::vector<destSpec>& destinations();

// The group of one row: no action of its own; print-config, install-pack
// (with --output) and validate as the row has them, each with the endpoint
// path flags and no usage text after an error; then the row's extra.
std::unique_ptr<cli::Command> buildDestinationGroup(const destSpec& spec);

// Every row's group in table order; the `sentinel` group also gets the
// Sentinel forwarder's `forwarder` group.
std::vector<std::unique_ptr<cli::Command>> buildDestinationCommands();

// The elastic row's `up` and `down` (cmd/endpoint/forwarders/elastic.cc).
void addElasticStackCommands(cli::Command& elastic);

}  // namespace wispen::cmd
