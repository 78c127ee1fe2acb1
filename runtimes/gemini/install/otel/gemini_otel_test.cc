#include "runtimes/gemini/install/otel/otel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "runtimes/gemini/discover/discover.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;
using runtimes::gemini::discover::geminiStatus;
using runtimes::gemini::install::otel::ConfigureGemini;
using runtimes::gemini::install::otel::UnconfigureGemini;

// Gemini CLI's configurator, with the clock fixed for its dated copies.
class GeminiOtelTest : public ClockedHarnessTest {};

TEST_F(GeminiOtelTest, GeminiKeepsNumbersLinksAndModes) {
  // Large integers come back as written; a symbolic link stays a link and
  // its target is replaced with the target's own mode.
  const fs::path real = TempDir() / "dotfiles/gemini.json";
  testutil::WriteFileOrDie(real, "{\"big\":12345678901234567890,\"telemetry\":{\"outfile\":\"x\"}}");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(Home() / ".gemini");
  fs::create_symlink(real, Home() / ".gemini/settings.json");
  auto path = ConfigureGemini("http://127.0.0.1:4317", true, false);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(fs::is_symlink(Home() / ".gemini/settings.json"));
  EXPECT_EQ(ConfigFileMode(real), 0640u);
  const std::string text = testutil::ReadFileOrDie(real);
  // The file keeps its compact layout around the telemetry members.
  EXPECT_EQ(text.rfind("{\"big\":12345678901234567890,\"telemetry\":{", 0), 0u) << text;
  EXPECT_EQ(text.find("outfile"), std::string::npos);
  EXPECT_EQ(geminiStatus(*path).first, "enabled");
}

// Its members go back to what they were, the rest of the text stays.
TEST_F(GeminiOtelTest, UnconfigureRestoresItsMembers) {
  const fs::path gemini = Home() / ".gemini/settings.json";
  const std::string gemini_before = "{\"theme\":\"x\",\"telemetry\":{\"enabled\":false}}";
  testutil::WriteFileOrDie(gemini, gemini_before);
  ASSERT_TRUE(ConfigureGemini("http://127.0.0.1:4317", true, false));
  auto gemini_cleaned = UnconfigureGemini(gemini.string(), gemini_before);
  ASSERT_TRUE(gemini_cleaned) << gemini_cleaned.error().Message();
  EXPECT_TRUE(*gemini_cleaned);
  auto gemini_now = jsonc::Decode(testutil::ReadFileOrDie(gemini));
  ASSERT_TRUE(gemini_now);
  EXPECT_EQ(json::Encode(*gemini_now), "{\"telemetry\":{\"enabled\":false},\"theme\":\"x\"}");
}

}  // namespace
}  // namespace wispen::endpoint::harness
