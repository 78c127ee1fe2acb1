// Pointing the native runtime configurations of the current profile (Claude
// Code, Codex, Gemini CLI) at the local collector, as `endpoint user-config`
// does for each user of a system-mode install: which runtimes and hook
// targets a list of names asks for, the writes with one backup kept beside
// each file, and the JSON answer a child run as the user hands back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::endpoint::harness {

// The native runtimes (by their OTLP target words) whose profile
// configurations a user's repair writes, and the hook targets it refreshes,
// each once in the order first named.
struct UserConfigTargets {
  std::vector<std::string> native;
  std::vector<std::string> hooks;
};
// The targets of `names` (blank names skipped; a name that is neither an
// endpoint runtime nor a hook target is "unsupported user config harness
// \"NAME\""). When the names ask for nothing, the defaults:
// DefaultUserConfigTargets of each channel.
Result<UserConfigTargets> ResolveUserConfigTargets(const std::vector<std::string>& names);

// The targets a user's repair configures when no name asks for any, in list
// order: the OTLP targets (`channel` kOtlp) or the hook targets (kHooks) of
// the runtimes whose descriptor asks for it.
std::vector<std::string> DefaultUserConfigTargets(uint8_t channel);
// The same, comma-separated: the default of a command's --harness.
std::string DefaultUserConfigList(uint8_t channel);

// What a native configuration run wrote: the runtimes and their files.
struct NativeConfigResult {
  std::vector<std::string> native_config_targets;
  std::vector<std::string> native_config_paths;
};
// One compact JSON object with both lists always present.
std::string EncodeNativeConfigResult(const NativeConfigResult& r);
// The object EncodeNativeConfigResult writes; a missing or null list is
// empty; anything but an object of lists of text is an error.
Result<NativeConfigResult> DecodeNativeConfigResult(std::string_view text);

// What was written and, when the writing stopped early, why.
struct NativeConfigOutcome {
  NativeConfigResult written;
  std::optional<Error> error;
};

// Writes the configurations of `names` (the OTLP target words of runtimes
// with a profile OTLP configuration; any other name is passed over) pointing at 127.0.0.1:<grpc_port> into the
// current profile, each once, and keeps one backup beside each file. The
// first failure stops the loop; what was written before it is kept.
NativeConfigOutcome ApplyNativeRuntimeConfig(const std::vector<std::string>& names,
                                             int64_t grpc_port, bool claude_capture);

// Replaces the stamped backups "<file>.wispen.<stamp>.bak" beside `path`
// with one "<file>.wispen.bak" (mode 0600) holding the latest stamp's
// content. No stamped backup, or a folder that cannot be listed: nothing.
Status CollapseConfigBackups(const std::string& path);

}  // namespace wispen::endpoint::harness
