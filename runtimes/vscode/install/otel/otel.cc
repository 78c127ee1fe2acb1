// Points VS Code's OpenTelemetry export at the local collector and takes it
// out again, keeping the rest of its file and a dated copy of it as it was.
#include "runtimes/vscode/install/otel/otel.h"

#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/otelconfig/otelconfig.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::runtimes::vscode::install::otel {

using endpoint::harness::backup;
using endpoint::harness::RunningOS;
using endpoint::harness::UnconfigureJSONMembers;
using endpoint::harness::WriteSettings;
using vscode::discover::vscodeUserSettingsPath;
using vscode::discover::VSCodeWorkspaceSettingsPath;

Result<std::string> ConfigureVSCode(const std::string& endpoint, bool capture_content,
                                    const std::string& workspace) {
  auto path = workspace.empty() ? vscodeUserSettingsPath(RunningOS())
                                : VSCodeWorkspaceSettingsPath(workspace);
  if (!path) return path.error();
  std::string text;
  if (auto bytes = foreignfile::Read(*path); bytes) {
    if (auto decoded = jsonc::Decode(*bytes); !decoded) {
      return errors::Wrap(decoded.error(), "VS Code settings JSON is invalid");
    }
    if (auto st = backup(*path, *bytes); !st) return st.error();
    text = std::move(*bytes);
  } else if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
    return bytes.error();
  }
  std::string quoted_endpoint;
  json::AppendQuoted(quoted_endpoint, endpoint.empty() ? "http://127.0.0.1:4318" : endpoint);
  const std::pair<std::string_view, std::string> members[] = {
      {"github.copilot.chat.otel.enabled", "true"},
      {"github.copilot.chat.otel.exporterType", "\"otlp-http\""},
      {"github.copilot.chat.otel.otlpEndpoint", quoted_endpoint},
      {"github.copilot.chat.otel.captureContent", capture_content ? "true" : "false"},
      {"github.copilot.chat.otel.maxAttributeSizeChars", "8192"},
  };
  for (const auto& [key, value] : members) {
    auto next = jsonc::SetMember(text, {}, key, jsonc::Raw(value));
    if (!next) return errors::Wrap(next.error(), "cannot update VS Code settings {}", *path);
    text = std::move(*next);
  }
  if (auto st = WriteSettings(*path, text); !st) return st.error();
  return *path;
}

Result<bool> UnconfigureVSCode(const std::string& path, std::optional<std::string_view> before) {
  return UnconfigureJSONMembers(
      path, before, {},
      {"github.copilot.chat.otel.enabled", "github.copilot.chat.otel.exporterType",
       "github.copilot.chat.otel.otlpEndpoint", "github.copilot.chat.otel.captureContent",
       "github.copilot.chat.otel.maxAttributeSizeChars"},
      "github.copilot.chat.otel.otlpEndpoint");
}

std::string PrintConfig(std::string_view endpoint, bool capture_content,
                        std::string_view workspace) {
  if (endpoint.empty()) endpoint = "http://127.0.0.1:4318";
  const bool in_workspace = !sys::TrimSpace(workspace).empty();
  std::string out;
  out += "VS Code Copilot OpenTelemetry setup\n\n";
  out += fmt::format("Add this to your VS Code {}:\n\n",
                     in_workspace ? "workspace settings" : "user settings");
  out += "  {\n";
  out += "    \"github.copilot.chat.otel.enabled\": true,\n";
  out += "    \"github.copilot.chat.otel.exporterType\": \"otlp-http\",\n";
  out += fmt::format("    \"github.copilot.chat.otel.otlpEndpoint\": {},\n",
                     textquote::Quote(endpoint));
  out += fmt::format("    \"github.copilot.chat.otel.captureContent\": {},\n",
                     capture_content ? "true" : "false");
  out += "    \"github.copilot.chat.otel.maxAttributeSizeChars\": 8192\n";
  out += "  }\n\n";
  out += "Notes:\n";
  out +=
      "- Wispen listens for OTLP/HTTP on the local endpoint collector and writes low-noise "
      "normalized events to the runtime JSONL log.\n";
  out +=
      "- Wispen drops standalone chat spans, token/duration histograms, TTFT, HTTP "
      "instrumentation, and runtime/process metrics by default.\n";
  out +=
      "- Full prompt, response, tool argument, and tool result capture is off unless "
      "captureContent is explicitly enabled.\n";
  out +=
      "- Use VS Code hooks for Cursor-like lifecycle, prompt, tool, file, command, MCP, approval, "
      "and subagent telemetry.\n";
  return out;
}

bool IsVSCodeSettingsFile(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().filename().string();
  return folder == "User" || folder == ".vscode";
}

}  // namespace wispen::runtimes::vscode::install::otel
