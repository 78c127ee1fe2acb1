// Writing another program's JSON settings file so that only wispen's change
// shows: the user's key order, layout and escapes outside it stay as written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// The text to write for a JSON file that read as `before` (nullopt: no
// file) after an edit whose result the caller encoded as `encoded`:
// `before` with only the members and elements that changed edited (members
// gone cut out, new ones after the last, array elements that stay in order
// kept), so everything else stays byte for byte and the result reads as
// `encoded`. `encoded` itself when there is no file, either text is not a
// strict JSON object, or a key repeats.
std::string KeepJSONLayout(const std::optional<std::string>& before, std::string encoded);

// Writes `encoded` to `path` through foreignfile::Write (new files get
// `mode`), kept in the layout of the file there now (KeepJSONLayout).
Status WriteJSONKeepingLayout(const std::filesystem::path& path, std::string encoded,
                              uint32_t mode);

}  // namespace wispen::endpoint::hooks
