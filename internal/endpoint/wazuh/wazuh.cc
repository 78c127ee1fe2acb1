#include "internal/endpoint/wazuh/wazuh.h"

#include <fmt/core.h>

#include <cerrno>
#include <span>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/siempack/siempack.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::wazuh {

namespace detail {
// The stored files of pack/ (generated).
std::span<const siempack::StoredFile> PackFiles();
}  // namespace detail

namespace {

namespace fs = std::filesystem;

const siempack::StoredTree& Tree() {
  static const siempack::StoredTree tree(detail::PackFiles());
  return tree;
}

const std::string& DefaultLogPath() {
  static const std::string path = runtimelog::config::SystemLogPath().string();
  return path;
}

// A stored file as text; empty when it cannot be read (the file is then
// written empty rather than leaving the pack short of a file).
std::string mustRead(std::string_view path) {
  auto text = siempack::ReadFile(Tree(), path);
  return text ? *text : std::string();
}

// The five files for a built snippet, in write order.
std::vector<siempack::File> files(std::string snippet) {
  std::vector<siempack::File> out;
  out.push_back({"ossec-localfile.xml", std::move(snippet), false});
  out.push_back({"wispen-rules.xml", mustRead("pack/wispen-rules.xml"), false});
  out.push_back({"sample-event.jsonl", mustRead("pack/sample-event.jsonl"), false});
  out.push_back({"apply-dashboard-default-columns.sh",
                 mustRead("pack/apply-dashboard-default-columns.sh"), false});
  out.push_back({"README.md", mustRead("pack/README.md"), false});
  return out;
}

}  // namespace

Result<std::string> LocalfileSnippet(std::string_view log_path) {
  std::string path(log_path.empty() ? std::string_view(DefaultLogPath()) : log_path);
  if (path.find('<') != std::string::npos) {
    return Error(fmt::format("wazuh cannot read a log path containing '<': {}", path));
  }
  return siempack::RenderLogPath("ossec-localfile.xml", mustRead("pack/ossec-localfile.xml"),
                                 path);
}

Status InstallPack(const fs::path& dir, std::string_view log_path) {
  auto snippet = LocalfileSnippet(log_path);
  if (!snippet) return snippet.error();
  // An empty folder is refused as creating it would be, rather than
  // scattering the files into the working folder.
  if (dir.empty()) return sys::ErrnoError(ENOENT, "mkdir", dir);
  if (Status st = sys::MkdirAll(dir, 0755); !st) return st;
  for (const siempack::File& f : files(std::move(*snippet))) {
    if (Status st = sys::WriteFile(dir / f.Name, f.Content, 0644); !st) return st;
  }
  return {};
}

}  // namespace wispen::endpoint::wazuh
