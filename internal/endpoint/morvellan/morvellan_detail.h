// Private helpers of the cloud forwarder configuration, for its tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/endpoint/morvellan/forwarder_config.h"
#include "internal/endpoint/siempack/siempack.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::morvellan::detail {

// The stored files of the cloud pack (generated from pack/).
std::span<const siempack::StoredFile> PackFiles();

// The metadata-only transforms for hash mode `mode` (with the secret block
// for "keyed" and "omit"), placed where the privacy marker was.
Result<std::string> metadataTransforms(std::string_view mode, std::string_view key_path);
Result<std::string> metadataTransforms(const siempack::Pack& pack, std::string_view mode,
                                       std::string_view key_path);

// RenderVectorConfig over `pack` in place of the stored cloud pack.
Result<std::string> renderVectorConfig(const siempack::Pack& pack, const RenderOptions& options);

inline bool Exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

inline std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace wispen::endpoint::morvellan::detail
