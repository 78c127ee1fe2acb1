// Claude Cowork's telemetry settings, which an organisation administrator
// enters in the Claude admin settings: the setup text a person copies there.
// Writes nothing and never fails.
#pragma once

#include <string>
#include <string_view>

namespace wispen::runtimes::cowork::install::otel {

inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:4318";
inline constexpr std::string_view kDefaultProtocol = "HTTP/protobuf";

// The Cowork page of the Claude organisation admin settings (a build setting).
std::string_view AdminSettingsURL();

// The setup text, ending with a line break. An empty endpoint prints as
// kDefaultEndpoint and an empty protocol as kDefaultProtocol; headers and
// attributes that are blank print "(none)", other values unchanged.
std::string PrintConfig(std::string_view endpoint, std::string_view protocol,
                        std::string_view headers, std::string_view resource_attributes);

}  // namespace wispen::runtimes::cowork::install::otel
