// Copilot CLI's own hook rules: its tool names say what they do, so an edit
// tool is one whose name has edit, write, create or patch in it. Its tool
// hooks carry no tool call id, so the call's id is read from the session's
// event log, where Copilot CLI writes the call's start about when it runs
// the hooks: the newest open start of a call of the same tool with the same
// arguments. Each hook reads only what the log gained since the session's
// previous hook, and a call not written yet is left without an id for the
// views to join with the session store's record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/logging/logging.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/copilot/hook/copilot_hook.h"

namespace wispen::hookhandler {

namespace {

using detail::StringMember;

// The calls a hook keeps open, the sessions the cursor file remembers, and
// how much of a log one hook reads: what was added since the last hook, up
// to kMostNewBytes, or the last kFreshTailBytes of a log it has no cursor
// for (or one that was replaced or cut shorter).
constexpr size_t kMostOpenCalls = 64;
constexpr size_t kMostCursorSessions = 16;
constexpr uint64_t kMostNewBytes = 1 << 20;
constexpr uint64_t kFreshTailBytes = 256 << 10;
// A cursor file larger than this is not ours to read.
constexpr uint64_t kMostCursorFileBytes = 1 << 20;

// Copilot CLI's home: COPILOT_HOME when set, else ~/.copilot.
std::string CopilotHome() {
  std::string home(sys::TrimSpace(sys::GetenvOr("COPILOT_HOME")));
  if (!home.empty()) return home;
  home = logging::HomeDir();
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".copilot").string();
}

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::optional<uint64_t> ParseHex64(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// One session's place in its event log.
struct EventLogCursor {
  std::string session;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;  // just after the last whole line read
  std::vector<CopilotOpenCall> open;
};

uint64_t UintMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_number()) return 0;
  return v->AsUint64().value_or(0);
}

// The cursors of the file's text, newest first; what is not a cursor
// (another schema, a member of the wrong kind, an id that names no session)
// is left out.
std::vector<EventLogCursor> ParseCursors(std::string_view text) {
  std::vector<EventLogCursor> out;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object() || UintMember(*doc, "version") != 1) return out;
  const json::Value* sessions = doc->Find("sessions");
  if (sessions == nullptr || !sessions->is_array()) return out;
  for (const json::Value& s : sessions->items()) {
    if (out.size() >= kMostCursorSessions) break;
    if (!s.is_object()) continue;
    EventLogCursor c;
    c.session = StringMember(s, "session");
    if (!logging::SafeSessionID(c.session)) continue;
    c.device = UintMember(s, "device");
    c.inode = UintMember(s, "inode");
    c.offset = UintMember(s, "offset");
    if (const json::Value* open = s.Find("open"); open != nullptr && open->is_array()) {
      for (const json::Value& o : open->items()) {
        if (!o.is_object()) continue;
        CopilotOpenCall call{StringMember(o, "id"), StringMember(o, "tool"), 0};
        auto digest = ParseHex64(StringMember(o, "args"));
        if (call.id.empty() || !digest) continue;
        call.args = *digest;
        c.open.push_back(std::move(call));
      }
      if (c.open.size() > kMostOpenCalls)
        c.open.erase(c.open.begin(), c.open.end() - static_cast<std::ptrdiff_t>(kMostOpenCalls));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string EncodeCursors(const std::vector<EventLogCursor>& cursors) {
  json::Value sessions = json::Value::Array();
  for (const EventLogCursor& c : cursors) {
    json::Value open = json::Value::Array();
    for (const CopilotOpenCall& call : c.open) {
      json::Value o = json::Value::Object();
      o.Set("id", json::Value::String(call.id));
      o.Set("tool", json::Value::String(call.tool));
      o.Set("args", json::Value::String(Hex64(call.args)));
      open.Append(std::move(o));
    }
    json::Value s = json::Value::Object();
    s.Set("session", json::Value::String(c.session));
    s.Set("device", json::Value::Uint(c.device));
    s.Set("inode", json::Value::Uint(c.inode));
    s.Set("offset", json::Value::Uint(c.offset));
    s.Set("open", std::move(open));
    sessions.Append(std::move(s));
  }
  json::Value doc = json::Value::Object();
  doc.Set("version", json::Value::Int(1));
  doc.Set("sessions", std::move(sessions));
  json::WriteOptions opts;
  opts.indent = true;
  return json::Encode(doc, opts);
}

// An open file closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The cursor file's text, or "" when it is missing, no regular file or too
// large.
std::string ReadCursorFile(const std::filesystem::path& path) {
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (f.fd < 0) return "";
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMostCursorFileBytes)
    return "";
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!text.empty() && !sys::ReadAllAt(f.fd, text.data(), text.size(), 0)) return "";
  return text;
}

// Writes the cursor file whole (owner-only) through a temporary file and a
// rename, so a reader sees the old file or the new one. Not synced: a
// cursor lost to a crash only makes the next hook read the log's tail again.
void WriteCursorFile(const std::filesystem::path& path, std::string_view bytes) {
  std::string tmpl = path.string() + ".XXXXXX";
  OwnedFd f(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (f.fd < 0) return;
  if (::fchmod(f.fd, 0600) != 0 || !sys::WriteAllAt(f.fd, bytes.data(), bytes.size(), 0) ||
      ::rename(tmpl.c_str(), path.c_str()) != 0)
    ::unlink(tmpl.c_str());
}

bool IsCallStartLine(std::string_view line) {
  return line.find("\"tool.execution_start\"") != std::string_view::npos;
}

bool IsCallCompleteLine(std::string_view line) {
  return line.find("\"tool.execution_complete\"") != std::string_view::npos;
}

// The newest open call of `tool` whose arguments have `digest`.
std::string NewestOpenCall(const std::vector<CopilotOpenCall>& open, std::string_view tool,
                           uint64_t digest) {
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if (it->args == digest && it->tool == tool) return it->id;
  return "";
}

}  // namespace

uint64_t CopilotArgsDigest(const json::Value* args) {
  if (args == nullptr || args->is_null()) return Fnv1a64("{}");
  return Fnv1a64(json::Encode(*args));
}

void NoteCopilotCallEvents(std::string_view lines, std::vector<CopilotOpenCall>& open) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t nl = lines.find('\n', start);
    if (nl == std::string_view::npos) nl = lines.size();
    const std::string_view line = lines.substr(start, nl - start);
    start = nl + 1;
    const bool is_start = IsCallStartLine(line);
    if (!is_start && !IsCallCompleteLine(line)) continue;
    auto record = json::Parse(line);
    if (!record || !record->is_object()) continue;
    const json::Value* data = record->Find("data");
    if (data == nullptr || !data->is_object()) continue;
    std::string id = StringMember(*data, "toolCallId");
    if (id.empty()) continue;
    const std::string type = StringMember(*record, "type");
    if (type != "tool.execution_start" && type != "tool.execution_complete") continue;
    std::erase_if(open, [&](const CopilotOpenCall& c) { return c.id == id; });
    if (type == "tool.execution_complete") continue;
    open.push_back(CopilotOpenCall{std::move(id), StringMember(*data, "toolName"),
                                   CopilotArgsDigest(data->Find("arguments"))});
    if (open.size() > kMostOpenCalls) open.erase(open.begin());
  }
}

std::string CopilotToolCallID(std::string_view events, std::string_view tool,
                              const json::Value& args) {
  // A tail may begin inside a line: that part does not parse and is passed
  // over.
  std::vector<CopilotOpenCall> open;
  NoteCopilotCallEvents(events, open);
  return NewestOpenCall(open, tool, CopilotArgsDigest(&args));
}

std::string LookupCopilotToolCallID(const std::filesystem::path& log,
                                    const std::filesystem::path& cursors, std::string_view session,
                                    std::string_view tool, const json::Value& args) {
  if (!logging::SafeSessionID(session)) return "";
  OwnedFd f(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (f.fd < 0) return "";
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t digest = CopilotArgsDigest(&args);

  // One hook at a time updates the cursors; a hook that finds another at it
  // reads from its own cursor and saves nothing rather than wait.
  const std::string lock_path = cursors.string() + ".lock";
  OwnedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  const bool locked = lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0;

  std::vector<EventLogCursor> all = ParseCursors(ReadCursorFile(cursors));
  EventLogCursor mine;
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const EventLogCursor& c) { return c.session == session; });
  const bool known = it != all.end() && it->device == static_cast<uint64_t>(st.st_dev) &&
                     it->inode == static_cast<uint64_t>(st.st_ino) && it->offset <= size;
  if (it != all.end()) {
    if (known) mine = std::move(*it);
    all.erase(it);
  }
  mine.session = std::string(session);
  mine.device = static_cast<uint64_t>(st.st_dev);
  mine.inode = static_cast<uint64_t>(st.st_ino);
  uint64_t from = known ? mine.offset : (size > kFreshTailBytes ? size - kFreshTailBytes : 0);
  if (!known) mine.open.clear();
  if (size - from > kMostNewBytes) {
    // Too much was added to read at once: the calls it completed are not
    // known, so none is kept open.
    from = size - kMostNewBytes;
    mine.open.clear();
  }
  // A read that does not start at the cursor starts one byte early, so that
  // a first line cut by the start is known as cut (no line feed before it).
  const bool cut = from != mine.offset || !known;
  const uint64_t first = cut && from > 0 ? from - 1 : from;
  std::string text(static_cast<size_t>(size - first), '\0');
  if (!text.empty() && !sys::ReadAllAt(f.fd, text.data(), text.size(), first)) return "";
  size_t begin = 0;
  if (cut && from > 0) {
    const size_t nl = text.find('\n');
    begin = nl == std::string::npos ? text.size() : nl + 1;
  }
  // Only whole lines: a line Copilot CLI is still writing is read next time.
  const size_t last_nl = text.rfind('\n');
  const size_t end = last_nl == std::string::npos || last_nl + 1 < begin ? begin : last_nl + 1;
  NoteCopilotCallEvents(std::string_view(text).substr(begin, end - begin), mine.open);
  const uint64_t offset = first + end;
  std::string id = NewestOpenCall(mine.open, tool, digest);
  if (locked && (offset != mine.offset || !known)) {
    mine.offset = offset;
    all.insert(all.begin(), std::move(mine));
    if (all.size() > kMostCursorSessions) all.resize(kMostCursorSessions);
    WriteCursorFile(cursors, EncodeCursors(all));
  }
  return id;
}

namespace {

void CompleteCopilotPayload(json::Value& payload) {
  const std::string tool = StringMember(payload, "toolName");
  if (tool.empty() || !StringMember(payload, "toolCallId").empty()) return;
  const std::string sid = StringMember(payload, "sessionId");
  if (!logging::SafeSessionID(sid)) return;
  const std::string home = CopilotHome();
  if (home.empty()) return;
  const std::filesystem::path state = std::filesystem::path(home) / "session-state";
  std::filesystem::path log = state / sid / "events.jsonl";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(log, ec)))
    log = state / (sid + ".jsonl");
  // Older versions hand the arguments over as JSON text.
  json::Value args;
  if (const json::Value* v = payload.Find("toolArgs"); v != nullptr) {
    args = *v;
    if (v->is_string()) {
      auto parsed = json::Parse(v->text());
      if (parsed) args = std::move(*parsed);
    }
  }
  const std::string_view platform =
      runtimes::catalog::Platform(runtimes::catalog::Runtime::kCopilotCli);
  (void)logging::EnsureStateDir(platform);
  const std::filesystem::path cursors = logging::GetStateDir(platform) / "event-log-cursors.json";
  std::string id = LookupCopilotToolCallID(log, cursors, sid, tool, args);
  if (!id.empty()) payload.Set("toolCallId", json::Value::String(std::move(id)));
}

}  // namespace

// What a call of one of Copilot CLI's own tools is, as its session store
// says: view, glob and grep read, create makes a new file.
std::optional<std::string> CopilotToolAction(std::string_view name, const json::Value&,
                                             const json::Value&) {
  const std::string n = normToolName(name);
  if (nameIn(n, {"view", "glob", "grep", "rg"})) return "file.read";
  if (n == "create") return "file.created";
  return std::nullopt;
}

const HookRules& CopilotRules() {
  static const HookRules rules = {
      .tool_action = CopilotToolAction,
      .is_file_edit_tool = namedEditTool,
      .complete_payload = CompleteCopilotPayload,
  };
  return rules;
}

}  // namespace wispen::hookhandler
