#include "internal/endpoint/s3/s3.h"

#include <span>

#include "internal/runtimelog/config/config.h"

namespace wispen::endpoint::s3 {

namespace detail {
// The stored files of pack/ (generated).
std::span<const siempack::StoredFile> PackFiles();
}  // namespace detail

const siempack::Pack& ContentPack() {
  static const siempack::Pack pack{"s3",
                                   siempack::StoredTree(detail::PackFiles()),
                                   runtimelog::config::SystemLogPath().string(),
                                   "wispen-s3-pack",
                                   {
                                       {"pack/README.md", "README.md", false},
                                       {"pack/s3-upload-smoke-test.sh.tmpl", "s3-upload-smoke-test.sh", true},
                                       {"pack/sample-event.jsonl", "sample-event.jsonl", false},
                                       {"pack/vector.toml.tmpl", "vector.toml", true},
                                   }};
  return pack;
}

Status InstallPack(const std::filesystem::path& dir, std::string_view log_path) {
  return ContentPack().Install(dir, log_path);
}

Result<std::string> UploadSmokeTest(std::string_view log_path) {
  return ContentPack().Render("pack/s3-upload-smoke-test.sh.tmpl", log_path);
}

}  // namespace wispen::endpoint::s3
