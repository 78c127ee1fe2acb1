// The endpoint commands' flag values and the small routines most endpoint
// handlers share: the selected mode and its configuration, and the
// forwarding flag sets of install and repair.
//
// Every endpoint flag writes one process-wide value named by a storage key;
// flags of one name and meaning on different commands use one key, so they
// write the same value. Registering a flag stores its default, so a value
// that the running command does not register keeps the default of its last
// registration. Light header: only the command framework and the config
// record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The stored value of a key (an empty value for a key never registered).
bool storedBool(std::string_view key);
const std::string& storedString(std::string_view key);
int64_t storedInt(std::string_view key);
const std::vector<std::string>& storedList(std::string_view key);

// Binds an existing bool, text, integer or list flag to the key: its
// current value is stored now, and every later set.
cli::Flag& bindStoredFlag(cli::Flag& f, std::string_view key);
// Adds a flag to the command's own flags and binds it to the key: the
// default is stored now, and every value the command line sets is stored.
cli::Flag& addStoredBool(cli::Command& c, std::string_view key, std::string name, bool value,
                         std::string help);
cli::Flag& addStoredString(cli::Command& c, std::string_view key, std::string name,
                           std::string value, std::string help, char shorthand = 0);
cli::Flag& addStoredInt(cli::Command& c, std::string_view key, std::string name, int64_t value,
                        std::string help);
// A comma-separated list flag, repeatable.
cli::Flag& addStoredList(cli::Command& c, std::string_view key, std::string name,
                         std::string help);
// A repeatable text flag whose every value is kept whole (commas included),
// in order, in the key's list.
cli::Flag& addStoredRepeatable(cli::Command& c, std::string_view key, std::string name,
                               std::string help);

// --user (default true), --system and, unless `log_path` is false, --log-path.
void registerEndpointModeFlags(cli::Command& c, bool log_path = true);
// User mode when --user is true and --system is false.
bool selectedUserMode();
// The stored --log-path.
const std::string& selectedLogPath();
// loadConfigForMode with the selected mode and --log-path; never fails.
runtimelog::config::Config loadOrDefaultConfig();

// The Splunk, Falcon and OTLP forward flag sets of install and repair.
void registerSplunkFlags(cli::Command& c);
void registerFalconFlags(cli::Command& c);
void registerOTLPForwardFlags(cli::Command& c);
// --session-sync and --no-session-sync with their install help texts.
void registerInstallSessionSyncFlags(cli::Command& c);
// The session sync choice of the stored flags: absent when neither is set,
// an error when both are.
Result<std::optional<bool>> storedSessionSyncOption();

// The variables that carry the secrets of the forwarding flags, so they
// need not stand on a command line (readable by every local account and
// kept in shell history). A given flag wins over its variable.
inline constexpr const char* kSplunkTokenEnv = "WISPEN_SPLUNK_HEC_TOKEN";
inline constexpr const char* kFalconTokenEnv = "WISPEN_FALCON_HEC_TOKEN";
// One name=value header a line.
inline constexpr const char* kOTLPForwardHeadersEnv = "WISPEN_OTLP_FORWARD_HEADERS";

// The Splunk and Falcon destinations as the flags give them (`enabled` set
// when an endpoint is given); the token from the flag, else its variable.
runtimelog::config::HECDestination splunkHECOptions();
runtimelog::config::HECDestination falconHECOptions();

// The OTLP forward destination of the flags: none when no forward flag is
// given, an all-empty record for --no-otlp-forward alone (remove the
// forward), else the destination. Refuses "--no-otlp-forward cannot be
// combined with --otlp-forward-endpoint", "--otlp-forward-endpoint is
// required with the other --otlp-forward flags" and "--otlp-forward-header
// %q must be name=value". With no --otlp-forward-header the headers come
// from WISPEN_OTLP_FORWARD_HEADERS (blank lines skipped).
Result<std::optional<runtimelog::config::OTLPForward>> otlpForwardOptions();

// The runtime names of a comma-separated list: each normalised, the two
// Codex names together whenever one is named, duplicates dropped, names
// that are no known runtime kept as written (trimmed).
Result<std::vector<std::string>> otlpForwardHarnesses(std::string_view text);

}  // namespace wispen::cmd
