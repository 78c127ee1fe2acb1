#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunCollector(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitCollector : public testutil::TempHomeTest {
 protected:
  Result<std::string> Run(std::vector<std::string> args, const std::string& stdin_text = "") {
    std::istringstream in(stdin_text);
    std::ostringstream out;
    Status s = RunCollector(args, in, out);
    if (!s) return s.error();
    return out.str();
  }
  testutil::Override<decltype(endpoint::collector::siblingBinary)> sibling_{
      endpoint::collector::siblingBinary, [] { return std::string(); }};
  testutil::Override<decltype(endpoint::collector::binaryCandidates)> candidates_{
      endpoint::collector::binaryCandidates, [] { return std::vector<std::string>{}; }};
};

TEST_F(DevkitCollector, WriteWithHeadersRenderAndResolve) {
  SetEnv("PATH", std::nullopt);
  const fs::path conf = TempDir() / "c" / "otelcol.yaml";
  const std::string input = R"({"user_mode": true, "log_path": "/l/runtime.jsonl",
    "collector": {"config_path": ")" + conf.string() + R"(", "grpc_port": 4317, "http_port": 4318},
    "destinations": {"otlp_forward": {"endpoint": "https://o.example:4318", "protocol": "http"}},
    "otlp_forward_headers": {"x-b": "2", "x-a": "1"}})";
  auto written = Run({"write"}, input);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, conf.string() + "\n");
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all, fs::perms(0600));
  auto rendered = Run({"render"}, input);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(testutil::ReadFileOrDie(conf), *rendered);
  EXPECT_NE(rendered->find("    headers:\n      \"x-a\": \"1\"\n      \"x-b\": \"2\"\n"),
            std::string::npos);

  auto missing = Run({"resolve"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(
      "Wispen installation is missing the endpoint collector (wispen-otelcol)"));
  auto dir = Run({"resolve", TempDir().string()});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "collector binary \"" + TempDir().string() + "\" is not usable: is a directory");

  testutil::WriteFileOrDie(TempDir() / "log", "ok\nfatal: boom\nbye\n");
  auto line = Run({"log-error", (TempDir() / "log").string(), "0"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "fatal: boom\n");
  EXPECT_FALSE(Run({"wait-ports", "--timeout-ms", "x", "1", "2", "3"}));
  EXPECT_FALSE(Run({"bogus"}));
}

}  // namespace
}  // namespace wispen::devkit
