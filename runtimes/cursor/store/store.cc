#include "runtimes/cursor/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"

namespace wispen::cursorsession {
namespace {

// Given to each open (a global vector would be built at every start).
constexpr std::string_view kPragma = "busy_timeout(1000)";

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

std::string JoinPath(std::string_view dir, std::string_view name, char sep = '/') {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != sep) out.push_back(sep);
  out += name;
  return out;
}

bool FileExists(const std::string& path) {
  if (Trim(path).empty()) return false;
  auto info = sessionfs::Stat(path);
  return info && info->IsRegular();
}

bool DirExists(const std::string& path) {
  if (Trim(path).empty()) return false;
  auto info = sessionfs::Stat(path);
  return info && info->IsDir();
}

Result<sqlite::Database> OpenGlobalStorage(const std::string& path) {
  if (auto s = sessionsqlite::CheckRegularStore(path); !s) {
    return errors::Wrap(s.error(), "open Cursor global storage");
  }
  auto db = sessionsqlite::OpenSQLite(path, {std::string(kPragma)});
  if (!db) return errors::Wrap(db.error(), "open Cursor global storage");
  return db;
}

// Single-row lookups on cursorDiskKV over one prepared statement.
class DBRower : public QueryRower {
 public:
  explicit DBRower(sqlite::Database& db) : db_(db) {}

  Result<std::optional<std::string>> QueryValue(std::string_view key) override {
    if (!stmt_) {
      auto st = db_.Prepare("SELECT value FROM cursorDiskKV WHERE key = ?");
      if (!st) return st.error();
      stmt_ = std::move(*st);
    }
    if (auto s = stmt_.Reset(); !s) return s.error();
    if (auto s = stmt_.BindText(1, key); !s) return s.error();
    auto row = stmt_.Step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>();
    std::string value = stmt_.Blob(0);
    (void)stmt_.Reset();
    return std::optional<std::string>(std::move(value));
  }

 private:
  sqlite::Database& db_;
  sqlite::Statement stmt_;
};

Result<std::vector<ConversationHeader>> ConversationHeaders(sqlite::Database& db,
                                                            const std::string& id,
                                                            const ComposerData& composer) {
  const auto log = composer.headerLogInfo();
  if (!composer.fullConversationHeadersOnly.empty() || !log.decoded || log.count <= 0 ||
      log.chunkCount <= 0) {
    return composer.fullConversationHeadersOnly;
  }
  auto st =
      db.Prepare("SELECT value FROM cursorDiskKV WHERE key >= ? AND key < ? ORDER BY key LIMIT ?");
  if (!st) return errors::Wrap(st.error(), "read conversation headers");
  if (auto s = st->BindAll(
          {"composerConvHeaders:" + id + ":", "composerConvHeaders:" + id + ";", log.chunkCount});
      !s) {
    return errors::Wrap(s.error(), "read conversation headers");
  }
  std::vector<ConversationHeader> headers;
  while (true) {
    auto row = st->Step();
    if (!row) return errors::Wrap(row.error(), "read conversation headers");
    if (!*row) break;
    auto v = json::Parse(st->Blob(0));
    if (!v || !v->is_array()) continue;
    for (const json::Value& item : v->items()) {
      if (!item.is_object()) continue;
      ConversationHeader h;
      if (const json::Value* b = item.Find("bubbleId"); b != nullptr && b->is_string()) {
        h.bubbleId = b->text();
      }
      if (const json::Value* t = item.Find("type"); t != nullptr && t->is_number()) {
        h.type = int64From(t);
      }
      headers.push_back(std::move(h));
    }
  }
  if (static_cast<int64_t>(headers.size()) > log.count) {
    headers.resize(static_cast<size_t>(log.count));
  }
  return headers;
}

struct ComposerListing {
  std::vector<TraceRef> refs;
  std::set<std::string> known;
  std::optional<Error> error;
};

ComposerListing ListGlobalStorage(const std::string& path) {
  ComposerListing out;
  if (!FileExists(path)) return out;
  auto db = OpenGlobalStorage(path);
  if (!db) {
    out.error = db.error();
    return out;
  }
  std::vector<Error> errs;
  {
    auto st = db->Prepare("SELECT key, value FROM cursorDiskKV WHERE key >= ? AND key < ?");
    if (st) {
      if (auto s = st->BindAll({std::string("composerData:"), std::string("composerData;")}); !s) {
        st = s.error();
      }
    }
    if (!st) {
      out.error = errors::Wrap(st.error(), "read Cursor composers");
      (void)db->Close();
      return out;
    }
    DBRower rower(*db);
    while (true) {
      auto row = st->Step();
      if (!row) {
        errs.push_back(errors::Wrap(row.error(), "read Cursor composers"));
        break;
      }
      if (!*row) break;
      const std::string key = st->Text(0);
      const std::string value = st->Blob(1);
      const std::string id = detail::normalizeTraceID(
          std::string_view(key).substr(std::string_view("composerData:").size()));
      if (id.empty() || value.size() <= 10) continue;
      auto composer = DecodeComposer(value);
      if (!composer) continue;
      auto headers = ConversationHeaders(*db, id, *composer);
      if (!headers) {
        out.known.insert(id);
        errs.push_back(errors::Wrap(headers.error(), "Cursor composer {}", id));
        continue;
      }
      if (headers->empty()) {
        const auto log = composer->headerLogInfo();
        if (log.decoded && log.count > 0) out.known.insert(id);
        continue;
      }
      out.known.insert(id);
      TraceRef r;
      r.ID = id;
      r.Kind = std::string(kGlobalStorage);
      r.SourcePath = "global:" + id;
      r.Preview = detail::composerPreview(*composer);
      r.Title = TrimUnicode(composer->name).empty() ? r.Preview : composer->name;
      r.Workspace = detail::resolveComposerWorkspace(&rower, id, *composer);
      r.UpdatedAtUnixMS =
          composer->lastUpdatedAt != 0 ? composer->lastUpdatedAt : composer->createdAt;
      r.CreatedAtUnixMS = composer->createdAt;
      r.SizeBytes = static_cast<int64_t>(value.size());
      out.refs.push_back(std::move(r));
    }
  }
  (void)db->Close();
  if (!errs.empty()) out.error = errs.size() == 1 ? errs[0] : errors::Join(errs);
  return out;
}

struct TranscriptEntry {
  std::string TraceID;
  std::string Path;
  sessionfs::FileInfo Info;
  std::string RelatedTo;
  std::string RelationshipType;
};

// A listed regular file with a transcript name, with its status.
std::optional<TranscriptEntry> EntryFor(const std::string& dir, const sessionfs::DirEntry& e) {
  if (!S_ISREG(e.type) || !detail::isTranscriptFilename(e.name)) return std::nullopt;
  const std::string path = JoinPath(dir, e.name);
  auto info = sessionfs::Stat(path);
  if (!info || !info->IsRegular()) return std::nullopt;
  return TranscriptEntry{detail::traceIDFromFilename(e.name), path, *info, "", ""};
}

void ListSubagentTranscriptEntries(const std::string& dir, const std::string& parent,
                                   std::vector<TranscriptEntry>& out) {
  auto entries = sessionfs::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto t = EntryFor(dir, e);
    if (!t) continue;
    t->RelatedTo = parent;
    t->RelationshipType = "subagent";
    out.push_back(std::move(*t));
  }
}

std::vector<TranscriptEntry> ListTranscriptFiles(const std::string& dir) {
  std::vector<TranscriptEntry> out;
  auto entries = sessionfs::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (S_ISREG(e.type)) {
      if (auto t = EntryFor(dir, e)) out.push_back(std::move(*t));
      continue;
    }
    if (!e.IsDir()) continue;
    const std::string session_dir = JoinPath(dir, e.name);
    auto inner = sessionfs::ReadDir(session_dir);
    if (!inner) continue;
    for (const auto& f : *inner) {
      if (auto t = EntryFor(session_dir, f)) out.push_back(std::move(*t));
    }
    ListSubagentTranscriptEntries(JoinPath(session_dir, "subagents"),
                                  detail::normalizeTraceID(e.name), out);
  }
  return out;
}

std::pair<std::vector<TraceRef>, std::optional<Error>> ListTranscripts(const std::string& dir,
                                                                       bool previews) {
  std::vector<TraceRef> refs;
  if (!DirExists(dir)) return {refs, std::nullopt};
  auto projects = sessionfs::ReadDir(dir);
  if (!projects) {
    if (errors::Is(projects.error(), sys::ErrNotExist)) return {refs, std::nullopt};
    return {refs, errors::Wrap(projects.error(), "read Cursor projects directory")};
  }
  for (const auto& p : *projects) {
    if (!p.IsDir()) continue;
    const std::string workspace = detail::resolveDashEncodedProjectDirectory(p.name);
    for (TranscriptEntry& t :
         ListTranscriptFiles(JoinPath(JoinPath(dir, p.name), "agent-transcripts"))) {
      TraceRef r;
      r.ID = detail::normalizeTraceID(t.TraceID);
      r.Kind = std::string(kAgentTranscript);
      r.SourcePath = t.Path;
      if (previews) r.Preview = detail::transcriptPreview(t.Path);
      r.Title = !TrimUnicode(r.Preview).empty()
                    ? r.Preview
                    : "Cursor session " + std::string(CutUTF8(t.TraceID, 12));
      r.Workspace = workspace;
      r.UpdatedAtUnixMS = t.Info.ModTimeUnixMS();
      r.CreatedAtUnixMS = detail::birthUnixMS(t.Path, r.UpdatedAtUnixMS);
      r.SizeBytes = t.Info.size;
      r.RelationshipType = t.RelationshipType;
      r.RelatedTo = t.RelatedTo;
      refs.push_back(std::move(r));
    }
  }
  return {refs, std::nullopt};
}

std::vector<TraceRef> WithoutTranscriptTwins(std::vector<TraceRef> transcripts,
                                             std::vector<TraceRef>& composers,
                                             const std::set<std::string>& known) {
  if (known.empty()) return transcripts;
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < composers.size(); ++i) by_id[composers[i].ID] = i;
  std::vector<TraceRef> kept;
  for (TraceRef& t : transcripts) {
    if (known.count(t.ID) == 0) {
      kept.push_back(std::move(t));
      continue;
    }
    if (t.RelationshipType.empty()) continue;
    auto it = by_id.find(t.ID);
    if (it == by_id.end()) continue;
    composers[it->second].RelatedTo = t.RelatedTo;
    composers[it->second].RelationshipType = t.RelationshipType;
  }
  return kept;
}

Result<std::vector<Record>> ReadGlobalStorage(const std::string& db_path, const TraceRef& ref) {
  auto db = OpenGlobalStorage(db_path);
  if (!db) return db.error();
  std::string id = ref.SourcePath;
  if (id.starts_with("global:")) id.erase(0, 7);
  if (id.empty()) id = ref.ID;
  std::vector<Record> records;
  {
    DBRower rower(*db);
    auto value = rower.QueryValue("composerData:" + id);
    if (!value) return value.error();
    if (!*value) return Error(ErrNoRows);
    auto composer = DecodeComposer(**value);
    if (!composer) return composer.error();
    value->reset();
    auto headers = ConversationHeaders(*db, id, *composer);
    if (!headers) return headers.error();
    const std::string model = composer->modelName.value_or("");
    int64_t next = 1;
    for (const ConversationHeader& h : *headers) {
      auto got = rower.QueryValue("bubbleId:" + id + ":" + h.bubbleId);
      if (!got || !*got) continue;
      auto bubble = DecodeBubble(**got);
      if (!bubble) continue;
      AppendBubbleRecords(&rower, h.bubbleId, *bubble, model, next, records);
    }
    if (auto c = CompactionRecord(*composer, ref.UpdatedAtUnixMS)) records.push_back(std::move(*c));
  }
  (void)db->Close();
  return records;
}

Result<std::vector<Record>> ReadTranscript(const TraceRef& ref) {
  auto bytes = sessionfs::ReadFile(ref.SourcePath);
  if (!bytes) return bytes.error();
  std::vector<json::Value> entries = parseTranscriptRecords(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  return TranscriptRecords(entries, ref.UpdatedAtUnixMS);
}

std::optional<Error> JoinErrors(const std::optional<Error>& a, const std::optional<Error>& b) {
  if (a && b) return errors::Join({*a, *b});
  if (a) return a;
  return b;
}

}  // namespace

namespace {

std::string CLIConfigDir() {
  std::string v(sys::TrimSpace(sys::GetenvOr("CURSOR_CONFIG_DIR")));
  if (!v.empty()) return v;
  std::string xdg(sys::TrimSpace(sys::GetenvOr("XDG_CONFIG_HOME")));
  if (!xdg.empty()) return (std::filesystem::path(xdg) / "cursor").string();
  std::string home(sys::TrimSpace(sys::GetenvOr("HOME")));
  if (!home.empty()) return (std::filesystem::path(home) / ".cursor").string();
  return "";
}

}  // namespace

bool HasCLIChat(const std::string& resolved_dir, const std::string& chat_id) {
  std::string config = CLIConfigDir();
  if (config.empty()) return false;
  std::string hash = crypto::Hex(crypto::Md5(resolved_dir));
  struct stat st {};
  std::string db =
      (std::filesystem::path(config) / "chats" / hash / chat_id / "store.db").string();
  return ::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace detail {

std::string LinuxGlobalDBPath(std::string_view xdg_config_home, std::string_view home) {
  if (!Trim(xdg_config_home).empty()) {
    return JoinPath(Trim(xdg_config_home), "Cursor/User/globalStorage/state.vscdb");
  }
  if (Trim(home).empty()) return "";
  return JoinPath(home, ".config/Cursor/User/globalStorage/state.vscdb");
}

std::string WindowsGlobalDBPath(std::string_view app_data, std::string_view home) {
  if (Trim(home).empty()) return "";
  std::string base = Trim(app_data);
  if (base.empty()) base = JoinPath(JoinPath(home, "AppData", '\\'), "Roaming", '\\');
  return JoinPath(base, "Cursor\\User\\globalStorage\\state.vscdb", '\\');
}

}  // namespace detail

std::string DefaultGlobalDBPath() {
#if defined(_WIN32)
  return detail::WindowsGlobalDBPath(sys::GetenvOr("APPDATA"), sys::GetenvOr("USERPROFILE"));
#elif defined(__APPLE__)
  const std::string home = sys::GetenvOr("HOME");
  if (Trim(home).empty()) return "";
  return JoinPath(home, "Library/Application Support/Cursor/User/globalStorage/state.vscdb");
#else
  return detail::LinuxGlobalDBPath(sys::GetenvOr("XDG_CONFIG_HOME"), sys::GetenvOr("HOME"));
#endif
}

std::string DefaultProjectsDir() {
  const std::string home = sys::GetenvOr("HOME");
  if (Trim(home).empty()) return "";
  return JoinPath(home, ".cursor/projects");
}

Result<Store> NewStore(const std::string& global_db_path, const std::string& projects_dir) {
  Store s;
  s.GlobalDBPath = Trim(global_db_path).empty() ? DefaultGlobalDBPath() : global_db_path;
  s.ProjectsDir = Trim(projects_dir).empty() ? DefaultProjectsDir() : projects_dir;
  return s;
}

bool Store::Exists() const { return FileExists(GlobalDBPath) || DirExists(ProjectsDir); }

std::pair<std::vector<TraceRef>, std::optional<Error>> Store::list(bool drop_twins) const {
  ComposerListing composers = ListGlobalStorage(GlobalDBPath);
  auto [transcripts, terr] = ListTranscripts(ProjectsDir, Previews);
  if (drop_twins) {
    transcripts = WithoutTranscriptTwins(std::move(transcripts), composers.refs, composers.known);
  }
  std::vector<TraceRef> all = std::move(composers.refs);
  for (TraceRef& t : transcripts) all.push_back(std::move(t));
  std::stable_sort(all.begin(), all.end(), [](const TraceRef& a, const TraceRef& b) {
    if (a.UpdatedAtUnixMS != b.UpdatedAtUnixMS) return a.UpdatedAtUnixMS < b.UpdatedAtUnixMS;
    return a.ID < b.ID;
  });
  return {std::move(all), JoinErrors(composers.error, terr)};
}

std::pair<std::vector<TraceRef>, std::optional<Error>> Store::List() const { return list(false); }

std::pair<std::vector<TraceRef>, std::optional<Error>> Store::ListCollected() const {
  return list(true);
}

Result<std::vector<Record>> Store::Read(const TraceRef& ref) const {
  if (ref.Kind == kGlobalStorage) return ReadGlobalStorage(GlobalDBPath, ref);
  if (ref.Kind == kAgentTranscript) return ReadTranscript(ref);
  return std::vector<Record>{};
}

Result<std::vector<Record>> ReadAgentTranscript(const std::string& path) {
  TraceRef ref;
  ref.Kind = std::string(kAgentTranscript);
  ref.SourcePath = path;
  return ReadTranscript(ref);
}

Result<std::string> CachedAccountEmail(const std::string& global_db_path) {
  const std::string path = Trim(global_db_path).empty() ? DefaultGlobalDBPath() : global_db_path;
  if (!FileExists(path)) return std::string();
  auto db = OpenGlobalStorage(path);
  if (!db) return db.error();
  std::optional<std::string> value;
  Status q = db->Query("SELECT value FROM ItemTable WHERE key = ?",
                       {std::string("cursorAuth/cachedEmail")},
                       [&](const sqlite::Statement& st) -> Status {
                         if (!value) value = st.Blob(0);
                         return {};
                       });
  (void)db->Close();
  if (!q) {
    if (q.error().Message().find("no such table") != std::string::npos) return std::string();
    return errors::Wrap(q.error(), "read Cursor account email");
  }
  if (!value) return std::string();
  std::string text = Trim(*value);
  if (text.starts_with("\"")) {
    auto v = json::Parse(text);
    if (v && v->is_string()) text = Trim(v->text());
  }
  if (text.find('@') == std::string::npos || text.find_first_of(" \t\r\n") != std::string::npos) {
    return std::string();
  }
  return text;
}

}  // namespace wispen::cursorsession
