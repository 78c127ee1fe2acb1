#include "runtimes/codex/install/otel/otel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/tomledit/tomledit.h"
#include "lib/testutil/testutil.h"
#include "runtimes/codex/discover/discover.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;
using runtimes::codex::discover::codexStatus;
using runtimes::codex::install::otel::ConfigureCodex;
using runtimes::codex::install::otel::UnconfigureCodex;

// Codex CLI's configurator, with the clock fixed for its dated copies.
class CodexOtelTest : public ClockedHarnessTest {};

TEST_F(CodexOtelTest, CodexBlockReplacesOtelTablesInTheFilesLineEnding) {
  const fs::path config = Home() / ".codex/config.toml";
  const std::string block_lf =
      "[otel]\nenvironment = \"dev\"\nlog_user_prompt = true\n\n[otel.exporter.\"otlp-grpc\"]\n"
      "endpoint = \"http://127.0.0.1:4317\"\n\n[otel.trace_exporter.\"otlp-grpc\"]\n"
      "endpoint = \"http://127.0.0.1:4317\"\n";
  // Absent: the block alone.
  ASSERT_TRUE(ConfigureCodex("http://127.0.0.1:4317", true, false));
  EXPECT_EQ(testutil::ReadFileOrDie(config), block_lf);
  EXPECT_EQ(codexStatus(config.string()).first, "enabled");

  const std::string crlf =
      "model = \"o3\"\r\n\r\n[otel]\r\nenvironment = \"prod\"\r\n"
      "[otel.exporter.\"otlp-http\"]\r\nendpoint = \"https://x\"\r\n\r\n[profiles.a]\r\n"
      "model = \"b\"\r\n\r\n";
  testutil::WriteFileOrDie(config, crlf);
  ASSERT_TRUE(ConfigureCodex("http://127.0.0.1:4317", true, false));
  std::string block_crlf;
  for (char c : block_lf) {
    if (c == '\n') block_crlf += '\r';
    block_crlf += c;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(config),
            "model = \"o3\"\r\n\r\n[profiles.a]\r\nmodel = \"b\"\r\n\r\n" + block_crlf);
  EXPECT_EQ(ConfigBackups(config).size(), 1u);

  auto removed = tomledit::RemoveTable("a = 1\n\n[otel]\nx = 1\n", {"otel"});
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.text, "a = 1\n");
  auto untouched = tomledit::RemoveTable("[otelx]\nz = 3\n", {"otel"});
  EXPECT_FALSE(untouched.removed);
  EXPECT_EQ(untouched.text, "[otelx]\nz = 3\n");
}

// After the user edited the file, only the configurator's own [otel] tables go.
TEST_F(CodexOtelTest, UnconfigureTakesOutOnlyItsTables) {
  const fs::path config = Home() / ".codex/config.toml";
  testutil::WriteFileOrDie(config, "model = \"o3\"\n");
  ASSERT_TRUE(ConfigureCodex("http://127.0.0.1:4317", true, false));
  const std::string configured = testutil::ReadFileOrDie(config);
  EXPECT_EQ(ChangedSettings(config.string(), "model = \"o3\"\n", configured),
            (std::vector<std::string>{
                "[otel] environment = \"dev\"", "[otel] log_user_prompt = true",
                "[otel.exporter.\"otlp-grpc\"] endpoint = \"http://127.0.0.1:4317\"",
                "[otel.trace_exporter.\"otlp-grpc\"] endpoint = \"http://127.0.0.1:4317\""}));
  testutil::WriteFileOrDie(config, "approval = \"never\"\n" + configured);
  auto cleaned = UnconfigureCodex(config.string());
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(*cleaned);
  EXPECT_EQ(testutil::ReadFileOrDie(config), "approval = \"never\"\nmodel = \"o3\"\n");
  // The user's own [otel] table, sending elsewhere, stays.
  testutil::WriteFileOrDie(config, "[otel]\nexporter = \"https://collector.corp\"\n");
  EXPECT_FALSE(*UnconfigureCodex(config.string()));
}

}  // namespace
}  // namespace wispen::endpoint::harness
