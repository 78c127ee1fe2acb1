#include "internal/endpoint/sentinel/pack.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::sentinel {

namespace detail {

std::string mustRead(std::string_view name) {
  auto text = siempack::ReadFile(siempack::StoredTree(PackFiles()), name);
  if (!text) {
    // Only a broken build lacks a stored file.
    std::fputs(fmt::format("sentinel pack asset {}: {}\n", name, text.error().Message()).c_str(),
               stderr);
    std::abort();
  }
  return std::move(*text);
}

std::string minifyKQL(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = sys::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

std::string renderDCRTemplate(std::string_view name) {
  std::string text = mustRead(name);
  const std::string transform = siempack::JSONEscapeForString(minifyKQL(DCRTransform()));
  constexpr std::string_view kPlaceholder = "{{DCR_TRANSFORM}}";
  for (size_t pos = text.find(kPlaceholder); pos != std::string::npos;
       pos = text.find(kPlaceholder, pos + transform.size())) {
    text.replace(pos, kPlaceholder.size(), transform);
  }
  return text;
}

}  // namespace detail

std::string DCRTransform() { return detail::mustRead("pack/dcr-transform.kql"); }

std::vector<siempack::File> Files() {
  auto stored = [](const char* name) {
    return siempack::File{name, detail::mustRead(std::string("pack/") + name), false};
  };
  std::vector<siempack::File> files;
  files.push_back(stored("README.md"));
  files.push_back(stored("dcr-transform.kql"));
  files.push_back(stored("table-schema.json"));
  files.push_back({"dcr-template.json", detail::renderDCRTemplate("pack/dcr-template.json"), true});
  files.push_back({"vector.toml", detail::manualVectorConfig(), true});
  files.push_back({"dcr-logs-ingestion-template.json",
                   detail::renderDCRTemplate("pack/dcr-logs-ingestion-template.json"), false});
  files.push_back(stored("queries.kql"));
  files.push_back(stored("detections.kql"));
  files.push_back(stored("sample-event.jsonl"));
  return files;
}

wispen::Status InstallPack(const std::filesystem::path& dir, std::string_view log_path) {
  // The system log path as it was when first asked for.
  static const std::string system_log = runtimelog::config::SystemLogPath().string();
  return siempack::Install(dir.empty() ? std::filesystem::path("wispen-sentinel-pack") : dir,
                           Files(), log_path.empty() ? std::string_view(system_log) : log_path);
}

}  // namespace wispen::endpoint::sentinel
