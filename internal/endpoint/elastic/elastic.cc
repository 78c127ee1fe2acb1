#include "internal/endpoint/elastic/elastic.h"

#include <fmt/core.h>

#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::elastic {

namespace {

namespace fs = std::filesystem;

const std::string& DefaultLogPath() {
  static const std::string path = runtimelog::config::SystemLogPath().string();
  return path;
}

const siempack::StoredTree& Tree() {
  static const siempack::StoredTree tree(detail::PackFiles());
  return tree;
}

Result<std::string> readAsset(const siempack::StoredTree& tree, std::string_view path) {
  auto text = siempack::ReadFile(tree, path);
  if (!text) return errors::Wrap(text.error(), "elastic pack asset \"{}\"", path);
  return *text;
}

Result<std::string> renderYml(const siempack::StoredTree& tree, std::string_view source,
                              std::string_view name, std::string_view log_path) {
  auto text = readAsset(tree, source);
  if (!text) return text.error();
  return siempack::RenderLogPath(name, *text, log_path.empty() ? DefaultLogPath() : log_path);
}

}  // namespace

namespace detail {

Result<std::string> inputSnippetFromFS(const siempack::StoredTree& tree,
                                       std::string_view log_path) {
  return renderYml(tree, "pack/filebeat.yml.tmpl", "filebeat.yml", log_path);
}

Result<std::string> standaloneAgentConfigFromFS(const siempack::StoredTree& tree,
                                                std::string_view log_path) {
  return renderYml(tree, "pack/elastic-agent-standalone.yml.tmpl",
                   "elastic-agent-standalone.yml", log_path);
}

Result<std::vector<File>> filesFromFS(const siempack::StoredTree& tree,
                                      std::string_view log_path) {
  std::vector<File> out;
  auto readme = readAsset(tree, "pack/README.md");
  if (!readme) return readme.error();
  out.push_back({"README.md", std::move(*readme)});
  auto filebeat = inputSnippetFromFS(tree, log_path);
  if (!filebeat) return filebeat.error();
  out.push_back({"filebeat.yml", std::move(*filebeat)});
  auto agent = standaloneAgentConfigFromFS(tree, log_path);
  if (!agent) return agent.error();
  out.push_back({"elastic-agent-standalone.yml", std::move(*agent)});
  for (std::string_view name :
       {"ilm-policy.json", "component-template-mappings.json", "component-template-settings.json",
        "index-template.json", "ingest-pipeline.json", "kibana-assets.ndjson",
        "docker-compose.yml", "sample-event.jsonl"}) {
    auto text = readAsset(tree, fmt::format("pack/{}", name));
    if (!text) return text.error();
    out.push_back({std::string(name), std::move(*text)});
  }
  return out;
}

}  // namespace detail

Result<std::string> InputSnippet(std::string_view log_path) {
  return detail::inputSnippetFromFS(Tree(), log_path);
}

Status InstallPack(const fs::path& dir, std::string_view log_path) {
  const fs::path out = dir.empty() ? fs::path(kDefaultDir) : dir;
  if (Status st = sys::MkdirAll(out, 0755); !st) return st;
  auto files = detail::filesFromFS(Tree(), log_path);
  if (!files) return files.error();
  for (const File& f : *files) {
    if (Status st = sys::WriteFile(out / f.Name, f.Content, 0644); !st) return st;
  }
  return {};
}

}  // namespace wispen::endpoint::elastic
