// The S3 pack: its Vector configuration read back with a TOML reader, and its
// upload smoke test run by the system's sh with a recording aws on PATH.
#include "internal/endpoint/s3/s3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::s3 {
namespace {

namespace fs = std::filesystem;
namespace packtest = siempack::packtest;
using packtest::At;

class S3PackTest : public testutil::TempHomeTest {};

TEST_F(S3PackTest, VectorConfigTailsBothLogs) {
  ASSERT_TRUE(InstallPack(TempDir() / "p", "/var/log/wispen-agent/runtime.jsonl"));
  auto doc = toml::Decode(testutil::ReadFileOrDie(TempDir() / "p" / "vector.toml"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(At(*doc, {"data_dir"}).text(), "/var/lib/vector/wispen-s3");
  EXPECT_EQ(At(*doc, {"sources", "wispen_runtime", "include", "0"}).text(),
            "/var/log/wispen-agent/runtime.jsonl");
  EXPECT_EQ(At(*doc, {"sources", "wispen_runtime", "read_from"}).text(), "end");
  EXPECT_EQ(At(*doc, {"sources", "wispen_inventory", "include", "0"}).text(),
            "/var/log/wispen-agent/inventory_state.jsonl");
  EXPECT_EQ(At(*doc, {"sources", "wispen_inventory", "read_from"}).text(), "beginning");
  const std::string usage = At(*doc, {"transforms", "wispen_runtime_json", "source"}).text();
  for (std::string_view field : {".input_tokens", ".output_tokens", ".cache_read_input_tokens",
                                 ".cache_creation_input_tokens", ".reasoning_output_tokens",
                                 ".cost_usd = cost"}) {
    EXPECT_NE(usage.find(field), std::string::npos) << field;
  }
  struct Sink {
    std::string id, input, kind;
  };
  for (const Sink& s : {Sink{"wispen_runtime_s3", "wispen_runtime_json", "runtime"},
                        Sink{"wispen_inventory_s3", "wispen_inventory_json", "inventory"}}) {
    const json::Value& sink = At(*doc, {"sinks", s.id});
    EXPECT_EQ(At(sink, {"type"}).text(), "aws_s3") << s.id;
    EXPECT_EQ(At(sink, {"inputs", "0"}).text(), s.input);
    EXPECT_EQ(At(sink, {"bucket"}).text(), "${WISPEN_S3_BUCKET}");
    EXPECT_EQ(At(sink, {"region"}).text(), "${AWS_REGION:-us-east-1}");
    EXPECT_EQ(At(sink, {"key_prefix"}).text(), "${WISPEN_S3_PREFIX:-wispen}/" + s.kind + "/date=%F/");
    EXPECT_EQ(At(sink, {"filename_time_format"}).text(), "%s");
    EXPECT_TRUE(At(sink, {"filename_append_uuid"}).AsBool());
    EXPECT_EQ(At(sink, {"filename_extension"}).text(), "jsonl.gz");
    EXPECT_EQ(At(sink, {"compression"}).text(), "gzip");
    EXPECT_EQ(At(sink, {"content_encoding"}).text(), "gzip");
    EXPECT_EQ(At(sink, {"content_type"}).text(), "application/x-ndjson");
    EXPECT_EQ(At(sink, {"storage_class"}).text(), "${WISPEN_S3_STORAGE_CLASS:-STANDARD}");
    EXPECT_EQ(At(sink, {"encoding", "codec"}).text(), "json");
    EXPECT_EQ(At(sink, {"framing", "method"}).text(), "newline_delimited");
    EXPECT_EQ(At(sink, {"batch", "max_bytes"}).text(), "10000000");
    EXPECT_EQ(At(sink, {"batch", "timeout_secs"}).text(), "300");
    EXPECT_EQ(At(sink, {"request", "retry_attempts"}).text(), "10");
  }
  struct stat st {};
  ASSERT_EQ(::stat((TempDir() / "p" / "s3-upload-smoke-test.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

class S3ScriptTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    box_.emplace(TempDir() / "box");
    box_->Fake("aws", "upload: done\n");
  }
  // Installs the pack for `log` and runs its script with `env`.
  sys::RunResult Run(const std::string& log, std::vector<std::string> env) {
    EXPECT_TRUE(InstallPack(TempDir() / "pack", log));
    return box_->Run({(TempDir() / "pack" / "s3-upload-smoke-test.sh").string()}, env);
  }
  std::optional<packtest::ScriptBox> box_;
};

TEST_F(S3ScriptTest, AnOddLogPathReachesAwsExactly) {
  const fs::path dir = TempDir() / "a b" / "$HOME\"x";
  const std::string log = (dir / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, "{}\n");
  EXPECT_TRUE(InstallPack(TempDir() / "pack", log));
  const std::string script = testutil::ReadFileOrDie(TempDir() / "pack" / "s3-upload-smoke-test.sh");
  std::string escaped = (TempDir() / "a b").string() + "/\\$HOME\\\"x/runtime.jsonl";
  EXPECT_NE(script.find("\"${WISPEN_LOG:-" + escaped + "}\""), std::string::npos) << script;

  EXPECT_NE(UploadSmokeTest("/srv/a b/$HOME\"x/runtime.jsonl")
                ->find("WISPEN_LOG=\"${WISPEN_LOG:-/srv/a b/\\$HOME\\\"x/runtime.jsonl}\"\n"),
            std::string::npos);

  sys::RunResult r = Run(log, {"WISPEN_S3_BUCKET=bkt"});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  const auto calls = box_->Calls("aws");
  ASSERT_EQ(calls.size(), 1u);  // no inventory log beside it
  const std::string object = "s3://bkt/wispen/runtime/smoke-tests/wispen-runtime-" +
                             std::string(packtest::kFixedCompactTime) + ".jsonl";
  EXPECT_EQ(calls[0], (std::vector<std::string>{"s3", "cp", log, object, "--region", "us-east-1",
                                                "--content-type", "application/x-ndjson"}));
  EXPECT_EQ(r.output, "upload: done\n"
                      "Uploaded one-shot Wispen runtime log copy to " + object + "\n"
                      "Wispen inventory log is not readable yet, skipping optional upload: " +
                      (dir / "inventory_state.jsonl").string() + "\n"
                      "AWS credentials were resolved by the standard AWS credential provider "
                      "chain.\n"
                      "This script is for validation only; use vector.toml for production "
                      "forwarding.\n");
}

TEST_F(S3ScriptTest, PrefixesAreNormalisedTheSameWay) {
  const std::string log = (TempDir() / "logs" / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, "{}\n");
  testutil::WriteFileOrDie(TempDir() / "logs" / "inventory_state.jsonl", "{}\n");
  struct Case {
    std::optional<std::string> prefix;
    std::string root;
  };
  const Case cases[] = {
      {std::nullopt, "wispen"},      {"", "wispen"},          {"team", "team"},
      {"team/", "team"},             {"team/runtime", "team"}, {"team/runtime/", "team"},
      {"team/inventory", "team"},    {"a/b/inventory/", "a/b"}, {"/", "wispen"},
      {"/runtime", "wispen"},        {"runtime", "runtime"},   {"team//", "team/"},
      {"x/runtime/runtime", "x/runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.value_or("(unset)"));
    box_->Fake("aws");
    std::vector<std::string> env = {"WISPEN_S3_BUCKET=b", "AWS_REGION=eu-west-2"};
    if (c.prefix) env.push_back("WISPEN_S3_PREFIX=" + *c.prefix);
    fs::remove(TempDir() / "box" / "calls" / "aws");
    sys::RunResult r = Run(log, env);
    ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
    const auto calls = box_->Calls("aws");
    ASSERT_EQ(calls.size(), 2u);
    const std::string stamp(packtest::kFixedCompactTime);
    EXPECT_EQ(calls[0][3], "s3://b/" + c.root + "/runtime/smoke-tests/wispen-runtime-" + stamp +
                               ".jsonl");
    EXPECT_EQ(calls[1][2], (TempDir() / "logs" / "inventory_state.jsonl").string());
    EXPECT_EQ(calls[1][3], "s3://b/" + c.root + "/inventory/smoke-tests/wispen-inventory-" +
                               stamp + ".jsonl");
    EXPECT_EQ(calls[1][5], "eu-west-2");
    EXPECT_NE(r.output.find("Uploaded one-shot Wispen inventory log copy to " + calls[1][3] +
                            "\n"),
              std::string::npos);
  }
}

TEST_F(S3ScriptTest, MissingRequirementsExitTwo) {
  const std::string log = (TempDir() / "logs" / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, "{}\n");
  struct Case {
    std::vector<std::string> env;
    bool aws;
    std::string message;
  };
  const Case cases[] = {
      {{}, true, "WISPEN_S3_BUCKET is required.\n"},
      {{"WISPEN_S3_BUCKET="}, true, "WISPEN_S3_BUCKET is required.\n"},
      {{"WISPEN_S3_BUCKET=b"}, false, "aws CLI is required for this smoke test.\n"},
      {{"WISPEN_S3_BUCKET=b", "WISPEN_LOG=" + (TempDir() / "none").string()},
       true,
       "Wispen runtime log is not readable: " + (TempDir() / "none").string() + "\n"},
  };
  for (const Case& c : cases) {
    if (c.aws) {
      box_->Fake("aws");
    } else {
      box_->Remove("aws");
    }
    sys::RunResult r = Run(log, c.env);
    EXPECT_EQ(r.ExitCode(), 2) << c.message;
    EXPECT_EQ(r.error_output, c.message);
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
}  // namespace wispen::endpoint::s3
