#include "internal/endpoint/datadog/datadog.h"

#include <span>

#include "internal/runtimelog/config/config.h"

namespace wispen::endpoint::datadog {

namespace detail {
// The stored files of pack/ (generated).
std::span<const siempack::StoredFile> PackFiles();
}  // namespace detail

const siempack::Pack& ContentPack() {
  static const siempack::Pack pack{"datadog",
                                   siempack::StoredTree(detail::PackFiles()),
                                   runtimelog::config::SystemLogPath().string(),
                                   "wispen-datadog-pack",
                                   {
                                       {"pack/README.md", "README.md", false},
                                       {"pack/conf.yaml.tmpl", "conf.yaml", true},
                                       {"pack/sample-event.jsonl", "sample-event.jsonl", false},
                                   }};
  return pack;
}

Status InstallPack(const std::filesystem::path& dir, std::string_view log_path) {
  return ContentPack().Install(dir, log_path);
}

Result<std::string> ConfigSnippet(std::string_view log_path) {
  return ContentPack().Render("pack/conf.yaml.tmpl", log_path);
}

}  // namespace wispen::endpoint::datadog
