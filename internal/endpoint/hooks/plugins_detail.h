// Helpers the plug-in installers share; internal to internal/endpoint/hooks
// and its tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks::detail {

bool containsText(std::string_view text, std::string_view needle);
void replaceAllText(std::string& text, std::string_view from, std::string_view to);
// Writes the whole file with mode 0644 (an existing file ends 0644 too).
Status writeWholeFile(const std::filesystem::path& path, std::string_view text);
// The rendering of a template that carries an argument vector: the marker
// and the compact JSON array put in; `what` names the template in the
// errors "<what> template is missing the [\"__WISPEN_ARGV__\"] placeholder"
// and "<what> template contains unresolved Wispen placeholders".
Result<std::string> renderArgvTemplate(std::string_view templ, std::string_view platform,
                                       std::string_view marker, const std::string& handler,
                                       const std::string& log_path, const std::string& config_path,
                                       std::string_view what);

}  // namespace wispen::endpoint::hooks::detail
