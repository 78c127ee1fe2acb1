// VS Code's discovery over fixture files: the status and message each
// settings file and variable gives.
#include "runtimes/vscode/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::vscode::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

TEST_F(StatusRulesTest, Vscode) {
  const std::vector<StatusCase> cases = {
      {"vscode switch off with a local endpoint",
       {{".config/Code/User/settings.json",
         "// mine\n{\n  \"github.copilot.chat.otel.enabled\": false,\n"
         "  \"github.copilot.chat.otel.otlpEndpoint\": \"http://127.0.0.1:4318\", /* c */\n}\n"}},
       {},
       [] { return Detect(""); },
       "enabled",
       "VS Code Copilot OTel is configured for local OTLP HTTP"},
      {"vscode file exporter",
       {{".config/Code/User/settings.json",
         "{\"github.copilot.chat.otel.exporterType\": \"file\"}"}},
       {},
       [] { return Detect(""); },
       "misconfigured",
       "VS Code Copilot OTel file exporter is configured and will bypass local OTLP"},
      {"vscode invalid",
       {{".config/Code/User/settings.json", "[1]"}},
       {},
       [] { return Detect(""); },
       "misconfigured",
       "VS Code settings JSON is invalid"},
  };
  ExpectStatusRules(cases);
}

}  // namespace
}  // namespace wispen::runtimes::vscode::discover
