// The CloudWatch pack as written, its Vector configuration read back with a
// TOML reader.
#include "internal/endpoint/cloudwatch/cloudwatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::cloudwatch {
namespace {

namespace fs = std::filesystem;
using siempack::packtest::At;

class CloudWatchPackTest : public testutil::TempHomeTest {};

TEST_F(CloudWatchPackTest, WritesThreeFilesAndAVectorConfig) {
  ASSERT_TRUE(InstallPack("", "/var/log/x/runtime.jsonl"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("wispen-cloudwatch-pack")) {
    names.push_back(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "sample-event.jsonl", "vector.toml"}));
  EXPECT_EQ(testutil::ReadFileOrDie("wispen-cloudwatch-pack/vector.toml"),
            *ConfigSnippet("/var/log/x/runtime.jsonl"));

  auto doc = toml::Decode(*ConfigSnippet("/var/log/x/runtime.jsonl"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(At(*doc, {"data_dir"}).text(), "/var/lib/vector/wispen-cloudwatch");
  EXPECT_EQ(At(*doc, {"sources", "wispen_runtime", "include", "0"}).text(),
            "/var/log/x/runtime.jsonl");
  EXPECT_EQ(At(*doc, {"sources", "wispen_runtime", "read_from"}).text(), "end");
  EXPECT_EQ(At(*doc, {"transforms", "wispen_json", "source"}).text(),
            ". = parse_json!(.message)\n");
  const json::Value& sink = At(*doc, {"sinks", "wispen_cloudwatch"});
  EXPECT_EQ(At(sink, {"type"}).text(), "aws_cloudwatch_logs");
  EXPECT_EQ(At(sink, {"inputs", "0"}).text(), "wispen_json");
  EXPECT_EQ(At(sink, {"group_name"}).text(), "${WISPEN_CLOUDWATCH_LOG_GROUP}");
  EXPECT_EQ(At(sink, {"stream_name"}).text(),
            "${WISPEN_CLOUDWATCH_LOG_STREAM_PREFIX:-wispen-runtime}/${HOSTNAME:-unknown-host}");
  EXPECT_EQ(At(sink, {"region"}).text(), "${AWS_REGION:-us-east-1}");
  EXPECT_FALSE(At(sink, {"create_missing_group"}).AsBool());
  EXPECT_TRUE(At(sink, {"create_missing_group"}).is_bool());
  EXPECT_TRUE(At(sink, {"create_missing_stream"}).AsBool());
  EXPECT_EQ(At(sink, {"encoding", "codec"}).text(), "json");
  EXPECT_TRUE(At(sink, {"framing"}).is_null());
  EXPECT_EQ(At(sink, {"batch", "max_events"}).text(), "1000");
  EXPECT_EQ(At(sink, {"batch", "timeout_secs"}).text(), "30");
  EXPECT_EQ(At(sink, {"request", "retry_attempts"}).text(), "10");
  EXPECT_EQ(At(sink, {"request", "retry_initial_backoff_secs"}).text(), "1");
  EXPECT_EQ(At(sink, {"request", "retry_max_duration_secs"}).text(), "300");
}

}  // namespace
}  // namespace wispen::endpoint::cloudwatch
