// The writing side the OpenTelemetry configurators of the runtimes share:
// the settings read for an update with a dated copy kept beside it, the
// replacement of a runtime's file (through a temporary file and a rename, an
// existing file's permission bits and links kept), and the removal of JSON
// members in the file's own text. Each runtime's configurator lives in
// runtimes/<folder>/install/otel/.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::harness {

// The home folder, or "could not find the home directory".
Result<std::string> ConfigHome();

// Creates the folder and replaces the file (0600 when new).
Status WriteSettings(const std::string& path, std::string_view bytes);
// Indented JSON.
std::string EncodeSettings(const json::Value& v);

// The settings object of a JSON file for an update: a missing file is a new
// empty object (no copy); otherwise decoded ("<label> settings file <path> is
// not valid JSON: ...") and copied aside by `backup`.
Result<json::Value> readSettingsForUpdate(std::string_view label, const std::string& path);
// Writes `bytes` to "<path>.wispen.<YYYYMMDDTHHMMSSZ>.bak" (UTC, from the
// replaceable clock), mode 0600, replacing a copy of that name; nothing for
// empty content.
Status backup(const std::string& path, std::string_view bytes);

// Puts each member (under `path`) back to its value in `before`, or removes
// it when `before` had none; only while `marker` (a member holding the
// collector's address) points at this machine. Whether the file was
// rewritten; a missing file is false.
Result<bool> UnconfigureJSONMembers(const std::string& file, std::optional<std::string_view> before,
                                    const std::vector<std::string>& path,
                                    const std::vector<std::string_view>& keys,
                                    std::string_view marker);

}  // namespace wispen::endpoint::harness
