// Copilot CLI: wispen-copilot-cli.json in its folder of hook files. Copilot
// CLI reads every *.json of the folder and runs the entries of the events it
// knows by their "bash" command; the system's entries are told from others
// by their command. Every entry, event and top-level member that is not the
// system's stays as read.
#include "runtimes/copilot/install/copilot.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

constexpr std::string_view kFileName = "wispen-copilot-cli.json";

std::string_view CopilotPlatform() { return catalog::Platform(catalog::Runtime::kCopilotCli); }

// Copilot CLI's event names and the hook command each runs, with its
// timeout in seconds (0: Copilot CLI's default).
struct copilotHookRow {
  std::string_view event;
  std::string_view word;
  int64_t timeout;
};
constexpr copilotHookRow kCopilotHookRows[] = {
    {"sessionStart", "session-start", 0},
    {"sessionEnd", "session-end", 0},
    {"userPromptSubmitted", "prompt-submit", 30},
    {"preToolUse", "pre-tool", 0},
    {"postToolUse", "post-tool", 0},
    {"agentStop", "stop", 45},
    {"subagentStop", "subagent-stop", 0},
};

constexpr std::string_view kCopilotFileWhat = "the Copilot CLI hooks file";

// An entry is the system's when its "bash" (or "command") runs the hook
// handler for Copilot CLI.
bool isOwnCopilotEntry(std::string_view entry) {
  auto v = json::Parse(entry);
  if (!v || !v->is_object()) return false;
  for (std::string_view key : {"bash", "command"}) {
    const json::Value* c = v->Find(key);
    if (c != nullptr && c->is_string() &&
        morvellanobserve::hookcmd::IsEndpointHook(c->text(), CopilotPlatform()))
      return true;
  }
  return false;
}

// A list read as null is written back as an empty one.
std::string marshalCopilotHooksFile(const detail::rawHooksFile& file) {
  std::map<std::string, std::string> members = file.values;
  if (members.find("version") == members.end()) members["version"] = "1";
  members["hooks"] = detail::encodeRawHookLists(file.hooks, false);
  return json::EncodeRawMap(members) + "\n";
}

std::string encodeCopilotEntry(const std::string& command, int64_t timeout) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("command");
  w.Key("bash");
  w.String(command);
  if (timeout != 0) {
    w.Key("timeoutSec");
    w.Int(timeout);
  }
  w.EndObject();
  return w.Take();
}

Status installCopilotHooks(const fs::path& path, const fs::path& program, const std::string& log,
                           const fs::path& config) {
  auto file = detail::readRawHooksFile(path, kCopilotFileWhat);
  if (!file) return file.error();
  const std::string prefix =
      endpointCommandPrefix(CopilotPlatform(), program.string(), log, config.string());
  for (const copilotHookRow& row : kCopilotHookRows) {
    std::vector<std::string>& list = file->hooks[std::string(row.event)].entries;
    std::vector<std::string> kept;
    for (std::string& entry : list) {
      if (!isOwnCopilotEntry(entry)) kept.push_back(std::move(entry));
    }
    kept.push_back(encodeCopilotEntry(prefix + " " + std::string(row.word), row.timeout));
    list = std::move(kept);
  }
  return foreignfile::Write(path, marshalCopilotHooksFile(*file), 0600);
}

// An event's entries.
constexpr auto copilotEntries = [](auto& list) -> auto& { return list.entries; };

Result<bool> removeCopilotHooks(const fs::path& path) {
  auto file = detail::readRawHooksFile(path, kCopilotFileWhat);
  if (!file) return file.error();
  return detail::removeOwnEntries(
      path, file->hooks, file->values, copilotEntries, isOwnCopilotEntry,
      [&] { return foreignfile::Write(path, marshalCopilotHooksFile(*file), 0600); });
}

bool isCopilotInstalledAt(const fs::path& path) {
  auto file = detail::readRawHooksFile(path, kCopilotFileWhat);
  return file && detail::hasOwnEntry(file->hooks, copilotEntries, isOwnCopilotEntry);
}

}  // namespace

const runtimeHooks& CopilotRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(catalog::Describe(catalog::Runtime::kCopilotCli).hook_display_name.empty()
                      ? catalog::DisplayName(catalog::Runtime::kCopilotCli)
                      : catalog::Describe(catalog::Runtime::kCopilotCli).hook_display_name),
      CopilotHooksPath, installCopilotHooks, removeCopilotHooks, isCopilotInstalledAt};
  return *kRecord;
}

Result<fs::path> CopilotHooksPath(const Level& level) {
  if (level.empty() || level == kLevelUser) {
    // Copilot CLI keeps its configuration in COPILOT_HOME when that is set.
    const std::string moved(sys::TrimSpace(sys::GetenvOr("COPILOT_HOME")));
    if (!moved.empty()) return fs::path(moved) / "hooks" / kFileName;
  }
  return LevelPath(level, {".copilot", "hooks", kFileName}, {".github", "hooks", kFileName});
}

}  // namespace wispen::endpoint::hooks
