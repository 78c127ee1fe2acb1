// The fixture of the harness tests: a temporary HOME, PATH holding only a
// bin folder of fake runtimes, and none of the runtimes' own variables.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::harness {

class HarnessTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    std::filesystem::create_directories(Bin());
    SetEnv("PATH", Bin().string());
    SetEnv("SHELL", "/bin/bash");
    for (const char* name : {"COPILOT_HOME",
                             "COPILOT_OTEL_ENABLED",
                             "COPILOT_OTEL_ENDPOINT",
                             "COPILOT_OTEL_FILE_EXPORTER_PATH",
                             "OTEL_EXPORTER_OTLP_ENDPOINT",
                             "OTEL_EXPORTER_OTLP_HEADERS",
                             "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT",
                             "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                             "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                             "BETA_TRACING_ENDPOINT",
                             "GEMINI_CLI_HOME",
                             "HERMES_HOME",
                             "CLINE_DIR",
                             "OPENCODE_CONFIG_DIR",
                             "ORCA_CLAUDE_INJECTED_CONFIG_DIR",
                             "ORCA_CODEX_HOME",
                             "APPDATA",
                             "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL",
                             "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL",
                             "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
                             "OTEL_EXPORTER_OTLP_LOGS_HEADERS",
                             "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
                             "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                             "OTEL_LOG_RAW_API_BODIES",
                             "KILO_CONFIG_DIR",
                             "KILO_PURE",
                             "PI_CODING_AGENT_DIR",
                             "PI_CONFIG_DIR",
                             "PI_PROFILE",
                             "OMP_PROFILE",
                             "OPENCLAW_STATE_DIR",
                             "OPENCLAW_CONFIG_PATH",
                             "QWEN_HOME",
                             "KIMI_CODE_HOME",
                             "CORTEX_HOME",
                             "SNOWFLAKE_HOME",
                             "AUGGIE_CODING_AGENT_DIR",
                             "AUGMENT_CACHE_DIR",
                             "VIBE_HOME",
                             "JUNIE_HOME",
                             "CRUSH_GLOBAL_CONFIG",
                             "CRUSH_GLOBAL_DATA",
                             "GOOSE_PATH_ROOT",
                             "DSH_HOME",
                             "HARNESS2_RUNS_DIR",
                             "LOCALAPPDATA"}) {
      SetEnv(name, std::nullopt);
    }
  }

  std::filesystem::path Bin() const { return TempDir() / "bin"; }

  // A fake runtime: an executable shell script in the bin folder.
  std::string FakeProgram(const std::string& name, const std::string& body) {
    std::filesystem::path p = Bin() / name;
    testutil::WriteFileOrDie(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

// A file's permission bits; all ones when it cannot be read.
inline uint32_t ConfigFileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// The dated copies a configuration write kept of `file` beside it.
inline std::vector<std::filesystem::path> ConfigBackups(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(file.filename().string() + ".wispen.", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The harness fixture with the clock fixed at 2025-01-02T03:04:05Z, so the
// stamped backups of the configuration writes are known.
class ClockedHarnessTest : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    clock_.emplace(sys::Now, [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));
    });
  }
  void TearDown() override {
    clock_.reset();
    HarnessTest::TearDown();
  }
  std::optional<testutil::Override<sys::Clock>> clock_;
};

}  // namespace wispen::endpoint::harness
