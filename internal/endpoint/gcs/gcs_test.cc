// The GCS pack: its Vector configuration read back with a TOML reader, and
// its upload smoke test run by the system's sh with recording gcloud and
// gsutil on PATH.
#include "internal/endpoint/gcs/gcs.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::gcs {
namespace {

namespace fs = std::filesystem;
namespace packtest = siempack::packtest;
using packtest::At;

class GCSPackTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    box_.emplace(TempDir() / "box");
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
    inventory_ = (TempDir() / "logs" / "inventory_state.jsonl").string();
    testutil::WriteFileOrDie(log_, "{}\n");
    ASSERT_TRUE(InstallPack(TempDir() / "pack", log_));
  }
  sys::RunResult Run(std::vector<std::string> env) {
    return box_->Run({(TempDir() / "pack" / "gcs-upload-smoke-test.sh").string()}, env);
  }
  std::optional<packtest::ScriptBox> box_;
  std::string log_, inventory_;
};

TEST_F(GCSPackTest, VectorConfigWritesUncompressedObjects) {
  auto doc = toml::Decode(testutil::ReadFileOrDie(TempDir() / "pack" / "vector.toml"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(At(*doc, {"data_dir"}).text(), "/var/lib/vector/wispen-gcs");
  EXPECT_EQ(At(*doc, {"sources", "wispen_runtime", "include", "0"}).text(), log_);
  EXPECT_EQ(At(*doc, {"sources", "wispen_inventory", "include", "0"}).text(), inventory_);
  EXPECT_EQ(At(*doc, {"sources", "wispen_inventory", "read_from"}).text(), "beginning");
  EXPECT_EQ(At(*doc, {"transforms", "wispen_runtime_json", "source"}).text(),
            ". = parse_json!(.message)\n");
  for (std::string kind : {"runtime", "inventory"}) {
    const json::Value& sink = At(*doc, {"sinks", "wispen_" + kind + "_gcs"});
    EXPECT_EQ(At(sink, {"type"}).text(), "gcp_cloud_storage");
    EXPECT_EQ(At(sink, {"inputs", "0"}).text(), "wispen_" + kind + "_json");
    EXPECT_EQ(At(sink, {"bucket"}).text(), "${WISPEN_GCS_BUCKET}");
    EXPECT_EQ(At(sink, {"key_prefix"}).text(), "${WISPEN_GCS_PREFIX:-wispen}/" + kind + "/date=%F/");
    EXPECT_EQ(At(sink, {"filename_extension"}).text(), "jsonl");
    EXPECT_EQ(At(sink, {"compression"}).text(), "none");
    EXPECT_EQ(At(sink, {"storage_class"}).text(), "${WISPEN_GCS_STORAGE_CLASS:-STANDARD}");
    EXPECT_TRUE(At(sink, {"healthcheck", "enabled"}).is_bool());
    EXPECT_FALSE(At(sink, {"healthcheck", "enabled"}).AsBool());
    EXPECT_EQ(At(sink, {"batch", "max_bytes"}).text(), "10000000");
    EXPECT_EQ(At(sink, {"request", "retry_max_duration_secs"}).text(), "300");
  }
}

TEST_F(GCSPackTest, UploadsWithGcloudElseGsutil) {
  testutil::WriteFileOrDie(inventory_, "{}\n");
  const std::string stamp(packtest::kFixedCompactTime);
  const std::string runtime = "gs://b/team/runtime/smoke-tests/wispen-runtime-" + stamp + ".jsonl";
  const std::string inventory =
      "gs://b/team/inventory/smoke-tests/wispen-inventory-" + stamp + ".jsonl";
  box_->Fake("gcloud");
  box_->Fake("gsutil");
  sys::RunResult r = Run({"WISPEN_GCS_BUCKET=b", "WISPEN_GCS_PREFIX=team/inventory/"});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  EXPECT_EQ(box_->Calls("gcloud"),
            (std::vector<std::vector<std::string>>{
                {"storage", "cp", "--content-type=application/x-ndjson", log_, runtime},
                {"storage", "cp", "--content-type=application/x-ndjson", inventory_, inventory}}));
  EXPECT_TRUE(box_->Calls("gsutil").empty());
  EXPECT_EQ(r.output,
            "Uploaded one-shot Wispen runtime log copy to " + runtime + "\n"
            "Uploaded one-shot Wispen inventory log copy to " + inventory + "\n"
            "Google credentials were resolved by Application Default Credentials or "
            "gcloud/gsutil configuration.\n"
            "This script is for validation only; use vector.toml for production forwarding.\n");

  box_->Remove("gcloud");
  r = Run({"WISPEN_GCS_BUCKET=b", "WISPEN_GCS_PREFIX=team"});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  EXPECT_EQ(box_->Calls("gsutil"),
            (std::vector<std::vector<std::string>>{
                {"-h", "Content-Type:application/x-ndjson", "cp", log_, runtime},
                {"-h", "Content-Type:application/x-ndjson", "cp", inventory_, inventory}}));
}

TEST_F(GCSPackTest, MissingRequirementsExitTwo) {
  struct Case {
    std::vector<std::string> env;
    bool tools;
    std::string message;
  };
  const Case cases[] = {
      {{}, true, "WISPEN_GCS_BUCKET is required.\n"},
      {{"WISPEN_GCS_BUCKET=b", "WISPEN_LOG=" + (TempDir() / "none").string()},
       true,
       "Wispen runtime log is not readable: " + (TempDir() / "none").string() + "\n"},
      {{"WISPEN_GCS_BUCKET=b"}, false, "gcloud or gsutil is required for this smoke test.\n"},
  };
  for (const Case& c : cases) {
    if (c.tools) {
      box_->Fake("gsutil");
    } else {
      box_->Remove("gcloud");
      box_->Remove("gsutil");
    }
    sys::RunResult r = Run(c.env);
    EXPECT_EQ(r.ExitCode(), 2) << c.message;
    EXPECT_EQ(r.error_output, c.message);
  }
  // Without an inventory log only the runtime log goes, and the skip is said.
  box_->Fake("gsutil");
  fs::remove(TempDir() / "box" / "calls" / "gsutil");
  sys::RunResult r = Run({"WISPEN_GCS_BUCKET=b"});
  ASSERT_EQ(r.ExitCode(), 0) << r.error_output;
  EXPECT_EQ(box_->Calls("gsutil").size(), 1u);
  EXPECT_NE(r.output.find("Wispen inventory log is not readable yet, skipping optional upload: " +
                          inventory_ + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace wispen::endpoint::gcs
