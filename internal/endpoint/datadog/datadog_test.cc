// The Datadog pack as written, its conf.yaml read back with a YAML reader.
#include "internal/endpoint/datadog/datadog.h"

#include <gtest/gtest.h>

#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/yaml/tree.h"

namespace wispen::endpoint::datadog {
namespace {

namespace fs = std::filesystem;
using siempack::packtest::At;

class DatadogPackTest : public testutil::TempHomeTest {};

TEST_F(DatadogPackTest, PathReadsBackAsItWasGiven) {
  const std::string paths[] = {
      "/srv/a b/$HOME\"x/runtime.jsonl",
      "C:\\ProgramData\\Wispen\\runtime.jsonl",
      "/var/log/it's: #{odd}/\x7f\xc2\x85/runtime.jsonl",
  };
  for (const std::string& path : paths) {
    auto text = ConfigSnippet(path);
    ASSERT_TRUE(text);
    auto node = yaml::ParseYaml(*text);
    ASSERT_TRUE(node) << node.error().Message() << "\n" << *text;
    auto doc = yaml::YamlToJson(*node);
    ASSERT_TRUE(doc);
    EXPECT_EQ(At(*doc, {"logs"}).size(), 1u);
    EXPECT_EQ(At(*doc, {"logs", "0", "path"}).text(), path);
    EXPECT_EQ(At(*doc, {"logs", "0", "type"}).text(), "file");
    EXPECT_EQ(At(*doc, {"logs", "0", "service"}).text(), "wispen-endpoint-agent");
    EXPECT_EQ(At(*doc, {"logs", "0", "source"}).text(), "wispen");
    EXPECT_EQ(At(*doc, {"logs", "0", "sourcecategory"}).text(), "agent-runtime");
    EXPECT_EQ(At(*doc, {"logs", "0", "tags", "0"}).text(), "vendor:wispen");
    EXPECT_EQ(At(*doc, {"logs", "0", "tags", "1"}).text(), "product:endpoint-agent");
  }
  // A Windows path stands in the file with every backslash doubled.
  EXPECT_NE(ConfigSnippet("C:\\Logs\\runtime.jsonl")->find("path: \"C:\\\\Logs\\\\runtime.jsonl\""),
            std::string::npos);
}

TEST_F(DatadogPackTest, InstallsThreeFilesAndReplacesThem) {
  const fs::path dir = TempDir() / "dd";
  testutil::WriteFileOrDie(dir / "conf.yaml", "old");
  testutil::WriteFileOrDie(dir / "mine.txt", "kept");
  ASSERT_TRUE(InstallPack(dir, "/l/runtime.jsonl"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "conf.yaml"), *ConfigSnippet("/l/runtime.jsonl"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "mine.txt"), "kept");
  EXPECT_TRUE(fs::exists(dir / "README.md"));
  EXPECT_TRUE(fs::exists(dir / "sample-event.jsonl"));
}

}  // namespace
}  // namespace wispen::endpoint::datadog
