#include "runtimes/cline/store/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "runtimes/cline/store/clinesession_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::clinesession {

using json::Value;

namespace {

using clinesession::detail::Lower;
using clinesession::detail::Trim;

constexpr int kMaxDirs = 10000;

std::string Join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

using detail::Blank;

using detail::Member;

using detail::Str;

// The first of the keys present with a non-null value.
const Value* FirstPresent(std::initializer_list<std::pair<const Value*, std::string_view>> keys) {
  for (const auto& [obj, key] : keys) {
    const Value* v = Member(obj, key);
    if (v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

// A metadata, session or board file decoded whole as an object; anything
// else gives none.
std::optional<Value> ReadJSONRecord(const std::string& path) {
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return std::nullopt;
  auto parsed = json::Parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string TaskFallbackTitle(std::string_view id) {
  return "Task " + std::string(id.substr(0, std::min<size_t>(12, id.size())));
}

int64_t ResolveTraceTimestamp(const std::vector<Entry>& entries, int64_t mtime_ms) {
  int64_t best = 0;
  for (const Entry& e : entries) best = std::max(best, parseTimestampMS(e.Timestamp, 0));
  if (best > 0) return best;
  return mtime_ms;
}

std::string ResolveTaskDirectory(const std::string& task_dir, const std::vector<Entry>& entries) {
  for (auto name : {"task_metadata.json", "metadata.json", "task.json"}) {
    if (auto meta = ReadJSONRecord(Join(task_dir, name))) {
      std::string dir = detail::extractDirectoryFromRecord(&*meta);
      if (!dir.empty()) return dir;
    }
  }
  for (const Entry& e : entries) {
    std::string dir = detail::extractDirectoryFromRecord(e.Raw.get());
    if (!dir.empty()) return dir;
    dir = detail::extractWorkingDirectoryFromText(
        firstNonEmpty({extractText(e.Content), e.Text, e.Message}));
    if (!dir.empty()) return dir;
  }
  return "";
}

// Keys the listing table and keeps the newer of two refs of one key.
class Table {
 public:
  void Add(TraceRef ref) {
    std::string key = ref.Key();
    auto it = refs_.find(key);
    if (it == refs_.end()) {
      refs_.emplace(std::move(key), std::move(ref));
    } else if (ref.UpdatedAtUnixMS > it->second.UpdatedAtUnixMS) {
      it->second = std::move(ref);
    }
  }
  std::vector<TraceRef> Sorted() {
    std::vector<TraceRef> out;
    out.reserve(refs_.size());
    for (auto& [key, ref] : refs_) out.push_back(std::move(ref));
    std::stable_sort(out.begin(), out.end(), [](const TraceRef& a, const TraceRef& b) {
      if (a.UpdatedAtUnixMS != b.UpdatedAtUnixMS) return a.UpdatedAtUnixMS < b.UpdatedAtUnixMS;
      return a.ID < b.ID;
    });
    return out;
  }

 private:
  std::map<std::string, TraceRef> refs_;
};

const Value* FindKanbanCard(const std::optional<Value>& board, std::string_view key) {
  if (!board) return nullptr;
  const Value* columns = board->Find("columns");
  if (columns == nullptr || !columns->is_array()) return nullptr;
  for (const Value& column : columns->items()) {
    const Value* cards = Member(&column, "cards");
    if (cards == nullptr || !cards->is_array()) continue;
    for (const Value& card : cards->items()) {
      if (card.is_object() && Str(&card, "id") == key) return &card;
    }
  }
  return nullptr;
}

bool ParseKanbanID(std::string_view id, std::string* workspace, std::string* key) {
  constexpr std::string_view kPrefix = "kanban:";
  if (id.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = id.substr(kPrefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  *workspace = std::string(rest.substr(0, colon));
  *key = std::string(rest.substr(colon + 1));
  return !workspace->empty() && !key->empty();
}

}  // namespace

namespace detail {

bool validPathSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

std::string normalizeTitleCandidate(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  if (out.size() > 80) out.resize(80);
  return out;
}

bool isLowSignalTitle(std::string_view text) {
  static const char* kLow[] = {"hi",         "hey",    "hello", "yo",       "thanks",
                               "thank you",  "ok",     "okay",  "continue", "please continue",
                               "keep going", "resume", "retry"};
  std::string t = Lower(Trim(text));
  if (t.empty()) return true;
  return std::any_of(std::begin(kLow), std::end(kLow), [&](const char* w) { return t == w; });
}

std::string normalizeDirectory(std::string_view raw) {
  std::string text = Trim(raw);
  if (text.empty()) return "";
  constexpr std::string_view kFile = "file://";
  if (text.compare(0, kFile.size(), kFile) != 0) return text;
  std::string rest = text.substr(kFile.size());
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (size_t q = rest.find('?'); q != std::string::npos) rest.resize(q);
  size_t slash = rest.find('/');
  std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto valid_escapes = [&](std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return false;
      i += 2;
    }
    return true;
  };
  if (!valid_escapes(host) || !valid_escapes(path)) return "";
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      decoded.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  return decoded;
}

std::string extractWorkingDirectoryFromText(std::string_view text) {
  constexpr std::string_view kHeading = "# Current Working Directory (";
  if (size_t at = text.find(kHeading); at != std::string_view::npos) {
    size_t start = at + kHeading.size();
    size_t close = text.find(')', start);
    if (close != std::string_view::npos) {
      return normalizeDirectory(text.substr(start, close - start));
    }
  }
  constexpr std::string_view kPhrase = "current working directory is now ";
  std::string lower = Lower(text);
  if (size_t at = lower.find(kPhrase); at != std::string::npos) {
    // The line is cut before the quotes are trimmed, so a quoted path
    // followed by more lines loses its closing quote too.
    std::string rest = Trim(text.substr(at + kPhrase.size()));
    if (size_t nl = rest.find_first_of("\n\r"); nl != std::string::npos) rest.resize(nl);
    size_t b = rest.find_first_not_of("'\"` ");
    size_t e = rest.find_last_not_of("'\"` ");
    rest = b == std::string::npos ? "" : rest.substr(b, e - b + 1);
    return normalizeDirectory(rest);
  }
  return "";
}

std::string extractDirectoryFromRecord(const Value* object) {
  if (object == nullptr || !object->is_object()) return "";
  std::vector<const Value*> candidates{object};
  for (auto key : {"metadata", "environment", "workspace"}) {
    const Value* v = object->Find(key);
    if (v != nullptr && v->is_object()) candidates.push_back(v);
  }
  for (const Value* c : candidates) {
    for (auto key : {"cwd", "currentWorkingDirectory", "workingDirectory", "workspacePath",
                     "workspaceRoot", "workspace_root", "projectPath", "projectDir", "root"}) {
      std::string dir = normalizeDirectory(Str(c, key));
      if (!dir.empty()) return dir;
    }
    std::string dir = extractWorkingDirectoryFromText(
        firstNonEmpty({extractText(Member(c, "content")), Str(c, "text"), Str(c, "message")}));
    if (!dir.empty()) return dir;
  }
  return "";
}

std::string extractTitle(const std::vector<Entry>& entries, const std::string& id) {
  std::optional<std::string> first;
  for (const Entry& e : entries) {
    if (Lower(Trim(e.Role)) != "user") continue;
    std::string text = firstNonEmpty({extractText(e.Content), e.Text, e.Message});
    std::string candidate = normalizeTitleCandidate(extractVisibleText("user", text));
    if (!isLowSignalTitle(candidate)) return candidate;
    if (!first) first = candidate;
  }
  if (first) return *first;
  return TaskFallbackTitle(id);
}

std::string extractKanbanSummary(const Value& session) {
  const Value* activity = Member(&session, "latestHookActivity");
  if (activity != nullptr && activity->is_object()) {
    std::string s = firstNonEmpty({Str(activity, "finalMessage"), Str(activity, "activityText")});
    if (!s.empty()) return s;
  }
  std::string state = Str(&session, "state");
  if (state.empty()) return "";
  std::replace(state.begin(), state.end(), '_', ' ');
  if (state[0] >= 'a' && state[0] <= 'z') state[0] = static_cast<char>(state[0] - 'a' + 'A');
  std::string out = state;
  if (std::string reason = Str(&session, "reviewReason"); !reason.empty()) {
    out += " (" + reason + ")";
  }
  if (std::string agent = Str(&session, "agentId"); !agent.empty()) out += " via " + agent;
  return out;
}

std::string extractKanbanError(const Value& session) {
  if (std::string w = Str(&session, "warningMessage"); !w.empty()) return w;
  std::string state = Lower(Str(&session, "state"));
  std::string reason = Lower(Str(&session, "reviewReason"));
  if (state == "failed" || reason == "error") return "Session failed.";
  if (state == "interrupted" || reason == "interrupted") return "Session interrupted.";
  return "";
}

}  // namespace detail

namespace {

// A ref of a raw-format file, or none when the file is missing, unreadable
// or holds no entries. A file that is not a regular one (a device, FIFO or
// socket, also behind a link) is listed unread, so that reading it fails and
// the pass reports it.
std::optional<TraceRef> BuildHistoryRef(const Store& store, std::string id, const std::string& file,
                                        const std::string& task_dir, std::string kind,
                                        std::string related_to) {
  auto info = sessionfs::Stat(file);
  if (!info) return std::nullopt;
  if (!info->IsRegular()) {
    TraceRef ref;
    ref.Title = id;
    ref.Preview = id;
    ref.ID = std::move(id);
    ref.Kind = std::move(kind);
    ref.SourcePath = file;
    ref.Directory = ResolveTaskDirectory(task_dir, {});
    ref.UpdatedAtUnixMS = info->ModTimeUnixMS();
    ref.RelatedTo = std::move(related_to);
    return ref;
  }
  auto entries = store.ReadEntries(file);
  if (!entries || entries->empty()) return std::nullopt;
  TraceRef ref;
  ref.Title = detail::extractTitle(*entries, id);
  ref.Preview = ref.Title;
  ref.ID = std::move(id);
  ref.Kind = std::move(kind);
  ref.SourcePath = file;
  ref.Directory = ResolveTaskDirectory(task_dir, *entries);
  ref.UpdatedAtUnixMS = ResolveTraceTimestamp(*entries, info->ModTimeUnixMS());
  ref.SizeBytes = info->size;
  ref.RelatedTo = std::move(related_to);
  return ref;
}

void CollectHistoryRefs(const Store& store, Table& table) {
  for (const std::string& tasks : store.TasksDirs) {
    auto listed = sessionfs::ReadDir(tasks);
    if (!listed) continue;
    int seen = 0;
    for (const auto& entry : *listed) {
      if (!entry.IsDir()) continue;
      if (++seen > kMaxDirs) break;
      if (!detail::validPathSegment(entry.name)) continue;
      std::string dir = Join(tasks, entry.name);
      if (auto ref = BuildHistoryRef(store, entry.name, Join(dir, "api_conversation_history.json"),
                                     dir, "history", "")) {
        table.Add(std::move(*ref));
      }
    }
  }
}

void CollectSessionRefs(const Store& store, Table& table) {
  auto listed = sessionfs::ReadDir(store.SessionsDir);
  if (!listed) return;
  constexpr std::string_view kSuffix = ".messages.json";
  int seen = 0;
  for (const auto& entry : *listed) {
    if (!entry.IsDir() || !detail::validPathSegment(entry.name)) continue;
    if (++seen > kMaxDirs) break;
    const std::string& sid = entry.name;
    std::string dir = Join(store.SessionsDir, sid);
    auto files = sessionfs::ReadDir(dir);
    if (!files) continue;
    std::optional<Value> meta = ReadJSONRecord(Join(dir, sid + ".json"));
    for (const auto& f : *files) {
      if (f.IsDir() || f.name.size() <= kSuffix.size() ||
          f.name.compare(f.name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        continue;
      }
      std::string base = f.name.substr(0, f.name.size() - kSuffix.size());
      if (!detail::validPathSegment(base)) continue;
      const bool own = base == sid;
      std::string id = own ? sid : "subagent:" + sid + ":" + base;
      auto ref = BuildHistoryRef(store, id, Join(dir, f.name), dir, "messages", own ? "" : sid);
      if (!ref) continue;
      if (own) {
        std::string title = detail::normalizeTitleCandidate(Str(meta ? &*meta : nullptr, "task"));
        if (!title.empty()) {
          ref->Title = title;
          ref->Preview = title;
        }
      } else {
        ref->RelationshipType = "subagent";
      }
      if (meta) {
        if (std::string d = detail::extractDirectoryFromRecord(&*meta); !d.empty()) {
          ref->Directory = d;
        }
      }
      table.Add(std::move(*ref));
    }
  }
}

void CollectKanbanRefs(const Store& store, Table& table) {
  auto listed = sessionfs::ReadDir(store.KanbanWorkspacesDir);
  if (!listed) return;
  for (const auto& entry : *listed) {
    if (!entry.IsDir() || !detail::validPathSegment(entry.name)) continue;
    std::string dir = Join(store.KanbanWorkspacesDir, entry.name);
    std::string sessions_path = Join(dir, "sessions.json");
    std::string board_path = Join(dir, "board.json");
    std::optional<Value> sessions = ReadJSONRecord(sessions_path);
    if (!sessions) continue;
    std::optional<Value> board = ReadJSONRecord(board_path);
    auto sessions_info = sessionfs::Stat(sessions_path);
    int accepted = 0;
    for (const auto& member : sessions->members()) {
      if (accepted >= kMaxDirs) break;
      const std::string& key = member.key;
      if (!detail::validPathSegment(key) || key.rfind("__home_agent__:", 0) == 0 ||
          !member.value.is_object()) {
        continue;
      }
      ++accepted;
      const Value& session = member.value;
      const Value* card = FindKanbanCard(board, key);
      TraceRef ref;
      ref.ID = "kanban:" + entry.name + ":" + key;
      ref.Kind = "kanban";
      ref.SourcePath = sessions_path;
      std::string prompt_title = detail::normalizeTitleCandidate(Str(card, "prompt"));
      ref.Title = !prompt_title.empty() ? prompt_title : TaskFallbackTitle(key);
      ref.UpdatedAtUnixMS = parseTimestampMS(FirstPresent({{&session, "updatedAt"},
                                                           {&session, "lastOutputAt"},
                                                           {&session, "startedAt"},
                                                           {card, "updatedAt"},
                                                           {card, "createdAt"}}),
                                             0);
      if (ref.UpdatedAtUnixMS == 0) {
        int64_t newest = sessions_info ? sessions_info->ModTimeUnixMS() : 0;
        if (auto b = sessionfs::Stat(board_path)) newest = std::max(newest, b->ModTimeUnixMS());
        ref.UpdatedAtUnixMS = newest;
      }
      ref.Preview =
          firstNonEmpty({detail::extractKanbanSummary(session), detail::extractKanbanError(session),
                         Str(card, "prompt"), ref.Title});
      ref.Directory = firstNonEmpty({detail::normalizeDirectory(Str(&session, "workspacePath")),
                                     detail::normalizeDirectory(Str(&session, "cwd"))});
      ref.SizeBytes = sessions_info ? sessions_info->size : 0;
      table.Add(std::move(ref));
    }
  }
}

}  // namespace

std::string ClineDir(const std::string& home) {
  std::string env = Trim(sys::GetenvOr("CLINE_DIR"));
  if (!env.empty()) return env;
  if (Blank(home)) return "";
  return Join(home, ".cline");
}

std::string DefaultClineDir() { return ClineDir(sys::GetenvOr("HOME")); }

std::string DefaultClineVSCodeStorageDir() {
  std::string home = sys::GetenvOr("HOME");
  if (Blank(home)) return "";
  std::string base = Trim(sys::GetenvOr("APPDATA"));
  if (base.empty()) {
    std::string xdg = Trim(sys::GetenvOr("XDG_CONFIG_HOME"));
    base = !xdg.empty() && xdg[0] == '/' ? xdg : Join(home, ".config");
  }
  return Join(Join(Join(Join(base, "Code"), "User"), "globalStorage"), kVSCodeExtensionID);
}

Result<Store> NewStore(const std::string& dir) {
  std::string root = Trim(dir);
  if (root.empty()) root = DefaultClineDir();
  if (Blank(root)) return errors::Errorf("Cline directory is empty");
  Store s;
  s.ClineDir = Clean(root);
  auto add = [&](const std::string& p) {
    if (Blank(p)) return;
    std::string c = Clean(p);
    if (std::find(s.TasksDirs.begin(), s.TasksDirs.end(), c) == s.TasksDirs.end()) {
      s.TasksDirs.push_back(c);
    }
  };
  add(Join(Join(s.ClineDir, "data"), "tasks"));
  add(Join(s.ClineDir, "tasks"));
  if (std::string vscode = DefaultClineVSCodeStorageDir(); !vscode.empty()) {
    add(Join(vscode, "tasks"));
  }
  s.SessionsDir = Join(Join(s.ClineDir, "data"), "sessions");
  s.KanbanWorkspacesDir = Join(Join(s.ClineDir, "kanban"), "workspaces");
  return s;
}

bool Store::Exists() const {
  auto is_dir = [](const std::string& p) {
    auto info = sessionfs::Stat(p);
    return info && info->IsDir();
  };
  if (is_dir(SessionsDir) || is_dir(KanbanWorkspacesDir)) return true;
  return std::any_of(TasksDirs.begin(), TasksDirs.end(), is_dir);
}

Result<std::vector<TraceRef>> Store::List() const {
  Table table;
  CollectSessionRefs(*this, table);
  CollectHistoryRefs(*this, table);
  CollectKanbanRefs(*this, table);
  return table.Sorted();
}

Result<std::vector<Entry>> Store::ReadEntries(const std::string& path) const {
  auto info = sessionfs::Stat(path);
  if (!info) return info.error();
  if (info->size > kMaxHistoryBytes) {
    return errors::Errorf("Cline history {} is {} bytes, over the {}-byte limit", path, info->size,
                          kMaxHistoryBytes);
  }
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return bytes.error();
  if (static_cast<int64_t>(bytes->size()) > kMaxHistoryBytes) {
    return errors::Errorf("Cline history {} is {} bytes, over the {}-byte limit", path,
                          bytes->size(), kMaxHistoryBytes);
  }
  return ParseEntries(*bytes, path);
}

Result<std::vector<Entry>> ParseEntries(std::string_view bytes, const std::string& path) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return errors::Wrap(parsed.error(), "parse Cline history {}", path);
  const Value* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    for (auto key : {"messages", "history", "entries"}) {
      const Value* v = parsed->Find(key);
      if (v != nullptr && v->is_array()) {
        list = v;
        break;
      }
    }
  }
  std::vector<Entry> out;
  if (list == nullptr) return out;
  int64_t order = 0;
  for (const Value& item : list->items()) {
    ++order;
    if (!item.is_object()) continue;
    out.push_back(ParseEntry(std::make_shared<const Value>(item), order));
  }
  return out;
}

Result<std::vector<Record>> Store::Read(const TraceRef& ref) const {
  if (ref.Kind != "kanban") {
    auto entries = ReadEntries(ref.SourcePath);
    if (!entries) return entries.error();
    return RecordsFromEntries(*entries, ref);
  }
  std::string workspace;
  std::string key;
  if (!ParseKanbanID(ref.ID, &workspace, &key)) {
    return errors::Errorf("invalid Cline kanban trace id {}", textquote::Quote(ref.ID));
  }
  std::string dir = Join(KanbanWorkspacesDir, workspace);
  std::optional<Value> sessions = ReadJSONRecord(Join(dir, "sessions.json"));
  const Value* session = sessions ? sessions->Find(key) : nullptr;
  if (session == nullptr || !session->is_object()) {
    return errors::Errorf("Cline kanban task {} not found", key);
  }
  std::optional<Value> board = ReadJSONRecord(Join(dir, "board.json"));
  const Value* card = FindKanbanCard(board, key);
  const int64_t start = parseTimestampMS(
      FirstPresent({{session, "startedAt"}, {card, "createdAt"}}), ref.UpdatedAtUnixMS);
  const int64_t end = parseTimestampMS(FirstPresent({{session, "updatedAt"},
                                                     {session, "lastOutputAt"},
                                                     {card, "updatedAt"},
                                                     {card, "createdAt"}}),
                                       ref.UpdatedAtUnixMS);
  Value raw = Value::Object();
  raw.Set("session", *session);
  raw.Set("card", card != nullptr ? *card : Value());
  auto shared = std::make_shared<const Value>(std::move(raw));
  const std::string model = firstNonEmpty({Str(session, "modelId"), Str(session, "model")});
  std::vector<Record> out;
  auto add = [&](std::string type, int64_t ts, std::string content) {
    Record r;
    r.Order = static_cast<int64_t>(out.size()) + 1;
    r.Type = std::move(type);
    r.TimestampMS = ts;
    r.Content = std::move(content);
    r.ModelID = model;
    r.Raw = shared;
    out.push_back(std::move(r));
  };
  if (const Value* prompt = Member(card, "prompt");
      prompt != nullptr && prompt->is_string() && !Blank(prompt->text())) {
    add("user_message", start, prompt->text());
  }
  if (std::string s = detail::extractKanbanSummary(*session); !s.empty()) {
    add("agent_text", end, std::move(s));
  }
  if (std::string e = detail::extractKanbanError(*session); !e.empty()) {
    add("agent_text", end, std::move(e));
  }
  return out;
}

}  // namespace wispen::clinesession
