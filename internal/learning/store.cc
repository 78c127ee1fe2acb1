// The memory store's file, connection, schema and record writes and reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::learning {

std::string_view JevDefaultEndpoint() { return WISPEN_JEV_DEFAULT_ENDPOINT; }
std::string_view SubQDefaultEndpoint() { return WISPEN_SUBQ_DEFAULT_ENDPOINT; }


namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPath = "memory.db";

std::string defaultPath(std::string& path) {
  if (path.empty()) path = std::string(kDefaultPath);
  return path;
}

}  // namespace

// ---- Shared helpers ----

std::string PathForRuntimeLog(std::string_view log_path) {
  if (sys::TrimSpace(log_path).empty()) return std::string(kDefaultPath);
  fs::path dir = fs::path(std::string(log_path)).parent_path();
  if (dir.empty()) dir = ".";
  // "runtime.jsonl" in a folder named logs puts the store beside that folder.
  std::string last = dir.filename().string();
  if (last.empty()) last = dir.parent_path().filename().string();
  if (last == "logs") {
    fs::path trimmed = dir;
    if (trimmed.filename().empty()) trimmed = trimmed.parent_path();
    dir = trimmed.parent_path();
    if (dir.empty()) dir = ".";
  }
  if (dir == ".") return std::string(kDefaultPath);
  return (dir / std::string(kDefaultPath)).string();
}

std::string idFor(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  crypto::Sha256Digest digest = crypto::Sha256(joined);
  return std::string(prefix) + "_" + crypto::Hex(digest.data(), 16);
}

std::string EvaluationID(std::string_view project_id, std::string_view trace_id,
                         std::string_view rubric_hash) {
  return idFor("eval", {std::string(project_id), std::string(trace_id), std::string(rubric_hash)});
}

std::string CandidateID(const mo::LearningCandidateV1& candidate) {
  std::string evidence;
  bool first = true;
  for (const mo::LearningEvidenceV1& e : candidate.evidence) {
    std::string events;
    for (size_t i = 0; i < e.event_ids.size(); ++i) {
      if (i > 0) events += ",";
      events += e.event_ids[i];
    }
    if (!first) evidence += "|";
    evidence += e.trace_id + "|" + events;
    first = false;
  }
  return idFor("candidate",
               {candidate.project.id, candidate.kind, candidate.title, candidate.body, evidence});
}

std::string MemoryID(std::string_view project_id, std::string_view candidate_id,
                     std::string_view kind, std::string_view title) {
  return idFor("memory", {std::string(project_id), std::string(candidate_id), std::string(kind),
                          std::string(title)});
}

std::string nowString() {
  std::string text = mo::DefaultFormatTimestamp(sys::Now());
  // "....ss.nnnnnnnnnZ": drop the fraction's trailing zeros, and the point
  // when nothing is left of it.
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || text.empty() || text.back() != 'Z') return text;
  std::string fraction = text.substr(dot + 1, text.size() - dot - 2);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + "Z";
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = sys::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// ---- Connection and schema ----

namespace detail {

namespace {

const char* const kEvaluationsTable =
    "CREATE TABLE IF NOT EXISTS evaluations (\n\t\t\tid TEXT PRIMARY KEY,\n\t\t\tproject_id TEXT "
    "NOT NULL,\n\t\t\ttrace_id TEXT NOT NULL,\n\t\t\tstatus TEXT NOT NULL,\n\t\t\tcreated_at TEXT "
    "NOT NULL,\n\t\t\tupdated_at TEXT NOT NULL,\n\t\t\trubric_hash TEXT NOT NULL,\n\t\t\tevaluator "
    "TEXT NOT NULL,\n\t\t\tevaluation_json TEXT NOT NULL\n\t\t)";
const char* const kCandidatesTable =
    "CREATE TABLE IF NOT EXISTS candidates (\n\t\t\tid TEXT PRIMARY KEY,\n\t\t\tproject_id TEXT "
    "NOT NULL,\n\t\t\tstate TEXT NOT NULL,\n\t\t\tkind TEXT NOT NULL,\n\t\t\ttitle TEXT NOT "
    "NULL,\n\t\t\tsource_evaluation_id TEXT,\n\t\t\tmemory_id TEXT,\n\t\t\tcreated_at TEXT NOT "
    "NULL,\n\t\t\tupdated_at TEXT NOT NULL,\n\t\t\tcandidate_json TEXT NOT NULL\n\t\t)";
const char* const kMemoriesTable =
    "CREATE TABLE IF NOT EXISTS memories (\n\t\t\tid TEXT PRIMARY KEY,\n\t\t\tcandidate_id TEXT "
    "NOT NULL,\n\t\t\tproject_id TEXT NOT NULL,\n\t\t\tkind TEXT NOT NULL,\n\t\t\ttitle TEXT NOT "
    "NULL,\n\t\t\tcreated_at TEXT NOT NULL,\n\t\t\tupdated_at TEXT NOT NULL,\n\t\t\tsuperseded_by "
    "TEXT,\n\t\t\tmemory_json TEXT NOT NULL\n\t\t)";

const char* const kInsertCandidate =
    "INSERT INTO candidates (id, project_id, state, kind, title, source_evaluation_id, memory_id, "
    "created_at, updated_at, candidate_json)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n\t\t";

std::vector<std::string> candidateArgs(const Prepared& p) {
  const mo::LearningCandidateV1& c = p.candidate;
  return {c.id,        c.project.id, c.state,      c.kind, c.title, c.source_evaluation_id,
          c.memory_id, c.created_at, c.updated_at, p.json};
}

}  // namespace

const std::vector<std::string_view>& SchemaStatements() {
  static const std::vector<std::string_view> statements = {
      kEvaluationsTable,
      "CREATE INDEX IF NOT EXISTS evaluations_by_project_updated ON evaluations (project_id, "
      "updated_at DESC)",
      "CREATE UNIQUE INDEX IF NOT EXISTS evaluations_by_project_trace_rubric ON evaluations "
      "(project_id, trace_id, rubric_hash)",
      kCandidatesTable,
      "CREATE INDEX IF NOT EXISTS candidates_by_project_state_updated ON candidates (project_id, "
      "state, updated_at DESC)",
      "CREATE INDEX IF NOT EXISTS candidates_by_source_eval ON candidates (source_evaluation_id)",
      kMemoriesTable,
      "CREATE INDEX IF NOT EXISTS memories_by_project_updated ON memories (project_id, updated_at "
      "DESC)",
      "CREATE UNIQUE INDEX IF NOT EXISTS memories_by_candidate ON memories (candidate_id)",
  };
  return statements;
}

Status execArgs(sqlite::Database& db, std::string_view sql, const std::vector<std::string>& args) {
  std::vector<sqlite::Value> values(args.begin(), args.end());
  return db.Query(sql, values, [](const sqlite::Statement&) -> Status { return {}; });
}

namespace {

Result<int64_t> userVersion(sqlite::Database& db) {
  int64_t v = 0;
  auto st = db.Query("PRAGMA user_version", {}, [&](const sqlite::Statement& row) -> Status {
    v = row.Int(0);
    return {};
  });
  if (!st) return st.error();
  return v;
}

Status refuseNewer(int64_t v) {
  if (v > kStoreSchema) {
    return errors::Errorf("memory store schema {} is newer than this wispen supports ({})", v,
                          kStoreSchema);
  }
  return {};
}

}  // namespace

Status ensureSchema(sqlite::Database& db) {
  auto v = userVersion(db);
  if (!v) return v.error();
  if (auto st = refuseNewer(*v); !st) return st;
  for (std::string_view statement : SchemaStatements()) {
    if (auto st = db.Exec(statement); !st) return st;
  }
  if (*v != kStoreSchema) {
    if (auto st = db.Exec(fmt::format("PRAGMA user_version = {}", kStoreSchema)); !st) return st;
  }
  return {};
}

Result<sqlite::Database> open(const std::string& path) {
  auto handle = sqlite::Database::Open(
      Store(path).dsn(), {.read_only = false,
                          .create = false,
                          .pragmas = {"busy_timeout(5000)"},
                          .state_path = path});
  if (!handle) return handle.error();
  // A newer file is refused before the journal mode is set, so its bytes
  // stay exactly as they were.
  auto v = userVersion(*handle);
  if (!v) return v.error();
  if (auto st = refuseNewer(*v); !st) return st.error();
  if (auto st = handle->Exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;"); !st) {
    return st.error();
  }
  if (auto st = ensureSchema(*handle); !st) return st.error();
  return std::move(*handle);
}

Result<sqlite::Database> db(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && parent != ".") {
    if (auto st = sys::MkdirAll(parent, 0700); !st) return st.error();
  }
  // Owner-only before the engine first writes it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return sys::ErrnoError(errno, "create", path);
  }
  return open(path);
}

Result<std::optional<sqlite::Database>> readDB(const std::string& path) {
  // A link, dangling or not, is no missing store: the open refuses it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<sqlite::Database>();
    return sys::ErrnoError(errno, "stat", path);
  }
  auto handle = open(path);
  if (!handle) return handle.error();
  return std::optional<sqlite::Database>(std::move(*handle));
}

Result<Tx> Tx::Begin(sqlite::Database& db) {
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return st.error();
  return Tx(&db);
}

Tx::~Tx() {
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

Status Tx::Commit() {
  sqlite::Database* d = db_;
  db_ = nullptr;
  if (auto st = d->Exec("COMMIT"); !st) {
    (void)d->Exec("ROLLBACK");
    return st;
  }
  return {};
}

Result<Prepared> prepareCandidate(mo::LearningCandidateV1 c) {
  if (c.schema_version.empty()) c.schema_version = std::string(kSchemaVersion);
  std::string now = nowString();
  if (c.created_at.empty()) c.created_at = now;
  c.updated_at = now;
  if (c.state.empty()) c.state = "candidate";
  if (c.id.empty()) c.id = CandidateID(c);
  Prepared p;
  p.json = json::Marshal(c);
  p.candidate = std::move(c);
  return p;
}

Status putCandidate(sqlite::Database& db, mo::LearningCandidateV1 candidate) {
  auto p = prepareCandidate(std::move(candidate));
  if (!p) return p.error();
  return execArgs(db,
                  std::string(kInsertCandidate) +
                      "ON CONFLICT(id) DO UPDATE SET state = excluded.state, kind = excluded.kind, "
                      "title = excluded.title, memory_id = excluded.memory_id, updated_at = "
                      "excluded.updated_at, candidate_json = excluded.candidate_json",
                  candidateArgs(*p));
}

Status putMemory(sqlite::Database& db, mo::LearningMemoryV1 m) {
  if (m.schema_version.empty()) m.schema_version = std::string(kSchemaVersion);
  std::string now = nowString();
  if (m.created_at.empty()) m.created_at = now;
  m.updated_at = now;
  if (m.id.empty()) m.id = MemoryID(m.project.id, m.candidate_id, m.kind, m.title);
  std::string text = json::Marshal(m);
  return execArgs(
      db,
      "INSERT INTO memories (id, candidate_id, project_id, kind, title, created_at, updated_at, "
      "superseded_by, memory_json)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n\t\tON CONFLICT(id) DO "
      "UPDATE SET title = excluded.title, updated_at = excluded.updated_at, superseded_by = "
      "excluded.superseded_by, memory_json = excluded.memory_json",
      {m.id, m.candidate_id, m.project.id, m.kind, m.title, m.created_at, m.updated_at,
       m.superseded_by, text});
}

Result<std::optional<std::string>> getJSON(sqlite::Database& db, std::string_view statement,
                                           std::string_view id) {
  std::optional<std::string> text;
  auto st = db.Query(statement, {std::string(id)}, [&](const sqlite::Statement& row) -> Status {
    if (!text) text = row.Text(0);
    return {};
  });
  if (!st) return st.error();
  return text;
}

namespace {

template <class T>
Result<std::optional<T>> getRecord(sqlite::Database& db, std::string_view statement,
                                   std::string_view id) {
  auto text = getJSON(db, statement, id);
  if (!text) return text.error();
  if (!*text) return std::optional<T>();
  T record;
  if (auto st = json::Unmarshal(**text, record); !st) return st.error();
  return std::optional<T>(std::move(record));
}

}  // namespace

Result<std::optional<mo::LearningCandidateV1>> getCandidate(sqlite::Database& db,
                                                            std::string_view id) {
  return getRecord<mo::LearningCandidateV1>(
      db, "SELECT candidate_json FROM candidates WHERE id = ?", id);
}

Result<std::optional<mo::LearningMemoryV1>> getMemory(sqlite::Database& db, std::string_view id) {
  return getRecord<mo::LearningMemoryV1>(db, "SELECT memory_json FROM memories WHERE id = ?", id);
}

}  // namespace detail

// ---- Store operations ----

std::string Store::dsn() const {
  defaultPath(db_path_);
  return sqlite::File(db_path_, {{"_pragma", {"busy_timeout(5000)"}}, {"_txlock", {"immediate"}}});
}

Result<mo::LearningStatusV1> Store::Status() const {
  std::string path = defaultPath(db_path_);
  auto handle = detail::readDB(path);
  if (!handle) return handle.error();
  mo::LearningStatusV1 status;
  status.schema_version = std::string(kSchemaVersion);
  status.path = path;
  if (!*handle) return status;
  status.size_bytes = fileSize(path);
  auto count = [&](std::string_view sql, int64_t& out) {
    (void)(*handle)->Query(sql, {}, [&](const sqlite::Statement& row) -> errors::Status {
      out = row.Int(0);
      return {};
    });
  };
  count("SELECT COUNT(*) FROM evaluations", status.evaluations);
  count("SELECT COUNT(*) FROM candidates", status.candidates);
  count("SELECT COUNT(*) FROM memories WHERE superseded_by IS NULL OR superseded_by = ''",
        status.approved_memories);
  return status;
}

errors::Status Store::PutEvaluation(mo::LearningEvaluationV1 e) const {
  if (e.schema_version.empty()) e.schema_version = std::string(kSchemaVersion);
  std::string now = nowString();
  if (e.created_at.empty()) e.created_at = now;
  e.updated_at = now;
  if (e.id.empty()) e.id = EvaluationID(e.project.id, e.trace.id, e.rubric_hash);
  std::string text = json::Marshal(e);
  auto handle = detail::db(defaultPath(db_path_));
  if (!handle) return handle.error();
  return detail::execArgs(
      *handle,
      "INSERT INTO evaluations (id, project_id, trace_id, status, created_at, updated_at, "
      "rubric_hash, evaluator, evaluation_json)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n\t\tON "
      "CONFLICT(id) DO UPDATE SET status = excluded.status, updated_at = excluded.updated_at, "
      "evaluator = excluded.evaluator, evaluation_json = excluded.evaluation_json\n\t\tWHERE "
      "excluded.status = ? OR evaluations.status <> ?",
      {e.id, e.project.id, e.trace.id, e.status, e.created_at, e.updated_at, e.rubric_hash,
       e.evaluator, text, "completed", "completed"});
}

Result<std::optional<mo::LearningEvaluationV1>> Store::GetEvaluation(std::string_view id) const {
  auto handle = detail::readDB(defaultPath(db_path_));
  if (!handle) return handle.error();
  if (!*handle) return std::optional<mo::LearningEvaluationV1>();
  return detail::getRecord<mo::LearningEvaluationV1>(
      **handle, "SELECT evaluation_json FROM evaluations WHERE id = ?", id);
}

Result<mo::LearningCandidateV1> Store::InsertCandidate(mo::LearningCandidateV1 candidate) const {
  auto p = detail::prepareCandidate(std::move(candidate));
  if (!p) return p.error();
  auto handle = detail::db(defaultPath(db_path_));
  if (!handle) return handle.error();
  if (auto st = detail::execArgs(
          *handle, std::string(detail::kInsertCandidate) + "ON CONFLICT(id) DO NOTHING",
          detail::candidateArgs(*p));
      !st) {
    return st.error();
  }
  auto stored = GetCandidate(p->candidate.id);
  if (!stored) return stored.error();
  if (!*stored) return errors::Errorf("candidate not found: {}", p->candidate.id);
  return std::move(**stored);
}

Result<std::optional<mo::LearningCandidateV1>> Store::GetCandidate(std::string_view id) const {
  auto handle = detail::readDB(defaultPath(db_path_));
  if (!handle) return handle.error();
  if (!*handle) return std::optional<mo::LearningCandidateV1>();
  return detail::getCandidate(**handle, id);
}

Result<std::optional<mo::LearningMemoryV1>> Store::GetMemory(std::string_view id) const {
  auto handle = detail::readDB(defaultPath(db_path_));
  if (!handle) return handle.error();
  if (!*handle) return std::optional<mo::LearningMemoryV1>();
  return detail::getMemory(**handle, id);
}

}  // namespace wispen::learning
