// The risk-index tools' places in the tool table. The risk-index client is
// not part of this build yet, so each tool is registered under its name with
// an open object schema and answers a tool failure that says so.
#include "internal/mcpserver/mcpserver_detail.h"

namespace wispen::mcpserver::detail {

void registerIntelTools(Server& server) {
  static constexpr std::string_view kNames[] = {"intel_lookup", "intel_get_artifact", "intel_check",
                                                "intel_check_installed"};
  for (std::string_view name : kNames) {
    Tool tool;
    tool.Name = std::string(name);
    tool.Description = "Wispen Intel lookup (not available in this build).";
    tool.InputSchema = json::Value::Object();
    tool.InputSchema.Set("type", json::Value::String("object"));
    tool.Handler = [](const context::Context&, const Args&) -> Result<std::string> {
      return errors::New(std::string(kIntelUnavailable));
    };
    server.AddTool(std::move(tool));
  }
}

}  // namespace wispen::mcpserver::detail
