// The Elastic pack: every file read back with its parser (yaml-cpp for the
// .yml files, the JSON reader for the assets and sample lines), the loopback
// binding of the local stack, and installs over earlier packs.
#include "internal/endpoint/elastic/elastic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/yaml/tree.h"

namespace wispen::endpoint::elastic {
namespace {

namespace fs = std::filesystem;
using siempack::packtest::At;

const char* const kNames[] = {
    "README.md",
    "filebeat.yml",
    "elastic-agent-standalone.yml",
    "ilm-policy.json",
    "component-template-mappings.json",
    "component-template-settings.json",
    "index-template.json",
    "ingest-pipeline.json",
    "kibana-assets.ndjson",
    "docker-compose.yml",
    "sample-event.jsonl",
};

json::Value Yaml(const std::string& text) {
  auto node = yaml::ParseYaml(text);
  EXPECT_TRUE(node) << node.error().Message() << "\n" << text;
  if (!node) return {};
  auto v = yaml::YamlToJson(*node);
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

std::vector<json::Value> Lines(const std::string& text) {
  std::vector<json::Value> out;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto v = json::Parse(text.substr(start, nl - start));
    EXPECT_TRUE(v) << text.substr(start, nl - start);
    if (v) out.push_back(*v);
    start = nl + 1;
  }
  return out;
}

class ElasticPackTest : public testutil::TempHomeTest {};

TEST_F(ElasticPackTest, ElevenFilesParse) {
  ASSERT_TRUE(InstallPack("", ""));
  const fs::path dir = kDefaultDir;
  auto files = detail::filesFromFS(siempack::StoredTree(detail::PackFiles()), "");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), std::size(kNames));
  for (size_t i = 0; i < files->size(); ++i) {
    EXPECT_EQ((*files)[i].Name, kNames[i]);
    struct stat st {};
    ASSERT_EQ(::stat((dir / kNames[i]).c_str(), &st), 0) << kNames[i];
    EXPECT_EQ(st.st_mode & 07777, 0644u) << kNames[i];
    EXPECT_EQ(testutil::ReadFileOrDie(dir / kNames[i]), (*files)[i].Content);
    const std::string name = kNames[i];
    if (name.ends_with(".json")) {
      EXPECT_TRUE(json::Parse((*files)[i].Content)) << name;
    }
  }
  const std::string system_log = runtimelog::config::SystemLogPath().string();
  json::Value filebeat = Yaml(testutil::ReadFileOrDie(dir / "filebeat.yml"));
  const json::Value& input = At(filebeat, {"filebeat.inputs", "0"});
  EXPECT_EQ(At(input, {"type"}).text(), "filestream");
  EXPECT_EQ(At(input, {"id"}).text(), "wispen-endpoint");
  EXPECT_EQ(At(input, {"paths", "0"}).text(), system_log);
  EXPECT_TRUE(At(input, {"parsers", "0", "ndjson", "keys_under_root"}).AsBool());
  EXPECT_TRUE(At(input, {"parsers", "0", "ndjson", "add_error_key"}).AsBool());
  EXPECT_TRUE(At(input, {"parsers", "0", "ndjson", "overwrite_keys"}).AsBool());
  EXPECT_EQ(At(input, {"fields", "data_stream.dataset"}).text(), "wispen.endpoint");
  EXPECT_EQ(At(filebeat, {"output.elasticsearch", "index"}).text(),
            "logs-wispen.endpoint-default");
  EXPECT_EQ(At(filebeat, {"output.elasticsearch", "hosts", "0"}).text(),
            "${ES_HOSTS:http://localhost:9200}");
  EXPECT_FALSE(At(filebeat, {"setup.template.enabled"}).AsBool());
  EXPECT_TRUE(At(filebeat, {"setup.template.enabled"}).is_bool());

  json::Value agent = Yaml(testutil::ReadFileOrDie(dir / "elastic-agent-standalone.yml"));
  EXPECT_EQ(At(agent, {"outputs", "default", "type"}).text(), "elasticsearch");
  const json::Value& stream = At(agent, {"inputs", "0", "streams", "0"});
  EXPECT_EQ(At(stream, {"id"}).text(), "wispen-endpoint-jsonl");
  EXPECT_EQ(At(stream, {"paths", "0"}).text(), system_log);
  EXPECT_EQ(At(stream, {"data_stream", "dataset"}).text(), "wispen.endpoint");
  EXPECT_EQ(At(agent, {"inputs", "0", "use_output"}).text(), "default");

  // The local stack publishes every port on the loopback address only.
  json::Value compose = Yaml(testutil::ReadFileOrDie(dir / "docker-compose.yml"));
  size_t published = 0;
  for (const auto& service : At(compose, {"services"}).members()) {
    for (const json::Value& port : At(service.value, {"ports"}).items()) {
      EXPECT_TRUE(port.text().starts_with("127.0.0.1:")) << service.key << ": " << port.text();
      ++published;
    }
  }
  EXPECT_EQ(published, 2u);
  EXPECT_EQ(At(compose, {"services", "elasticsearch", "ports", "0"}).text(),
            "127.0.0.1:${WISPEN_ELASTIC_ES_PORT:-9200}:9200");
  EXPECT_EQ(At(compose, {"services", "kibana", "ports", "0"}).text(),
            "127.0.0.1:${WISPEN_ELASTIC_KIBANA_PORT:-5601}:5601");
  EXPECT_EQ(At(compose, {"services", "filebeat", "depends_on", "setup", "condition"}).text(),
            "service_completed_successfully");
  EXPECT_EQ(At(compose, {"services", "setup", "image"}).text(), "curlimages/curl:8.10.1");

  const auto kibana = Lines(testutil::ReadFileOrDie(dir / "kibana-assets.ndjson"));
  ASSERT_EQ(kibana.size(), 2u);
  EXPECT_EQ(At(kibana[0], {"type"}).text(), "index-pattern");
  EXPECT_EQ(At(kibana[0], {"id"}).text(), "wispen-endpoint-data-view");
  EXPECT_EQ(At(kibana[1], {"type"}).text(), "search");
  EXPECT_EQ(At(kibana[1], {"references", "0", "id"}).text(), "wispen-endpoint-data-view");
  const auto samples = Lines(testutil::ReadFileOrDie(dir / "sample-event.jsonl"));
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(At(samples[0], {"event", "action"}).text(), "command.executed");
  EXPECT_EQ(At(samples[1], {"raw", "metric_name"}).text(), "codex.token.usage");
  EXPECT_TRUE(At(samples[2], {"vcs"}).is_object());

  auto pipeline = json::Parse(testutil::ReadFileOrDie(dir / "ingest-pipeline.json"));
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(At(*pipeline, {"processors"}).size(), 7u);
  EXPECT_EQ(At(*pipeline, {"processors", "5", "script", "lang"}).text(), "painless");
  EXPECT_EQ(At(*pipeline, {"on_failure", "1", "set", "value"}).text(), "wispen-endpoint-failures");
  auto index = json::Parse(testutil::ReadFileOrDie(dir / "index-template.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(At(*index, {"index_patterns", "0"}).text(), "logs-wispen.endpoint-*");
  EXPECT_EQ(At(*index, {"priority"}).text(), "200");
  EXPECT_EQ(At(*index, {"template", "settings", "index.default_pipeline"}).text(),
            "wispen-endpoint");
}

TEST_F(ElasticPackTest, WindowsPathsDoubleTheirBackslashes) {
  const std::string log = "C:\\ProgramData\\Wispen\\logs\\runtime.jsonl";
  const fs::path dir = TempDir() / "win";
  ASSERT_TRUE(InstallPack(dir, log));
  for (const char* name : {"filebeat.yml", "elastic-agent-standalone.yml"}) {
    const std::string text = testutil::ReadFileOrDie(dir / name);
    EXPECT_NE(text.find("- \"C:\\\\ProgramData\\\\Wispen\\\\logs\\\\runtime.jsonl\""),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(At(Yaml(*InputSnippet(log)), {"filebeat.inputs", "0", "paths", "0"}).text(), log);
}

TEST_F(ElasticPackTest, InstallReplacesThePackAndKeepsOtherFiles) {
  const fs::path dir = TempDir() / "again";
  ASSERT_TRUE(InstallPack(dir, "/a/runtime.jsonl"));
  testutil::WriteFileOrDie(dir / "notes.txt", "mine");
  testutil::WriteFileOrDie(dir / "ilm-policy.json", "edited");
  ASSERT_TRUE(InstallPack(dir, "/b/runtime.jsonl"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "notes.txt"), "mine");
  EXPECT_NE(testutil::ReadFileOrDie(dir / "ilm-policy.json"), "edited");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "filebeat.yml"), *InputSnippet("/b/runtime.jsonl"));

  // A tree without an asset fails before anything is written.
  const siempack::StoredFile partial[] = {{"pack/README.md", "# r\n"}};
  auto missing = detail::filesFromFS(siempack::StoredTree(partial), "/a/runtime.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("elastic pack asset \"pack/filebeat.yml.tmpl\": "))
      << missing.error().Message();
}

}  // namespace
}  // namespace wispen::endpoint::elastic
