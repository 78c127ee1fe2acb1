// The Elasticsearch destination pack: index assets that turn the endpoint's
// JSON Lines events into an ECS-shaped data stream (native fields kept under
// wispen.*), Filebeat and standalone Elastic Agent inputs for this
// endpoint's runtime log, starter Kibana objects and a local docker compose
// stack. Pure file production, no network and no docker; depends on
// siempack and the endpoint configuration's default paths only.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/siempack/siempack.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::elastic {

inline constexpr std::string_view kDefaultDir = "wispen-elastic-pack";

// One file of the pack.
struct File {
  std::string Name;
  std::string Content;
};

// Writes the eleven files into `dir` ("wispen-elastic-pack" when empty),
// creating it (0755) first, every file 0644; the two .yml files rendered for
// `log_path` (the system runtime log when empty). An unreadable stored file
// fails with "elastic pack asset \"<path>\": <cause>" before any file is
// written; folder and write errors come back unchanged and leave what was
// written before them.
Status InstallPack(const std::filesystem::path& dir, std::string_view log_path);

// What `print-config` prints: filebeat.yml rendered for `log_path`.
Result<std::string> InputSnippet(std::string_view log_path);

namespace detail {

// The stored files of pack/ (generated).
std::span<const siempack::StoredFile> PackFiles();

// filebeat.yml / elastic-agent-standalone.yml of `tree` rendered for
// `log_path` (the system runtime log when empty), YAML-escaped.
Result<std::string> inputSnippetFromFS(const siempack::StoredTree& tree,
                                       std::string_view log_path);
Result<std::string> standaloneAgentConfigFromFS(const siempack::StoredTree& tree,
                                                std::string_view log_path);
// The eleven files in write order, or the first read error.
Result<std::vector<File>> filesFromFS(const siempack::StoredTree& tree,
                                      std::string_view log_path);

}  // namespace detail

}  // namespace wispen::endpoint::elastic
