// Kiro's hooks: a whole hooks file of the system's own, wispen-endpoint.json,
// in its folder of hook files. The file carries no marker, so a file of that
// name that holds anybody else's hook is never overwritten or deleted.
#include "runtimes/kiro/install/kiro.h"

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

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

using detail::foreignHookError;

namespace {

constexpr std::string_view kHookFileName = "wispen-endpoint.json";

// ---- Kiro ----

constexpr std::string_view kKiroName = "Kiro";
constexpr std::string_view kKiroPlatform = "kiro";
constexpr std::string_view kKiroDescription =
    "Wispen endpoint telemetry. Records local agent activity; makes no network calls.";

struct kiroHookAction {
  std::string Type;
  std::string Command;
};
constexpr auto JsonFields(json::Tag<kiroHookAction>) {
  return json::List{json::Field{"type", &kiroHookAction::Type},
                    json::Field{"command", &kiroHookAction::Command}};
}

struct kiroHookSpec {
  std::string Name;
  std::string Description;
  std::string Trigger;
  kiroHookAction Action;
  int64_t Timeout = 0;
  bool Enabled = false;
};
constexpr auto JsonFields(json::Tag<kiroHookSpec>) {
  return json::List{json::Field{"name", &kiroHookSpec::Name},
                    json::Field{"description", &kiroHookSpec::Description, json::kOmitEmpty},
                    json::Field{"trigger", &kiroHookSpec::Trigger},
                    json::Field{"action", &kiroHookSpec::Action},
                    json::Field{"timeout", &kiroHookSpec::Timeout, json::kOmitEmpty},
                    json::Field{"enabled", &kiroHookSpec::Enabled}};
}

struct kiroHooksFile {
  std::string Version;
  std::vector<kiroHookSpec> Hooks;
};
constexpr auto JsonFields(json::Tag<kiroHooksFile>) {
  return json::List{json::Field{"version", &kiroHooksFile::Version},
                    json::Field{"hooks", &kiroHooksFile::Hooks}};
}

bool isOwnKiroHook(const kiroHookSpec& hook) {
  return hookcmd::IsEndpointHook(hook.Action.Command, kKiroPlatform);
}

Result<kiroHooksFile> readKiroHooks(const fs::path& path) {
  kiroHooksFile file;
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes || sys::TrimSpace(**bytes).empty()) return file;
  if (auto st = json::UnmarshalLastWins(**bytes, file); !st) {
    return errors::Wrap(st.error(), "read {}", path.string());
  }
  return file;
}

// Nil when the file may be replaced or deleted: it cannot be read, or every
// hook in it is own.
Status kiroHookFileIsWispens(const fs::path& path) {
  auto file = readKiroHooks(path);
  if (!file) return {};
  for (const kiroHookSpec& hook : file->Hooks) {
    if (!isOwnKiroHook(hook)) return foreignHookError(path, hook.Name, kKiroName);
  }
  return {};
}

// Below KIRO_HOME when that is set at the user level.
Result<fs::path> kiroHooksPath(const Level& level) {
  if (level.empty() || level == kLevelUser) {
    const std::string kiro_home(sys::TrimSpace(sys::GetenvOr("KIRO_HOME")));
    if (!kiro_home.empty()) return fs::path(kiro_home) / "hooks" / kHookFileName;
  }
  return LevelPath(level, {".kiro", "hooks", kHookFileName}, {".kiro", "hooks", kHookFileName});
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Status installKiroHooks(const fs::path& path, const fs::path& program, const std::string& log,
                        const fs::path& config) {
  if (auto st = kiroHookFileIsWispens(path); !st) return st.error();
  const std::string prefix =
      endpointCommandPrefix(kKiroPlatform, program.string(), log, config.string());
  struct Row {
    const char* trigger;
    const char* word;
    int64_t timeout;
  };
  static constexpr Row kRows[] = {
      {"SessionStart", "session-start", 10},
      {"UserPromptSubmit", "prompt-submit", 30},
      {"PreToolUse", "pre-tool", 10},
      {"PostToolUse", "post-tool", 10},
      {"Stop", "stop", 45},
  };
  kiroHooksFile file;
  file.Version = "v1";
  for (const Row& row : kRows) {
    kiroHookSpec hook;
    hook.Name = "wispen-endpoint-telemetry-" + Lower(row.trigger);
    hook.Description = std::string(kKiroDescription);
    hook.Trigger = row.trigger;
    hook.Action = kiroHookAction{"command", prefix + " " + row.word};
    hook.Timeout = row.timeout;
    hook.Enabled = true;
    file.Hooks.push_back(std::move(hook));
  }
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  return foreignfile::Write(path, json::Marshal(file, json::WriteOptions{.indent = true}), 0644);
}

Result<bool> removeKiroHooks(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return false;
  if (auto st = kiroHookFileIsWispens(path); !st) return st.error();
  if (auto st = detail::deleteHookFile(path); !st) return st.error();
  return true;
}

bool isKiroInstalledAt(const fs::path& path) {
  auto file = readKiroHooks(path);
  if (!file) return false;
  for (const kiroHookSpec& hook : file->Hooks) {
    if (isOwnKiroHook(hook)) return true;
  }
  return false;
}

}  // namespace

const runtimeHooks& KiroRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kKiroName), kiroHooksPath, installKiroHooks, removeKiroHooks, isKiroInstalledAt};
  return *kRecord;
}

}  // namespace wispen::endpoint::hooks
