// The agent database OpenClaw keeps from 2026.9
// (agents/<profile>/agent/openclaw-agent.sqlite): its session windows as
// trace references and a session's transcript rows as entries. The rows hold
// the entries of the older JSON Lines files, as text or compressed with zstd.
// Only the session tables are read; the same file holds the agent's model
// credentials, which nothing here selects.

#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/sqlite/sqlite.h"
#include "lib/unzstd/unzstd.h"
#include "runtimes/openclaw/store/store.h"

namespace wispen::openclawsession::detail {

namespace {

constexpr std::string_view kDatabasePragma = "busy_timeout(2000)";

Result<sqlite::Database> OpenAgentDatabase(const std::string& db_path) {
  if (auto s = sessionsqlite::CheckRegularStore(db_path); !s) {
    return errors::Wrap(s.error(), "open OpenClaw agent database");
  }
  auto db = sessionsqlite::OpenSQLite(db_path, {std::string(kDatabasePragma)});
  if (!db) return errors::Wrap(db.error(), "open OpenClaw agent database");
  return db;
}

// Whether the transcript table has the compressed column (the queries are
// fixed texts, one per layout).
Result<bool> HasCompressedRows(sqlite::Database& db) {
  auto cols = sessionsqlite::TableColumns(db, "transcript_events");
  if (!cols) return cols.error();
  if (!cols->contains("session_id") || !cols->contains("seq") || !cols->contains("event_json")) {
    return errors::New("the agent database has no transcript table");
  }
  return cols->contains("event_zstd");
}

// Each session's rows with their text: the JSON text, else the decompressed
// row; a row that is neither is passed over.
Status EachEntry(sqlite::Database& db, bool compressed, std::string_view session_id,
                 const std::function<bool(Entry&&)>& entry) {
  const std::string_view sql =
      compressed ? "SELECT event_json, event_zstd FROM transcript_events WHERE session_id = ? "
                   "ORDER BY seq"
                 : "SELECT event_json, NULL FROM transcript_events WHERE session_id = ? "
                   "ORDER BY seq";
  bool stopped = false;
  return db.Query(sql, {std::string(session_id)}, [&](const sqlite::Statement& st) -> Status {
    if (stopped) return {};
    std::string text;
    if (!st.IsNull(0)) {
      text = st.Text(0);
    } else if (!st.IsNull(1)) {
      auto plain = unzstd::Decompress(st.Blob(1), kMaxLineBytes);
      if (!plain) return {};
      text = std::move(*plain);
    }
    if (text.empty() || static_cast<int64_t>(text.size()) > kMaxLineBytes) return {};
    if (auto e = DecodeEntry(text)) stopped = !entry(std::move(*e));
    return {};
  });
}

}  // namespace

void listAgentDatabase(const std::string& db_path, const std::string& profile,
                       std::vector<TraceRef>& out) {
  auto db = OpenAgentDatabase(db_path);
  if (!db) return;
  auto windows = sessionsqlite::TableColumns(*db, "session_windows");
  if (!windows || !windows->contains("session_id") || !windows->contains("updated_at")) return;
  auto compressed = HasCompressedRows(*db);
  if (!compressed) return;
  const bool has_key = windows->contains("session_key");
  const bool has_transcript_time = windows->contains("transcript_updated_at");
  // Fixed texts per layout; only sessions that have transcript rows.
  std::string sql = "SELECT w.session_id, w.updated_at, ";
  sql += has_transcript_time ? "coalesce(w.transcript_updated_at, 0), " : "0, ";
  sql += has_key ? "coalesce(w.session_key, ''), " : "'', ";
  sql += *compressed
             ? "(SELECT coalesce(sum(coalesce(length(e.event_json), length(e.event_zstd))), 0) "
             : "(SELECT coalesce(sum(length(e.event_json)), 0) ";
  sql +=
      "FROM transcript_events e WHERE e.session_id = w.session_id) FROM session_windows w "
      "WHERE EXISTS (SELECT 1 FROM transcript_events e WHERE e.session_id = w.session_id) "
      "ORDER BY w.updated_at, w.session_id";
  std::vector<TraceRef> found;
  auto st = db->Query(sql, {}, [&](const sqlite::Statement& row) -> Status {
    TraceRef ref;
    ref.ID = row.Text(0);
    if (ref.ID.empty()) return {};
    ref.UpdatedAtUnixMS = std::max(row.Int(1), row.Int(2));
    ref.SessionKey = row.Text(3);
    ref.SizeBytes = row.Int(4);
    ref.Profile = profile;
    ref.SourcePath = db_path;
    ref.InDatabase = true;
    found.push_back(std::move(ref));
    return {};
  });
  if (!st) return;
  for (TraceRef& ref : found) {
    MetadataScan scan;
    scan.updated = ref.UpdatedAtUnixMS;
    if (!EachEntry(*db, *compressed, ref.ID, [&](Entry&& e) {
          scan.Add(e);
          return true;
        })) {
      continue;
    }
    if (scan.count == 0) continue;
    ref.Title = scan.title.empty() ? "(No preview)" : scan.title;
    ref.Preview = ref.Title;
    ref.Directory = scan.directory;
    ref.UpdatedAtUnixMS = scan.updated;
    out.push_back(std::move(ref));
  }
}

Status readDatabaseEntries(const TraceRef& ref, const std::function<bool(Entry&&)>& entry) {
  auto db = OpenAgentDatabase(ref.SourcePath);
  if (!db) return db.error();
  auto compressed = HasCompressedRows(*db);
  if (!compressed) return errors::Wrap(compressed.error(), "read {}", ref.SourcePath);
  return EachEntry(*db, *compressed, ref.ID, entry);
}

}  // namespace wispen::openclawsession::detail
