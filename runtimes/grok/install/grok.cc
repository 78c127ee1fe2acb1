// Grok's hooks: a whole hooks file of the system's own, wispen-endpoint.json,
// in its folder of hook files, carrying an ownership marker.
#include "runtimes/grok/install/grok.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

using detail::foreignHookError;

namespace {

constexpr std::string_view kHookFileName = "wispen-endpoint.json";

// ---- Grok ----

constexpr std::string_view kGrokName = "Grok";
constexpr std::string_view kGrokPlatform = "grok";
constexpr std::string_view kGrokMarker =
    runtimes::catalog::kDescriptors[static_cast<size_t>(runtimes::catalog::Runtime::kGrokBuild)]
        .install_marker;
constexpr std::string_view kGrokDescription = "Wispen managed Grok endpoint telemetry hooks.";
constexpr std::string_view kGrokTrust = "; run /hooks-trust in Grok before project hooks execute";

struct grokHookRef {
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
  std::map<std::string, std::string> Env;
};
constexpr auto JsonFields(json::Tag<grokHookRef>) {
  return json::List{json::Field{"type", &grokHookRef::Type},
                    json::Field{"command", &grokHookRef::Command},
                    json::Field{"timeout", &grokHookRef::Timeout, json::kOmitEmpty},
                    json::Field{"env", &grokHookRef::Env, json::kOmitEmpty}};
}

struct grokHookGroup {
  std::string Matcher;
  std::vector<grokHookRef> Hooks;
};
constexpr auto JsonFields(json::Tag<grokHookGroup>) {
  return json::List{json::Field{"matcher", &grokHookGroup::Matcher, json::kOmitEmpty},
                    json::Field{"hooks", &grokHookGroup::Hooks}};
}

struct grokHooksFile {
  std::string Description;
  std::string Wispen;
  std::map<std::string, std::vector<grokHookGroup>> Hooks;
};
constexpr auto JsonFields(json::Tag<grokHooksFile>) {
  return json::List{json::Field{"description", &grokHooksFile::Description, json::kOmitEmpty},
                    json::Field{"wispen", &grokHooksFile::Wispen, json::kOmitEmpty},
                    json::Field{"hooks", &grokHooksFile::Hooks}};
}

std::optional<grokHooksFile> decodeGrok(std::string_view bytes) {
  grokHooksFile file;
  if (auto st = json::UnmarshalLastWins(bytes, file); !st) return std::nullopt;
  return file;
}

// The first hook command of the file that is not an own Grok line.
std::optional<std::string> foreignGrokCommand(const grokHooksFile& file) {
  auto foreign = detail::findHookEntry(file.Hooks, kGrokPlatform, false);
  if (!foreign) return std::nullopt;
  return std::string(foreign->second);
}

bool isGrokManagedHookFile(std::string_view bytes) {
  auto file = decodeGrok(bytes);
  if (!file || file->Wispen != kGrokMarker) return false;
  return detail::findHookEntry(file->Hooks, kGrokPlatform, true).has_value();
}

Result<fs::path> grokHooksPath(const Level& level) {
  return LevelPath(level, {".grok", "hooks", kHookFileName}, {".grok", "hooks", kHookFileName});
}

Status installGrokHooks(const fs::path& path, const fs::path& program, const std::string& log,
                        const fs::path& config) {
  // A file of this name that decodes and holds somebody else's hook is not
  // replaced: its hook would be lost without a word.
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (*bytes && !sys::TrimSpace(**bytes).empty()) {
    if (auto existing = decodeGrok(**bytes); existing) {
      if (auto foreign = foreignGrokCommand(*existing); foreign) {
        return foreignHookError(path, *foreign, kGrokName);
      }
    }
  }
  const std::string prefix =
      endpointCommandPrefix(kGrokPlatform, program.string(), log, config.string());
  const std::map<std::string, int64_t> timeouts = {{"prompt-submit", 30},
                                                   {"pre-tool", 10},
                                                   {"post-tool", 10},
                                                   {"stop", 45},
                                                   {"subagent-stop", 10}};
  grokHooksFile file;
  file.Description = std::string(kGrokDescription);
  file.Wispen = std::string(kGrokMarker);
  for (const auto& [word, events] : hookcmd::ClaudeEventsByHook()) {
    auto timeout = timeouts.find(word);
    for (const std::string& event : events) {
      grokHookRef ref;
      ref.Type = "command";
      ref.Command = prefix + " " + word;
      ref.Timeout = timeout == timeouts.end() ? 0 : timeout->second;
      file.Hooks[event].push_back(grokHookGroup{"", {std::move(ref)}});
    }
  }
  return foreignfile::Write(path, json::Marshal(file, json::WriteOptions{.indent = true}), 0644);
}

Result<bool> removeGrokHooks(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes || !isGrokManagedHookFile(**bytes)) return false;
  if (auto st = detail::deleteHookFile(path); !st) return st.error();
  return true;
}

bool isGrokInstalledAt(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  return bytes && *bytes && isGrokManagedHookFile(**bytes);
}

HookFileStatus grokProjectTrustMessage(HookFileStatus status, const Level& level) {
  if (level == kLevelProject && !status.message.empty() &&
      status.message.find("/hooks-trust") == std::string::npos) {
    status.message += kGrokTrust;
  }
  return status;
}

}  // namespace

const runtimeHooks& GrokRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kGrokName), grokHooksPath, installGrokHooks, removeGrokHooks, isGrokInstalledAt};
  return *kRecord;
}

Result<GrokStatus> InstallGrok(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(GrokRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return grokProjectTrustMessage(detail::statusFromResult(*r), level);
}

GrokStatus GrokHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return grokProjectTrustMessage(
      detail::statusFromResult(runtimeHookStatus(GrokRuntime(), level, log_path, user_mode)),
      level);
}

}  // namespace wispen::endpoint::hooks
