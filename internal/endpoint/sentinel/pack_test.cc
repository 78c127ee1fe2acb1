// The Sentinel content pack: the files, the templates' transform, the log
// path rendered in, and the hand-run Vector configuration.
#include "internal/endpoint/sentinel/pack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::sentinel {
namespace {

namespace fs = std::filesystem;

class PackTest : public testutil::TempHomeTest {};

const std::vector<std::string> kNames = {"README.md",
                                         "dcr-transform.kql",
                                         "table-schema.json",
                                         "dcr-template.json",
                                         "vector.toml",
                                         "dcr-logs-ingestion-template.json",
                                         "queries.kql",
                                         "detections.kql",
                                         "sample-event.jsonl"};

json::Value ParseOrDie(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Message());
  return v ? std::move(*v) : json::Value();
}

// The first data flow's transformKql of a written template.
std::string Transform(const json::Value& doc) {
  const json::Value* flows = doc.Find("resources")->items()[0].Find("properties")->Find("dataFlows");
  return flows->items()[0].Find("transformKql")->text();
}

TEST_F(PackTest, FilesComeInOrderWithTheirLogPathFlags) {
  const std::vector<siempack::File> files = Files();
  ASSERT_EQ(files.size(), kNames.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].Name, kNames[i]);
    const bool templated = kNames[i] == "dcr-template.json" || kNames[i] == "vector.toml";
    EXPECT_EQ(files[i].TemplateLogPath, templated) << kNames[i];
  }
}

TEST_F(PackTest, InstallWithDefaultsWritesNineFilesWithTheSystemLog) {
  ASSERT_TRUE(InstallPack("", ""));
  const fs::path dir = fs::current_path() / "wispen-sentinel-pack";
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 9u);
  for (const std::string& name : kNames) EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
  const std::string log = runtimelog::config::SystemLogPath().string();
  const json::Value dcr = ParseOrDie(testutil::ReadFileOrDie(dir / "dcr-template.json"));
  const json::Value* patterns = dcr.Find("resources")
                                    ->items()[0]
                                    .Find("properties")
                                    ->Find("dataSources")
                                    ->Find("logFiles")
                                    ->items()[0]
                                    .Find("filePatterns");
  ASSERT_EQ(patterns->items().size(), 1u);
  EXPECT_EQ(patterns->items()[0].text(), log);
  auto vector = toml::Decode(testutil::ReadFileOrDie(dir / "vector.toml"));
  ASSERT_TRUE(vector) << vector.error().Message();
  EXPECT_EQ(vector->Find("sources")->Find("wispen_runtime")->Find("include")->items()[0].text(),
            log);
}

TEST_F(PackTest, TemplatesCarryTheMinifiedTransformOnOneLine) {
  ASSERT_TRUE(InstallPack("out", "/var/log/x/runtime.jsonl"));
  const std::string kql = testutil::ReadFileOrDie("out/dcr-transform.kql");
  EXPECT_EQ(kql, DCRTransform());
  EXPECT_GT(std::count(kql.begin(), kql.end(), '\n'), 10);
  const std::string one_line = detail::minifyKQL(kql);
  EXPECT_EQ(one_line.find('\n'), std::string::npos);
  EXPECT_TRUE(one_line.starts_with("source | extend RawEvent = todynamic(RawData) | extend"))
      << one_line;
  for (const char* name : {"dcr-template.json", "dcr-logs-ingestion-template.json"}) {
    SCOPED_TRACE(name);
    const std::string text = testutil::ReadFileOrDie(fs::path("out") / name);
    EXPECT_EQ(text.find("{{DCR_TRANSFORM}}"), std::string::npos);
    EXPECT_EQ(Transform(ParseOrDie(text)), one_line);
  }
  const json::Value ingestion =
      ParseOrDie(testutil::ReadFileOrDie("out/dcr-logs-ingestion-template.json"));
  const json::Value& rule = ingestion.Find("resources")->items()[0];
  EXPECT_EQ(rule.Find("kind")->text(), "Direct");
  EXPECT_NE(rule.Find("properties")->Find("streamDeclarations")->Find("Custom-WispenRuntimeRaw"),
            nullptr);
  EXPECT_NE(ingestion.Find("outputs")->Find("dcrImmutableId"), nullptr);
}

TEST_F(PackTest, BackslashesOfTheLogPathAreDoubledInTheTemplate) {
  const std::string log = R"(C:\ProgramData\Wispen\logs\runtime.jsonl)";
  ASSERT_TRUE(InstallPack("out", log));
  const std::string text = testutil::ReadFileOrDie("out/dcr-template.json");
  EXPECT_NE(text.find(R"("C:\\ProgramData\\Wispen\\logs\\runtime.jsonl")"), std::string::npos);
  (void)ParseOrDie(text);
  EXPECT_NE(text.find("{{LOG_PATH}}"), 0u);
  EXPECT_EQ(text.find("{{LOG_PATH}}"), std::string::npos);
}

TEST_F(PackTest, HandRunVectorConfigReadsFromTheEndWithEnvironmentReferences) {
  const std::string raw = detail::manualVectorConfig();
  EXPECT_NE(raw.find("{{RETAINED_LOG_PATHS}}"), std::string::npos);
  EXPECT_EQ(raw.find("[secret."), std::string::npos);
  EXPECT_EQ(raw.find("SECRET["), std::string::npos);
  EXPECT_EQ(raw.find("wispen_vector_logs"), std::string::npos);
  ASSERT_TRUE(InstallPack("out", "/var/log/x/runtime.jsonl"));
  auto doc = toml::Decode(testutil::ReadFileOrDie("out/vector.toml"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Find("data_dir")->text(), "/var/lib/vector/wispen-sentinel");
  const json::Value* source = doc->Find("sources")->Find("wispen_runtime");
  EXPECT_EQ(source->Find("read_from")->text(), "end");
  const auto& include = source->Find("include")->items();
  ASSERT_EQ(include.size(), 51u);
  EXPECT_EQ(include[0].text(), "/var/log/x/runtime.jsonl");
  EXPECT_EQ(include[50].text(), "/var/log/x/runtime.jsonl.50");
  const json::Value* sink = doc->Find("sinks")->Find("wispen_sentinel");
  EXPECT_EQ(sink->Find("endpoint")->text(), "${WISPEN_SENTINEL_DCE_ENDPOINT}");
  EXPECT_EQ(sink->Find("dcr_immutable_id")->text(), "${WISPEN_SENTINEL_DCR_IMMUTABLE_ID}");
  EXPECT_EQ(sink->Find("auth")->Find("azure_client_secret")->text(), "${AZURE_CLIENT_SECRET}");
  EXPECT_EQ(doc->Find("secret"), nullptr);
}

TEST(MinifyKQL, TrimsLinesAndDropsEmptyOnes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\n\n \t\n", ""},
      {"a", "a"},
      {"  source\n| where x\n\n    | project y  \n", "source | where x | project y"},
      {"a\r\nb", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::minifyKQL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wispen::endpoint::sentinel
