// Cursor: the hooks file .cursor/hooks.json, whose "hooks" maps Cursor event
// names to lists of entries, and the hooks file of Cursor's cloud agents.
// Every entry and top-level member that is not the system's stays as read.
#include "runtimes/cursor/install/cursor.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

namespace {

constexpr std::string_view kCursorPlatform = "cursor";
constexpr std::string_view kCursorName = "Cursor";
constexpr std::string_view kPreToolMatcher = "Write|Edit|MultiEdit|Shell|MCP";
constexpr std::string_view kDefaultCloudLog = "/tmp/wispen/runtime.jsonl";

constexpr std::string_view kCursorFileWhat = "the Cursor hooks file";

std::string cursorHookCommand(std::string_view entry) {
  auto v = json::Parse(
      entry, json::ParseOptions{.keep_raw = false, .max_depth = 1000, .keep_duplicate_keys = true});
  if (!v) return "";
  return detail::entryCommand(*v);
}

bool isEndpointHookEntry(std::string_view entry) {
  const std::string command = cursorHookCommand(entry);
  return !command.empty() && hookcmd::IsEndpointHook(command, kCursorPlatform);
}

std::string marshalHooksFile(const detail::rawHooksFile& file) {
  std::map<std::string, std::string> members = file.values;
  auto version = members.find("version");
  if (version == members.end()) {
    members["version"] = "1";
  } else if (auto v = json::Parse(version->second); v) {
    // An integer 0, or null, becomes 1; anything else stays as written.
    if (v->is_null() || (v->is_number() && v->AsInt64() && *v->AsInt64() == 0)) {
      version->second = "1";
    }
  }
  members["hooks"] = detail::encodeRawHookLists(file.hooks, true);
  return json::EncodeRawMap(members);
}

std::string encodeHookRef(const HookRef& ref) {
  json::Writer w;
  w.BeginObject();
  w.Key("command");
  w.String(ref.Command);
  if (!ref.Matcher.empty()) {
    w.Key("matcher");
    w.String(ref.Matcher);
  }
  if (ref.Timeout != 0) {
    w.Key("timeout");
    w.Int(ref.Timeout);
  }
  w.EndObject();
  return w.Take();
}

// Event -> the one entry the local file gets.
std::map<std::string, HookRef> localHookRefs(const std::string& prefix) {
  std::map<std::string, HookRef> refs;
  for (const auto& [word, events] : hookcmd::CursorEventsByHook()) {
    for (const std::string& event : events) {
      HookRef ref;
      ref.Command = prefix + " " + word;
      if (word == "pre-tool") ref.Matcher = std::string(kPreToolMatcher);
      if (word == "prompt-submit") ref.Timeout = 30;
      refs[event] = std::move(ref);
    }
  }
  return refs;
}

std::vector<std::string> mergeEndpointHooks(const std::vector<std::string>& existing,
                                            std::string added) {
  std::vector<std::string> out;
  for (const std::string& entry : existing) {
    if (!isEndpointHookEntry(entry)) out.push_back(entry);
  }
  out.push_back(std::move(added));
  return out;
}

Status installCursorHooksJSON(const fs::path& path, const fs::path& program, const std::string& log,
                              const fs::path& config) {
  auto file = detail::readRawHooksFile(path, kCursorFileWhat);
  if (!file) return file.error();
  const std::string prefix =
      endpointCommandPrefix(kCursorPlatform, program.string(), log, config.string());
  for (const auto& [event, ref] : localHookRefs(prefix)) {
    detail::rawHookList& list = file->hooks[event];
    list.entries = mergeEndpointHooks(list.entries, encodeHookRef(ref));
    list.null = false;
  }
  return endpoint::hooks::WriteJSONKeepingLayout(path, marshalHooksFile(*file), 0644);
}

// An event's entries, whatever the list was read as.
constexpr auto cursorEntries = [](auto& list) -> auto& { return list.entries; };

Result<bool> removeEndpointHooks(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return false;
  auto file = detail::parseRawHooksFile(**bytes, kCursorFileWhat);
  if (!file) return file.error();
  return detail::removeOwnEntries(
      path, file->hooks, file->values, cursorEntries, isEndpointHookEntry,
      [&] { return endpoint::hooks::WriteJSONKeepingLayout(path, marshalHooksFile(*file), 0644); });
}

bool isCursorInstalledAt(const fs::path& path) {
  auto file = detail::readRawHooksFile(path, kCursorFileWhat);
  return file && detail::hasOwnEntry(file->hooks, cursorEntries, isEndpointHookEntry);
}

Result<fs::path> cursorTargetDir(const Level& level) {
  return LevelPath(level, {".cursor"}, {".cursor"});
}

std::string cursorCloudCommandPrefix(const std::string& program, const std::string& log) {
  return "WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud WISPEN_RUN_PROVIDER=cursor_cloud "
         "WISPEN_RUN_EPHEMERAL=true WISPEN_ENDPOINT_LOG=" +
         detail::posixQuote(log) + " " + detail::posixQuote(program) + " --platform cursor";
}

}  // namespace

Result<fs::path> cursorHooksJSONPath(const Level& level) {
  auto dir = cursorTargetDir(level);
  if (!dir) return dir.error();
  return *dir / "hooks.json";
}

const runtimeHooks& CursorRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kCursorName), cursorHooksJSONPath, installCursorHooksJSON,
                       removeEndpointHooks, isCursorInstalledAt};
  return *kRecord;
}

std::map<std::string, std::vector<HookRef>> CursorCloudHookRefs(const std::string& hook_program,
                                                                const std::string& log_path,
                                                                bool safe_hooks) {
  struct Row {
    const char* event;
    const char* word;
    int64_t timeout;
    bool unsafe;
  };
  static constexpr Row kRows[] = {
      {"beforeSubmitPrompt", "prompt-submit", 30, false},
      {"postToolUse", "post-tool", 0, false},
      {"postToolUseFailure", "post-tool", 0, false},
      {"beforeReadFile", "pre-tool", 0, false},
      {"subagentStart", "subagent-start", 0, false},
      {"subagentStop", "subagent-stop", 0, false},
      {"preCompact", "cursor-event", 0, false},
      {"afterAgentThought", "agent-thought", 0, false},
      {"afterAgentResponse", "agent-response", 0, false},
      {"stop", "stop", 0, false},
      {"beforeShellExecution", "pre-tool", 0, true},
      {"afterShellExecution", "post-tool", 0, true},
      {"afterFileEdit", "post-tool", 0, true},
  };
  const std::string prefix = cursorCloudCommandPrefix(hook_program, log_path);
  std::map<std::string, std::vector<HookRef>> refs;
  for (const Row& row : kRows) {
    if (row.unsafe && safe_hooks) continue;
    refs[row.event].push_back(HookRef{prefix + " " + row.word, "", row.timeout});
  }
  return refs;
}

Result<std::string> RenderCursorCloudHooks(const std::string& hook_program,
                                           const std::string& log_path, bool safe_hooks) {
  const std::string log = log_path.empty() ? std::string(kDefaultCloudLog) : log_path;
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  // Cursor's cloud agents read "version" first; the members keep this order.
  w.Key("version");
  w.Int(1);
  w.Key("hooks");
  w.BeginObject();
  for (const auto& [event, refs] : CursorCloudHookRefs(hook_program, log, safe_hooks)) {
    w.Key(event);
    w.BeginArray();
    for (const HookRef& ref : refs) w.RawIndented(encodeHookRef(ref));
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace wispen::endpoint::hooks
