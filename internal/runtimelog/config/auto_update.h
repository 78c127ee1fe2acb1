// The auto-update mode in the endpoint configuration files: read as the
// updater and `endpoint update status` see it, and written by `endpoint
// update enable|disable`.
#pragma once

#include <filesystem>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::runtimelog::config {

// The configured auto-update mode: the system configuration file's, else
// (only when that file does not exist) the per-user one's, else empty. A
// file that cannot be read or parsed, or whose auto_update is not an object
// with a string mode, sets none.
std::string ConfiguredAutoUpdateMode();

// Replaces `auto_update` in the configuration file at `path` with {"mode":
// mode}, keeping every other member; a missing file becomes the full
// default system configuration.
Status SetAutoUpdateModeAt(const std::filesystem::path& path, const std::string& mode);

}  // namespace wispen::runtimelog::config
