// Runtimes that refuse to start on a configuration they cannot load, whose
// files are therefore edited as text and verified before anything is
// written: own [[hooks]] blocks of a TOML file appended under a marker line
// and stripped line by line. Each such runtime's install folder gives its
// dialect (text_runtimes_detail.h) and its file's path. Part of
// internal/endpoint/hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

namespace detail {
struct tomlHookFamily;
}  // namespace detail

// The folder of a runtime that reads one user-level file: the variable
// `env` (trimmed, used as it is) or `fallback` under the home folder. The
// project level is refused with `project_refusal`.
Result<std::filesystem::path> userOnlyConfigDir(const Level& level, const char* env,
                                                std::string_view fallback,
                                                std::string_view project_refusal);

// The install record of a runtime whose hooks are [[hooks]] blocks of the
// TOML file `settings` gives; `f` outlives it.
const runtimeHooks* newTomlRuntime(const detail::tomlHookFamily& f,
                                   Result<std::filesystem::path> (*settings)(const Level&));

}  // namespace wispen::endpoint::hooks
