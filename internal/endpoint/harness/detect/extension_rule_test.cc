// The extension rule whose texts come from the display name: every outcome
// reads with the runtime's name, and the presence test is the caller's.
#include "internal/endpoint/harness/detect/extension_rule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;
using runtimes::catalog::Runtime;

// The extension under the test HOME: <home>/.agent/extensions/wispen.ts.
Result<fs::path> testLocation(const hooks::Level&) {
  const char* home = std::getenv("HOME");
  return fs::path(home) / ".agent" / "extensions" / "wispen.ts";
}

Result<fs::path> unresolved(const hooks::Level&) { return errors::New("no home"); }

class ExtensionRuleTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(TempDir() / "bin");
    SetEnv("PATH", (TempDir() / "bin").string());
  }
  fs::path Extension() const { return Home() / ".agent" / "extensions" / "wispen.ts"; }
  static std::string Marker() {
    return std::string(runtimes::catalog::Describe(Runtime::kSenpi).install_marker);
  }
};

TEST_F(ExtensionRuleTest, OutcomesReadWithTheDisplayName) {
  struct Case {
    const char* name;
    bool agent_folder;
    const char* file;  // nullptr: no extension file
    bool detected;
    const char* status;
    std::string message;
  };
  const Case cases[] = {
      {"nothing", false, nullptr, false, "missing", "Wispen Senpi extension was not found"},
      {"agent folder only", true, nullptr, true, "missing",
       "Wispen Senpi extension was not found"},
      {"foreign extension", true, "export default {}\n", true, "disabled",
       "Senpi extension file exists but Wispen endpoint extension was not found"},
      {"managed extension", true, "marked", true, "enabled",
       "Wispen Senpi extension is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() / ".agent");
    if (c.agent_folder) fs::create_directories(Home() / ".agent");
    if (c.file != nullptr) {
      const std::string text = std::string(c.file) == "marked" ? "// " + Marker() + "\n" : c.file;
      testutil::WriteFileOrDie(Extension(), text);
    }
    const Harness h = DiscoverAgentExtension<Runtime::kSenpi>(testLocation);
    EXPECT_EQ(h.DisplayName, "Senpi");
    EXPECT_EQ(h.ConfigPath, Extension().string());
    EXPECT_EQ(h.Detected, c.detected);
    EXPECT_EQ(h.TelemetryStatus, c.status);
    EXPECT_EQ(h.Message, c.message);
  }
}

TEST_F(ExtensionRuleTest, UnresolvedLocationNamesTheDirectory) {
  const Harness h = DiscoverAgentExtension<Runtime::kOhMyPi>(unresolved);
  EXPECT_FALSE(h.Detected);
  EXPECT_EQ(h.TelemetryStatus, "missing");
  EXPECT_EQ(h.Message, "Oh My Pi extension directory could not be resolved: no home");
}

TEST_F(ExtensionRuleTest, CallerDecidesPresence) {
  const Harness absent =
      DiscoverAgentExtension<Runtime::kPrimeAgent>(testLocation, [](const std::string&) {
        return false;
      });
  EXPECT_FALSE(absent.Detected);
  std::string asked;
  const Harness present =
      DiscoverAgentExtension<Runtime::kPrimeAgent>(testLocation, [&](const std::string& path) {
        asked = path;
        return true;
      });
  EXPECT_TRUE(present.Detected);
  EXPECT_EQ(asked, Extension().string());
  EXPECT_EQ(present.Message, "Wispen Prime Agent extension was not found");
}

}  // namespace
}  // namespace wispen::endpoint::harness
