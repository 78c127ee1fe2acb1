#include "runtimes/opencode/store/store.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "internal/sessionfs/order.h"
#include "runtimes/opencode/store/opencodesession_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::opencodesession {

namespace {

namespace fs = std::filesystem;
using json::Value;

// Given to each open (a global vector would be built at every start).
constexpr std::string_view kPragma = "query_only(1)";
constexpr int64_t kSessionLimit = 10000;
constexpr int64_t kMaxSessionFile = 1048576;

using detail::Join;

using detail::Blank;

// The first text that is not blank, unchanged; empty when all are.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!Blank(t)) return std::string(t);
  }
  return "";
}

bool FileExists(const std::string& path) {
  auto info = sessionfs::Stat(path);
  return info && info->IsRegular();
}

bool DirExists(const std::string& path) {
  auto info = sessionfs::Stat(path);
  return info && info->IsDir();
}

std::string WithoutJSONSuffix(std::string_view name) {
  if (name.ends_with(".json")) name.remove_suffix(5);
  return std::string(name);
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

Value ReadObject(const std::string& path) {
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return Value::Object();
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return Value::Object();
  return std::move(*v);
}

using detail::Member;

bool SQLiteTableExists(sqlite::Database& db, std::string_view name) {
  bool found = false;
  Status q = db.Query("SELECT name FROM sqlite_master WHERE type='table' AND name = ?",
                      {std::string(name)}, [&](const sqlite::Statement&) -> Status {
                        found = true;
                        return {};
                      });
  return q && found;
}

std::set<std::string> SQLiteColumns(sqlite::Database& db, std::string_view table) {
  auto cols = sqlite::TableColumns(db, table);
  if (!cols) return {};
  return *cols;
}

// The select list of `wanted` columns, a missing one as "NULL AS name". The
// names are fixed here, never taken from outside.
std::string SelectList(const std::set<std::string>& have,
                       std::initializer_list<std::string_view> wanted) {
  std::string out;
  for (auto name : wanted) {
    if (!out.empty()) out += ", ";
    if (have.count(std::string(name)) == 0) out += "NULL AS ";
    out += name;
  }
  return out;
}

// An integer column: NULL as nullopt; a text that is no integer fails the
// row's scan.
bool ScanInt(const sqlite::Statement& row, int col, int64_t& out) {
  out = 0;
  switch (row.Type(col)) {
    case sqlite::ColumnType::kNull:
      return true;
    case sqlite::ColumnType::kText:
    case sqlite::ColumnType::kBlob: {
      const std::string t = row.Text(col);
      Value v = Value::String(t);
      // A text column must hold a plain integer.
      const std::string_view s = sys::TrimSpace(t);
      if (s.empty()) return false;
      for (size_t i = 0; i < s.size(); ++i) {
        if (!(std::isdigit(static_cast<unsigned char>(s[i])) || (i == 0 && s[i] == '-'))) {
          return false;
        }
      }
      out = intFromAny(&v);
      return true;
    }
    default:
      out = row.Int(col);
      return true;
  }
}

using Listing = std::pair<std::vector<TraceRef>, std::optional<Error>>;

Listing ListSQLiteTable(sqlite::Database& db, std::string_view table, const std::string& db_path,
                        std::string_view word) {
  Listing out;
  const std::string sql = "SELECT " +
                          SelectList(SQLiteColumns(db, table),
                                     {"id", "title", "directory", "project_worktree",
                                      "time_created", "time_updated", "parent_id"}) +
                          " FROM " + std::string(table) +
                          " ORDER BY COALESCE(time_updated, time_created, 0) DESC LIMIT ?";
  int64_t size = 0;
  if (auto info = sessionfs::Stat(db_path)) size = info->size;
  Status q = db.Query(sql, {kSessionLimit}, [&](const sqlite::Statement& row) -> Status {
    if (row.IsNull(0)) return {};
    int64_t created = 0;
    int64_t updated = 0;
    if (!ScanInt(row, 4, created) || !ScanInt(row, 5, updated)) return {};
    TraceRef ref;
    ref.ID = row.Text(0);
    if (Blank(ref.ID)) return {};
    ref.Kind = std::string(kSQLite);
    ref.SourcePath = db_path;
    const std::string title = row.Text(1);
    ref.Title = FirstNonBlank({title, "Untitled Session"});
    ref.Preview = FirstNonBlank({title, "(No preview)"});
    ref.Directory = FirstNonBlank({row.Text(2), row.Text(3)});
    ref.CreatedAtUnixMS = toMillis(created);
    ref.UpdatedAtUnixMS = toMillis(updated != 0 ? updated : created);
    ref.RelatedTo = row.Text(6);
    if (!ref.RelatedTo.empty()) ref.RelationshipType = "subagent";
    ref.SizeBytes = size;
    out.first.push_back(std::move(ref));
    return {};
  });
  if (!q) out.second = errors::Wrap(q.error(), "read {} sessions", word);
  return out;
}

std::string LegacyProjectDirectory(const std::string& file) {
  const Value obj = ReadObject(file);
  return FirstNonBlank({stringFromAny(Member(&obj, "worktree")),
                        stringFromAny(Member(&obj, "directory")),
                        stringFromAny(Member(&obj, "name"))});
}

// A session, message or part file decoded; the id falls back to the file's
// name without ".json". An unreadable file gives an empty id.
struct LegacyFile {
  Value obj;
  bool read = false;
};

LegacyFile ReadLegacyFile(const std::string& file) {
  LegacyFile out;
  auto bytes = sessionfs::ReadFile(file);
  if (!bytes) return out;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return out;
  out.obj = std::move(*v);
  out.read = true;
  return out;
}

opencodeMessage ReadLegacyMessage(const std::string& file) {
  LegacyFile f = ReadLegacyFile(file);
  if (!f.read) return {};
  opencodeMessage m = messageFromMap(f.obj);
  m.ID = FirstNonBlank({m.ID, WithoutJSONSuffix(BaseName(file))});
  return m;
}

opencodePart ReadLegacyPart(const std::string& file) {
  LegacyFile f = ReadLegacyFile(file);
  if (!f.read) return {};
  opencodePart p = partFromMap(f.obj);
  p.ID = FirstNonBlank({p.ID, WithoutJSONSuffix(BaseName(file))});
  return p;
}

bool Archived(const Value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->AsBool();
  return v->is_string() && sys::EqualFold(v->text(), "true");
}

std::optional<TraceRef> ReadLegacySessionRef(const std::string& file,
                                             const std::string& project_dir) {
  auto info = sessionfs::Stat(file);
  if (!info || info->IsDir() || info->size > kMaxSessionFile) return std::nullopt;
  LegacyFile f = ReadLegacyFile(file);
  if (!f.read) return std::nullopt;
  opencodeMessage session = messageFromMap(f.obj);
  session.ID = FirstNonBlank({session.ID, WithoutJSONSuffix(BaseName(file))});
  if (session.ID.empty()) return std::nullopt;
  const Value* times = Member(&f.obj, "time");
  if (times != nullptr && !times->is_object()) times = nullptr;
  if (Archived(Member(times, "archived"))) return std::nullopt;
  const int64_t created =
      session.Time.Created != 0 ? session.Time.Created : info->ModTimeUnixMS();
  int64_t updated = session.Time.Completed;
  if (updated == 0) updated = intFromAny(Member(times, "updated"));
  if (updated == 0) updated = created;
  TraceRef ref;
  ref.ID = session.ID;
  ref.Kind = std::string(kLegacy);
  ref.SourcePath = file;
  const std::string title = stringFromAny(Member(&f.obj, "title"));
  ref.Title = FirstNonBlank({title, "Untitled Session"});
  ref.Preview = FirstNonBlank({title, "(No preview)"});
  ref.Directory = FirstNonBlank({project_dir, stringFromAny(Member(&f.obj, "directory"))});
  ref.CreatedAtUnixMS = toMillis(created);
  ref.UpdatedAtUnixMS = toMillis(updated);
  ref.SizeBytes = info->size;
  ref.RelatedTo = stringFromAny(Member(&f.obj, "parentID"));
  if (ref.RelatedTo.empty()) ref.RelatedTo = stringFromAny(Member(&f.obj, "parent_id"));
  if (!ref.RelatedTo.empty()) ref.RelationshipType = "subagent";
  return ref;
}

// The session's messages (ORDER BY creation, then id) with the id and
// creation time falling back to the row's columns.
Result<std::vector<opencodeMessage>> ReadSQLiteMessages(sqlite::Database& db,
                                                        const std::string& session_id,
                                                        std::string_view word) {
  std::vector<opencodeMessage> out;
  const std::string sql =
      "SELECT " +
      SelectList(SQLiteColumns(db, "message"), {"id", "session_id", "time_created", "data"}) +
      " FROM message WHERE session_id = ? ORDER BY COALESCE(time_created, 0), id";
  Status q = db.Query(sql, {session_id}, [&](const sqlite::Statement& row) -> Status {
    int64_t created = 0;
    if (!ScanInt(row, 2, created)) return {};
    opencodeMessage m = parseMessageJSON(row.Text(3));
    m.ID = FirstNonBlank({m.ID, row.Text(0)});
    m.SessionID = FirstNonBlank({m.SessionID, row.Text(1), session_id});
    if (m.Time.Created == 0) m.Time.Created = toMillis(created);
    out.push_back(std::move(m));
    return {};
  });
  if (!q) return errors::Wrap(q.error(), "read {} messages", word);
  return out;
}

Result<PartsByMessage> ReadSQLiteParts(sqlite::Database& db, const std::string& session_id,
                                       std::string_view word) {
  PartsByMessage out;
  const std::string sql =
      "SELECT " +
      SelectList(SQLiteColumns(db, "part"),
                 {"id", "message_id", "session_id", "time_created", "data"}) +
      " FROM part WHERE session_id = ? ORDER BY COALESCE(time_created, 0), id";
  Status q = db.Query(sql, {session_id}, [&](const sqlite::Statement& row) -> Status {
    int64_t created = 0;
    if (!ScanInt(row, 3, created)) return {};
    opencodePart p = parsePartJSON(row.Text(4));
    p.ID = FirstNonBlank({p.ID, row.Text(0)});
    p.MessageID = FirstNonBlank({p.MessageID, row.Text(1)});
    p.SessionID = FirstNonBlank({p.SessionID, row.Text(2), session_id});
    p.TimeCreated = toMillis(created);
    out[p.MessageID].push_back(std::move(p));
    return {};
  });
  if (!q) return errors::Wrap(q.error(), "read {} parts", word);
  return out;
}

void SortRefs(std::vector<TraceRef>& refs) {
  sessionfs::SortOldestFirst(refs, &TraceRef::UpdatedAtUnixMS, &TraceRef::ID);
}

}  // namespace

bool IsKilo(std::string_view harness) { return harness == "kilo_code"; }

std::string Store::Word() const { return IsKilo(harness_) ? "kilo" : "opencode"; }

Result<Store> NewStoreForHarness(const std::string& path, const std::string& harness) {
  Store s;
  s.harness_ = harness.empty() ? "opencode" : harness;
  const std::string word = s.Word();
  if (Blank(path)) {
    s.DataDir = DefaultDataDirFor(s.harness_);
    if (s.DataDir.empty()) return Error(word + " data directory is empty");
    s.SQLitePath = detail::defaultDBPathFor(s.DataDir, s.harness_);
    s.LegacyStorageDir = Join(s.DataDir, "storage");
    return s;
  }
  const std::string clean = detail::cleanPath(path);
  if (clean.ends_with(".db")) {
    s.SQLitePath = clean;
    s.DataDir = fs::path(clean).parent_path().string();
    if (s.DataDir.empty()) s.DataDir = ".";
  } else {
    s.DataDir = clean;
    s.SQLitePath = Join(clean, IsKilo(s.harness_) ? "kilo.db" : "opencode.db");
  }
  s.LegacyStorageDir = Join(s.DataDir, "storage");
  return s;
}

bool Store::Exists() const { return FileExists(SQLitePath) || DirExists(LegacyStorageDir); }

Listing Store::List() const {
  Listing sqlite = listSQLite();
  Listing legacy = listLegacy();
  std::vector<TraceRef> out = std::move(sqlite.first);
  std::set<std::string> ids;
  for (const TraceRef& r : out) ids.insert(r.ID);
  for (TraceRef& r : legacy.first) {
    if (ids.count(r.ID) == 0) out.push_back(std::move(r));
  }
  SortRefs(out);
  std::vector<Error> errs;
  if (sqlite.second) errs.push_back(*sqlite.second);
  if (legacy.second) errs.push_back(*legacy.second);
  std::optional<Error> err;
  if (errs.size() == 1) err = errs[0];
  if (errs.size() > 1) err = errors::Join(errs);
  return {std::move(out), err};
}

Listing Store::listSQLite() const {
  Listing out;
  if (!FileExists(SQLitePath)) return out;
  auto db = sessionsqlite::OpenSQLite(SQLitePath, {std::string(kPragma)});
  if (!db) {
    out.second = errors::Wrap(db.error(), "open {} sqlite", Word());
    return out;
  }
  std::set<std::string> seen;
  for (std::string_view table : {"session_v2", "session"}) {
    if (!SQLiteTableExists(*db, table)) continue;
    Listing got = ListSQLiteTable(*db, table, SQLitePath, Word());
    for (TraceRef& r : got.first) {
      if (seen.insert(r.ID).second) out.first.push_back(std::move(r));
    }
    if (got.second) {
      out.second = got.second;
      break;
    }
  }
  return out;
}

Listing Store::listLegacy() const {
  Listing out;
  const std::string sessions = Join(LegacyStorageDir, "session");
  if (!DirExists(sessions)) return out;
  auto projects = sessionfs::ReadDir(sessions);
  if (!projects) {
    if (!errors::Is(projects.error(), sys::ErrNotExist)) {
      out.second = errors::Wrap(projects.error(), "read {} legacy sessions", Word());
    }
    return out;
  }
  for (const sessionfs::DirEntry& project : *projects) {
    if (!project.IsDir()) continue;
    const std::string project_dir =
        LegacyProjectDirectory(Join(Join(LegacyStorageDir, "project"), project.name + ".json"));
    const std::string folder = Join(sessions, project.name);
    auto files = sessionfs::ReadDir(folder);
    if (!files) continue;
    for (const sessionfs::DirEntry& f : *files) {
      if (f.IsDir() || !f.name.ends_with(".json")) continue;
      if (auto ref = ReadLegacySessionRef(Join(folder, f.name), project_dir)) {
        out.first.push_back(std::move(*ref));
      }
    }
  }
  return out;
}

Result<std::vector<Record>> Store::Read(const TraceRef& ref) const {
  if (ref.Kind == kLegacy) return readLegacy(ref);
  if (ref.Kind == kSQLite) return readSQLite(ref);
  return errors::Errorf("unknown {} source kind {}", Word(), textquote::Quote(ref.Kind));
}

Result<std::vector<Record>> Store::readSQLite(const TraceRef& ref) const {
  auto db = sessionsqlite::OpenSQLite(SQLitePath, {std::string(kPragma)});
  if (!db) return errors::Wrap(db.error(), "open {} sqlite", Word());
  std::vector<Record> records;
  int64_t latest = 0;
  if (SQLiteTableExists(*db, "message") && SQLiteTableExists(*db, "part")) {
    auto messages = ReadSQLiteMessages(*db, ref.ID, Word());
    if (!messages) return messages.error();
    auto parts = ReadSQLiteParts(*db, ref.ID, Word());
    if (!parts) return parts.error();
    records = recordsFromMessages(*messages, *parts);
    for (const opencodeMessage& m : *messages) {
      latest = std::max({latest, m.Time.Created, m.Time.Completed});
    }
    for (const auto& [id, list] : *parts) {
      for (const opencodePart& p : list) latest = std::max(latest, p.TimeCreated);
    }
  }
  if (SQLiteTableExists(*db, "session_message")) {
    auto more = readSessionMessages(*db, ref.ID, Word(), latest,
                                    static_cast<int64_t>(records.size()) + 1);
    if (!more) return more.error();
    for (Record& r : *more) records.push_back(std::move(r));
  }
  return records;
}

Result<std::vector<Record>> Store::readLegacy(const TraceRef& ref) const {
  opencodeMessage session = ReadLegacyMessage(ref.SourcePath);
  if (session.ID.empty()) {
    return errors::Errorf("read {} legacy session {}", Word(), ref.SourcePath);
  }
  const std::string message_dir = Join(Join(LegacyStorageDir, "message"), session.ID);
  auto entries = sessionfs::ReadDir(message_dir);
  if (!entries) {
    if (errors::Is(entries.error(), sys::ErrNotExist)) return std::vector<Record>{};
    return entries.error();
  }
  std::vector<opencodeMessage> messages;
  for (const sessionfs::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".json")) continue;
    opencodeMessage m = ReadLegacyMessage(Join(message_dir, e.name));
    if (m.ID.empty()) continue;
    messages.push_back(std::move(m));
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const opencodeMessage& a, const opencodeMessage& b) {
                     if (a.Time.Created != b.Time.Created) return a.Time.Created < b.Time.Created;
                     return a.ID < b.ID;
                   });
  PartsByMessage parts;
  for (const opencodeMessage& m : messages) {
    const std::string part_dir = Join(Join(LegacyStorageDir, "part"), m.ID);
    auto files = sessionfs::ReadDir(part_dir);
    if (!files) continue;
    std::vector<sessionfs::DirEntry> sorted = *files;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const sessionfs::DirEntry& a, const sessionfs::DirEntry& b) {
                       return detail::naturalLess(a.name, b.name);
                     });
    for (const sessionfs::DirEntry& f : sorted) {
      if (f.IsDir() || !f.name.ends_with(".json")) continue;
      opencodePart p = ReadLegacyPart(Join(part_dir, f.name));
      if (p.ID.empty()) continue;
      p.MessageID = FirstNonBlank({p.MessageID, m.ID});
      parts[m.ID].push_back(std::move(p));
    }
  }
  return recordsFromMessages(messages, parts);
}

namespace detail {

int64_t firstNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return 0;
  int64_t n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const int d = s[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return std::numeric_limits<int64_t>::max();
    }
    n = n * 10 + d;
  }
  return n;
}

bool naturalLess(std::string_view a, std::string_view b) {
  const int64_t na = firstNumber(a);
  const int64_t nb = firstNumber(b);
  if (na != nb) return na < nb;
  return a < b;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  if (out.empty()) return ".";
  return out;
}

}  // namespace detail

}  // namespace wispen::opencodesession
