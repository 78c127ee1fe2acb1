// Shared fixture of the inventory tests: a temporary HOME and project folder
// with every location variable the scan reads cleared.
#pragma once

#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::inventory {

class InventoryTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name :
         {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "APPDATA", "XDG_CONFIG_HOME",
          "SHELL", "OPENCODE_CONFIG_DIR", "KILO_CONFIG_DIR", "CLINE_DIR", "PI_CODING_AGENT_DIR",
          "PI_CONFIG_DIR", "OMP_PROFILE", "PI_PROFILE", "OPENCLAW_STATE_DIR",
          "PRIME_AGENT_CODING_AGENT_DIR", "OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR",
          "HERMES_HOME", "QWEN_HOME", "OH_PERSISTENCE_DIR", "KIRO_HOME", "GOOSE_PATH_ROOT",
          "DSH_HOME", "KIMI_CODE_HOME", "CORTEX_HOME", "SNOWFLAKE_HOME",
          "AUGGIE_CODING_AGENT_DIR", "AUGMENT_CACHE_DIR", "VIBE_HOME", "JUNIE_HOME",
          "ORCA_CLAUDE_INJECTED_CONFIG_DIR", "ORCA_CLAUDE_USER_CONFIG_DIR", "ORCA_CODEX_HOME",
          "npm_config_registry", "NPM_CONFIG_REGISTRY", "PIP_INDEX_URL"}) {
      SetEnv(name, std::nullopt);
    }
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(Project());
  }
  std::string H() const { return Home().string(); }
  std::filesystem::path Project() const { return TempDir() / "project"; }
  std::string W() const { return Project().string(); }
};

}  // namespace wispen::endpoint::inventory
