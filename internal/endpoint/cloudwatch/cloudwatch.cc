#include "internal/endpoint/cloudwatch/cloudwatch.h"

#include <span>

#include "internal/runtimelog/config/config.h"

namespace wispen::endpoint::cloudwatch {

namespace detail {
// The stored files of pack/ (generated).
std::span<const siempack::StoredFile> PackFiles();
}  // namespace detail

const siempack::Pack& ContentPack() {
  static const siempack::Pack pack{"cloudwatch",
                                   siempack::StoredTree(detail::PackFiles()),
                                   runtimelog::config::SystemLogPath().string(),
                                   "wispen-cloudwatch-pack",
                                   {
                                       {"pack/README.md", "README.md", false},
                                       {"pack/sample-event.jsonl", "sample-event.jsonl", false},
                                       {"pack/vector.toml.tmpl", "vector.toml", true},
                                   }};
  return pack;
}

Status InstallPack(const std::filesystem::path& dir, std::string_view log_path) {
  return ContentPack().Install(dir, log_path);
}

Result<std::string> ConfigSnippet(std::string_view log_path) {
  return ContentPack().Render("pack/vector.toml.tmpl", log_path);
}

}  // namespace wispen::endpoint::cloudwatch
