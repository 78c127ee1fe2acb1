// Shared readings of what particular agent runtimes report: Antigravity
// steps and tools (read by its hooks and its store alike), a runtime's
// configuration folder and transcript store, and the actions only this
// system emits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::runtimes::catalog {
enum class Runtime : uint8_t;
}  // namespace wispen::runtimes::catalog

namespace wispen::morvellanobserve {

// Type "USER_INPUT" or source "USER_EXPLICIT", in any case.
bool IsAntigravityUserInput(std::string_view source, std::string_view type);
// The text inside the first <USER_REQUEST> tag, else the whole content;
// trimmed.
std::string AntigravityPrompt(std::string_view content);
// The event action an Antigravity tool name implies, or "".
std::string AntigravityToolAction(std::string_view name);
// The first non-blank text of TargetFile, AbsolutePath, DirectoryPath,
// SearchPath, SearchDirectory (untrimmed), or "".
std::string AntigravityToolPath(const json::Value& args);

// A runtime's configuration folder: the first of its descriptor's
// config_dir_env variables that is set and not blank, trimmed, else its
// home_config_dir under `home`; "" for a blank home or a runtime with
// neither.
std::string RuntimeConfigDir(runtimes::catalog::Runtime runtime, std::string_view home);
// True when the transcript lies strictly inside the store, lexically or
// once links are resolved.
bool TranscriptInStore(std::string_view store, std::string_view transcript);

// Actions that only this system emits (trimmed, any case).
bool IsWispenOnlyAction(std::string_view action);

}  // namespace wispen::morvellanobserve
