// The fixture of OpenCode's plug-in tests and its flavours': the plug-in
// fixture with OpenCode's machine-wide configuration folder under the test's
// own folder.
#pragma once

#include <filesystem>

#include "internal/endpoint/hooks/plugin_test.h"
#include "runtimes/opencode/install/opencode.h"

namespace wispen::endpoint::hooks::testing {

class OpenCodePluginFileTest : public PluginFileTest {
 protected:
  void SetUp() override {
    PluginFileTest::SetUp();
    machine_ = TempDir() / "machine-opencode";
    opencodeMachineConfigDir = [this] { return machine_; };
  }
  void TearDown() override {
    opencodeMachineConfigDir = DefaultOpenCodeMachineConfigDir;
    PluginFileTest::TearDown();
  }
  fs::path machine_;
};

}  // namespace wispen::endpoint::hooks::testing
