// Helpers of the profile writer, visible to its tests.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::onboarding::detail {

enum class Commit { kRename, kLink };

// Writes `bytes` to a 0600 temporary file ".<base>.<random>" beside `target`
// and then renames it over the target or links it at the target (create
// only: fails with an EEXIST error when anything is there). The temporary
// name is removed on every exit.
Status WriteProfile(const std::filesystem::path& target, std::string_view bytes, Commit commit);

// Makes the directory (0755, with parents) and writes `bytes` at `path` only
// when nothing is there yet.
Status CreateOnly(const std::filesystem::path& path, std::string_view bytes);

}  // namespace wispen::onboarding::detail
