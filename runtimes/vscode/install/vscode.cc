// VS Code (its Copilot agent): a hooks file of the system's own, wispen.json,
// in .github/hooks of a project or ~/.copilot/hooks. Entries other programs
// added to the file are kept with the three members the file models.
#include "runtimes/vscode/install/vscode.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

struct vscodeHookRef {
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
};
constexpr auto JsonFields(json::Tag<vscodeHookRef>) {
  return json::List{json::Field{"type", &vscodeHookRef::Type},
                    json::Field{"command", &vscodeHookRef::Command},
                    json::Field{"timeout", &vscodeHookRef::Timeout, json::kOmitEmpty}};
}

struct vscodeHooksFile {
  std::map<std::string, std::vector<vscodeHookRef>> Hooks;
};
constexpr auto JsonFields(json::Tag<vscodeHooksFile>) {
  return json::List{json::Field{"hooks", &vscodeHooksFile::Hooks}};
}

constexpr std::string_view kVsCodeName = "VS Code";
constexpr std::string_view kVsCodePlatform = "vscode";

bool isOwn(const vscodeHookRef& ref) {
  return morvellanobserve::hookcmd::IsEndpointHook(ref.Command, kVsCodePlatform);
}

Result<vscodeHooksFile> readVSCodeHooks(const fs::path& path) {
  vscodeHooksFile file;
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return file;
  if (auto st = json::UnmarshalLastWins(**bytes, file); !st) return st.error();
  return file;
}

Status writeVSCodeHooks(const fs::path& path, const vscodeHooksFile& file) {
  return foreignfile::Write(path, json::Marshal(file, json::WriteOptions{.indent = true}), 0600);
}

std::vector<vscodeHookRef> mergeVSCodeEndpointHook(const std::vector<vscodeHookRef>& entries,
                                                   const std::string& type,
                                                   const std::string& command, int64_t timeout) {
  std::vector<vscodeHookRef> out;
  for (const vscodeHookRef& e : entries) {
    if (!isOwn(e)) out.push_back(e);
  }
  out.push_back(vscodeHookRef{type, command, timeout});
  return out;
}

Status installVSCodeHooks(const fs::path& path, const fs::path& program, const std::string& log,
                          const fs::path& config) {
  auto file = readVSCodeHooks(path);
  if (!file) return file.error();
  const std::string prefix =
      endpointCommandPrefix(kVsCodePlatform, program.string(), log, config.string());
  struct Row {
    const char* event;
    const char* word;
    int64_t timeout;
  };
  static constexpr Row kRows[] = {
      {"SessionStart", "session-start", 0},
      {"UserPromptSubmit", "prompt-submit", 30},
      {"PreToolUse", "pre-tool", 0},
      {"PostToolUse", "post-tool", 0},
      {"SubagentStart", "subagent-start", 0},
      {"SubagentStop", "subagent-stop", 0},
      {"Stop", "stop", 45},
  };
  for (const Row& row : kRows) {
    auto& entries = file->Hooks[row.event];
    entries = mergeVSCodeEndpointHook(entries, "command", prefix + " " + row.word, row.timeout);
  }
  return writeVSCodeHooks(path, *file);
}

Result<bool> removeVSCodeEndpointHooks(const fs::path& path) {
  auto file = readVSCodeHooks(path);
  if (!file) return file.error();
  bool found = false;
  for (auto it = file->Hooks.begin(); it != file->Hooks.end();) {
    std::vector<vscodeHookRef> kept;
    for (const vscodeHookRef& e : it->second) {
      if (isOwn(e)) {
        found = true;
      } else {
        kept.push_back(e);
      }
    }
    if (kept.empty()) {
      it = file->Hooks.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  if (!found) return false;
  if (file->Hooks.empty()) {
    if (auto st = detail::deleteHookFile(path); !st) return st.error();
    return true;
  }
  if (auto st = writeVSCodeHooks(path, *file); !st) return st.error();
  return true;
}

bool isVSCodeInstalledAt(const fs::path& path) {
  auto file = readVSCodeHooks(path);
  if (!file) return false;
  for (const auto& [event, entries] : file->Hooks) {
    for (const vscodeHookRef& e : entries) {
      if (isOwn(e)) return true;
    }
  }
  return false;
}

Result<fs::path> vscodeHooksPath(const Level& level) {
  return LevelPath(level, {".copilot", "hooks", "wispen.json"},
                   {".github", "hooks", "wispen.json"});
}

}  // namespace

const runtimeHooks& VSCodeRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kVsCodeName), vscodeHooksPath, installVSCodeHooks,
                       removeVSCodeEndpointHooks, isVSCodeInstalledAt};
  return *kRecord;
}

}  // namespace wispen::endpoint::hooks
