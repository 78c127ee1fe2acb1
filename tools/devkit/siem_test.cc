// The devkit's pack, cloud-forwarder rendering and Vector subcommands.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunSiempack(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunMorvellanPack(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunVector(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunSentinel(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

using Runner = Status (*)(std::span<const std::string>, std::istream&, std::ostream&);

Result<std::string> Call(Runner run, std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  if (Status s = run(args, in, out); !s) return s.error();
  return out.str();
}

class DevkitSiemTest : public testutil::TempHomeTest {};

TEST_F(DevkitSiemTest, SiempackRenderAndPaths) {
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"x.json", "<a&b>\xe2\x80\xa8\xff", "\\u003ca\\u0026b\\u003e\\u2028\\ufffd"},
      {"x.toml", "a\x7f\\", "a\\u007f\\\\"},
      {"x.yaml", "n\xc2\x85", "n\\u0085"},
      {"x.sh", "$HOME/`a`\"}\\", "\\$HOME/\\`a\\`\\\"\"}\"\\\\"},
      {"conf.YAML", "<\"x\">", "<\"x\">"},
      {"notes.tmpl", "$a", "$a"},
      {"dir.d/file", "\"", "\""},
      {"a.xml", "<&>", "<&>"},
  };
  for (const Case& c : cases) {
    auto out = Call(RunSiempack, {"render", c.name, "--log-path", c.path}, "[{{LOG_PATH}}]");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "[" + c.want + "]") << c.name;
  }
  auto literal = Call(RunSiempack, {"render", "a.txt", "--log-path", "/x/{{LOG_PATH}}"},
                      "{{LOG_PATH}} {{BACKFILL_LOG_PATH}}");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "/x/{{LOG_PATH}} /x/cloud-backfill.jsonl");
  auto paths = Call(RunSiempack, {"paths", "/var/log/x/runtime.jsonl"});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, "/var/log/x/inventory_state.jsonl\n/var/log/x/cloud-backfill.jsonl\n");
  EXPECT_FALSE(Call(RunSiempack, {"render", "a.txt"}));
}

TEST_F(DevkitSiemTest, MorvellanRenderAndInstallPack) {
  auto text = Call(RunMorvellanPack,
                   {"render", "--log-path", "/var/log/x/runtime.jsonl", "--ingest-url",
                    "http://127.0.0.1:9//", "--secrets", "/s", "--data-dir", "/d"});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("uri = \"http://127.0.0.1:9/v1/ingest/runtime\""), std::string::npos);
  auto refused = Call(RunMorvellanPack, {"render", "--log-path", "/l", "--ingest-url",
                                         "http://ingest.example", "--secrets", "/s", "--data-dir", "/d"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("morvellan ingest URL must use https://"));

  const fs::path out = TempDir() / "pack";
  ASSERT_TRUE(Call(RunMorvellanPack, {"install-pack", "--output", out.string(), "--log-path", "/l/runtime.jsonl"}));
  for (const char* name : {"README.md", "morvellan-ingest-smoke-test.sh", "sample-event.jsonl", "vector.toml"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }
}

TEST_F(DevkitSiemTest, SentinelInstallPack) {
  const fs::path out = TempDir() / "sentinel";
  ASSERT_TRUE(Call(RunSentinel, {"install-pack", "--output", out.string(), "--log-path",
                                 "/l/runtime.jsonl"}));
  for (const char* name : {"README.md", "dcr-transform.kql", "table-schema.json",
                           "dcr-template.json", "vector.toml", "dcr-logs-ingestion-template.json",
                           "queries.kql", "detections.kql", "sample-event.jsonl"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }
  EXPECT_NE(testutil::ReadFileOrDie(out / "dcr-template.json").find("\"/l/runtime.jsonl\""),
            std::string::npos);
  auto refused = Call(RunSentinel, {"install-pack", "extra"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "usage: sentinel install-pack [--output DIR] [--log-path L]");
}

TEST_F(DevkitSiemTest, VectorFindValidateAndPrevalidate) {
  SetEnv("PATH", (TempDir() / "nothing").string());
  SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
  auto found = Call(RunVector, {"find", "--explicit", WISPEN_FAKE_VECTOR});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, std::string(WISPEN_FAKE_VECTOR) + " 0.51.2\n");
  SetEnv("FAKE_VECTOR_VERSION", "vector 0.49.9");
  found = Call(RunVector, {"find", "--explicit", WISPEN_FAKE_VECTOR, "--system"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), std::string(WISPEN_FAKE_VECTOR) +
                                         " is Vector 0.49.9; managed forwarding needs 0.50.0 or newer");
  SetEnv("FAKE_VECTOR_VERSION", std::nullopt);

  const fs::path config = TempDir() / "vector.toml";
  testutil::WriteFileOrDie(config, "[sources.a]\ntype = \"file\"\n");
  EXPECT_TRUE(Call(RunVector, {"validate", "--vector", WISPEN_FAKE_VECTOR, config.string()}));
  SetEnv("FAKE_VECTOR_REFUSE", "no");
  auto refused = Call(RunVector, {"validate", "--vector", WISPEN_FAKE_VECTOR, config.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "vector validate failed for " + config.string() + ": no");
  refused = Call(RunVector, {"prevalidate", "--vector", WISPEN_FAKE_VECTOR, "--target", config.string()},
                 "[sources.a]\n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("/.vector-validate-"), std::string::npos);
  refused = Call(RunVector, {"preflight", "--vector", WISPEN_FAKE_VECTOR, "--parent",
                             TempDir().string(), "--log-path", "/l/runtime.jsonl", "--ingest-url",
                             "https://ingest.example.invalid"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("/.vector-preflight-"), std::string::npos);
  SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
  EXPECT_TRUE(Call(RunVector, {"preflight", "--vector", WISPEN_FAKE_VECTOR, "--parent",
                               TempDir().string(), "--log-path", "/l/runtime.jsonl", "--ingest-url",
                               "https://ingest.example.invalid", "--privacy-mode", "metadata_only"}));
}

}  // namespace
}  // namespace wispen::devkit
