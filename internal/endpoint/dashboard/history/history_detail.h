// The trace history's internals shared by its files and tests: the open
// store, settings, time keys, the writer lock, the catch-up pass, the fold
// with checkpoints and pruning.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/history/history.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::endpoint::dashboard::history::detail {

inline constexpr int64_t kNoTime = INT64_MIN;
inline constexpr int64_t kTooEarly = INT64_MIN + 1;
inline constexpr int64_t kTooLate = INT64_MAX;
inline constexpr int64_t kDerivationVersion = 24;
// The schema: 2 keys events by integer file, trace and record ids, 3
// indexes events by the trigrams of their words, 4 keeps the events' search
// texts in their index alone, 5 keeps each trace's aggregate compressed by
// the line codec, 6 keeps an event's small numbers in one integer and
// indexes traces by the trigrams of their words, 7 packs each stored line
// against its row's columns (packLine) and names an event's source by its
// file alone; a database of schema 1 to 6 is turned into it when opened.
inline constexpr std::string_view kSchemaVersion = "7";
inline constexpr int64_t kCheckpointInterval = 256;
inline constexpr size_t kMaxStoredLine = 4194304;
inline constexpr int64_t kDefaultRetentionDays = 90;
inline constexpr int64_t kDefaultMaxBytes = 1073741824;
inline constexpr std::string_view kLineCodec = "flate-dict-1";
// The full-text tables: trigrams of the rows' search texts, without the
// per-row sizes (nothing is ranked).
// Events are indexed by the trigrams of each word of their search text (a
// term never spans two words), and by the last two characters of each word
// and its last one in a tail index without places (detail=none), less the
// tails that begin a trigram of the text: a term of one or two characters
// begins a trigram or a tail of a word it is in. The
// tokenizers are this program's own, made known to each connection as it
// opens. Neither index keeps a copy of the texts, nor does the events table:
// a row's entries are removed with its search text derived again from its
// stored line (storedHay).
inline constexpr std::string_view kWordTrigramTokenizer = "word_trigram";
inline constexpr std::string_view kWordTailTokenizer = "word_tails";
// The tail index's tokenizer of a database made before: every tail of every
// word. Such a table keeps it, and answers as one made with the other.
inline constexpr std::string_view kEveryWordTailTokenizer = "word_tail";
inline constexpr std::string_view kEventFTSTable =
    "CREATE VIRTUAL TABLE event_fts USING fts5(hay, content='', tokenize='word_trigram', "
    "columnsize=0)";
inline constexpr std::string_view kEventTailTable =
    "CREATE VIRTUAL TABLE event_tails USING fts5(hay, content='', tokenize='word_tails', "
    "columnsize=0, detail=none)";
inline constexpr std::string_view kEventTailSettings =
    "INSERT INTO event_tails (event_tails, rank) VALUES ('hashsize', 8388608)";
// The full-text index keeps up to 32 MiB of new entries in memory before it
// writes them out as a segment (1 MiB by default): fewer, larger segments
// halve the merging that a pass of many rows spends most of its index
// time on. A setting of the table, kept in the database.
// Its segments are written in leaves of 8150 bytes (4050 by default), two
// of which fill a 16 KiB page: fewer leaves, each with its own header and
// first row id in full, and no page left a fortieth empty.
inline constexpr std::string_view kEventFTSSettings =
    "INSERT INTO event_fts (event_fts, rank) VALUES ('hashsize', 33554432); "
    "INSERT INTO event_fts (event_fts, rank) VALUES ('pgsz', 8150)";
// The index merges a level's segments once 16 of them are there (4 by
// default): a pass of many rows then rewrites its entries about half as
// often, at a cost of a few more segment look-ups per search term. A
// setting of the table too; a large pass sets it on a database made before.
inline constexpr std::string_view kEventFTSMerge =
    "INSERT INTO event_fts (event_fts, rank) VALUES ('automerge', 16)";
// Traces are indexed by the trigrams of each word of their search texts
// too, without the tail index: a shorter term is looked for in the text.
inline constexpr std::string_view kTraceFTSTable =
    "CREATE VIRTUAL TABLE trace_fts USING fts5(hay, content='traces', content_rowid='id', "
    "tokenize='word_trigram', columnsize=0)";

// Makes the word trigram and word tail tokenizers known to the connection:
// an SQLite result code.
int registerWordTrigrams(sqlite3* db);
// Makes the aggregate row_list(rowid, list) known to the connection: it
// appends each row's id to the list bound as its second argument (see
// listRows). An SQLite result code.
int registerRowList(sqlite3* db);
// Runs `sql`, one of this program's fixed statements of the form
// "SELECT row_list(rowid, ?2) FROM <index> WHERE <index> MATCH ?1", with
// `phrase` as ?1, appending the ids of the matching rows to `out` in the
// index's order. The rows are gathered inside the statement, as a count
// of them is, rather than handed back one by one. With `range`, the
// statement ends "AND rowid BETWEEN ?3 AND ?4" and the range's ends are
// bound there. False when the connection does not know row_list (nothing
// is run then).
Result<bool> listRows(sqlite::Database& db, std::string_view sql, const std::string& phrase,
                      std::vector<int64_t>& out,
                      std::optional<std::pair<int64_t, int64_t>> range = std::nullopt);

// A row_list statement of listRows's form with its range, prepared once
// and run for one range of row ids after another.
class rowLister {
 public:
  rowLister() = default;
  rowLister(rowLister&& other) noexcept;
  rowLister& operator=(rowLister&& other) noexcept;
  rowLister(const rowLister&) = delete;
  rowLister& operator=(const rowLister&) = delete;
  ~rowLister();
  // Prepares `sql` with `phrase` bound; false (nothing prepared) when the
  // connection does not know row_list.
  Result<bool> Prepare(sqlite::Database& db, std::string_view sql, const std::string& phrase);
  // Appends the ids of the matching rows from `from` to `to` to `out`.
  Status List(int64_t from, int64_t to, std::vector<int64_t>& out);

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string phrase_;
};

// Signed Unix nanoseconds of an RFC 3339 text: kNoTime when it does not
// parse or is the zero time, kTooEarly before 1678, kTooLate after 2261.
int64_t timeKey(std::string_view timestamp);
// UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string formatTimeKey(int64_t unix_nanos);
// UTC "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ", always nine fraction digits.
// Packed lines are read back with it: it never changes.
std::string nineDigitTime(int64_t unix_nanos);
// A nineDigitTime text in formatTimeKey's form: the fraction without its
// trailing zeros, and without its point when it is zero.
std::string shortTimeText(std::string nine);
int64_t nowNanos();

// Threads that run a search's slices beside the calling one (in
// history_query.cc).
struct slicePool;

// An open history: the database path and its connection.
struct historyStore {
  fs::path path;
  sqlite::Database db;
  // Statements of the reads prepared once on `db` and run again with other
  // values, by their texts (this program's fixed ones, never input, so the
  // set stays small); each is reset after its run, so none holds a read
  // open between runs. Finalised before `db` closes.
  std::map<std::string, sqlite::Statement, std::less<>> statements;
  // The writer lock's file (PATH.lock) read-only, opened by the first
  // search that finds it and kept: a search holds it shared for a moment
  // while its readers begin (a pass holds it exclusive).
  sys::Fd searchLock;
  // Read-only connections a search opens beside `db` to gather a large
  // index's matches a slice each; kept until close.
  std::vector<sqlite::Database> readers;
  // The threads that read on `readers`; made with them.
  std::shared_ptr<slicePool> pool;

  // nullopt when the key is missing.
  Result<std::optional<std::string>> meta(std::string_view key);
  Status setMeta(std::string_view key, std::string_view value);
  // Base-10 value; missing, unparsable, zero or negative gives `fallback`.
  int64_t metaInt(std::string_view key, int64_t fallback);
  Status close();
};

// Opens HistoryStorePath(); without `create` a missing file gives
// ErrHistoryNotSetUp. Validates or creates the schema.
Result<historyStore> openHistoryStore(bool create);
// A read-only connection to the store's database with its tokenizers and
// row_list, for reading beside `store.db`.
Result<sqlite::Database> openHistoryReader(const historyStore& store);

// The absolute, cleaned log path.
std::string traceSourceKey(const fs::path& log_path);
// The source row's id; nullopt when it has none and `create` is false.
Result<std::optional<int64_t>> sourceID(sqlite::Database& db, const fs::path& log_path,
                                        bool create);
Result<HistoryStatus> status(historyStore& store, int64_t source_id);
int64_t fileSize(const fs::path& path);

// How long the writer lock is tried; tests shorten it, the busy message
// always names the product's wait.
inline std::chrono::milliseconds historyLockWait{30000};
// A pass commits what it took in after about this much of the log, so that
// its transaction, its log of changes and the work an interruption loses
// stay bounded; tests shorten it.
inline int64_t historyTransactionBytes = 67108864;
// An event search gathers its index matches on several connections at once
// when the history holds at least this many event rows, on at most
// `searchSliceConnections`; tests change both.
inline int64_t searchSplitRows = 100000;
inline int searchSliceConnections = 6;
// The exclusive lock on PATH.lock, tried every 25 ms; the returned function
// releases it and closes the file.
Result<std::function<void()>> lockExclusive(const fs::path& db_path);
// Calls the release lockExclusive returned when it goes out of scope.
struct writerLockRelease {
  std::function<void()> release;
  ~writerLockRelease() { release(); }
};

// The traces.db an earlier version kept beside the log (or in the parent of
// a "logs" folder); deleted with its "-wal" and "-shm" only when it lies in
// the user or system base directory.
void removeLegacyTraceStore(const fs::path& log_path);

// ---- Packed lines ----

// The columns of an events row that its stored line is packed against: its
// time, its sequence and its trace's key.
struct lineColumns {
  int64_t tsNs = kNoTime;
  int64_t ordSeq = 0;
  std::string traceKey;
};
// The SQL of an events row's lineColumns, in their order, for a SELECT of
// the events table (not aliased); lineColumnsAt reads them back.
#define WISPEN_HISTORY_LINE_COLUMNS "ts_ns, ord_seq, (SELECT key FROM trace_keys WHERE id = trace_ref)"
lineColumns lineColumnsAt(const sqlite::Statement& s, int first);
// The stored form of a reduced line in a row with columns `c`: the line
// less the members the columns give back exactly (the time in its nine-digit
// or its short form, the sequence, the session or trace id, the harness
// name), each replaced by a one-byte mark, then compressed. A line that
// holds a mark's byte already is kept whole. Never fails. Whatever changes
// a row's columns packs its line again against them (the rebuild does).
std::string packLine(std::string_view reduced, const lineColumns& c);
// The inverse of packLine with the same columns: byte for byte the reduced
// line. Malformed data, or a mark the columns give no text for, fails.
Result<std::string> unpackLine(std::string_view packed, const lineColumns& c);
// unpackLine, the event parsed and normalised for traces. Every reading of
// a stored event goes through it.
Result<mo::Event> decodeStoredEvent(std::string_view packed, const lineColumns& c);

// ---- Catch-up ----

struct historyOrder {
  int64_t ts = 0;
  uint64_t seq = 0;
  int64_t id = 0;
};
// Ordering time, then a zero sequence first, then sequence, then row id.
bool orderBefore(const historyOrder& a, const historyOrder& b);

struct historyEvent {
  int64_t id = 0;
  int64_t seq = 0;
  // The folded step it belongs to and whether it is the record that stands
  // for that step, as stored (0 and false for an event not yet stored).
  int64_t step = 0;
  bool shown = false;
  mo::ChannelFoldFacts fold;
  historyOrder order;
  std::string recordID;
  mo::Event event;
  // The trace event of a new event, projected when its row was derived;
  // the fold numbers it instead of projecting the event again.
  std::optional<mo::TraceEventV1> projection;
};

// The derived columns of one event, and its search text. The event's id and
// span are not stored: a view projects them from the stored line.
struct derivedRow {
  std::string traceKey, eventType;
  int64_t tsNs = 0, ordTs = 0;
  uint64_t ordSeq = 0;
  std::string hay;
  mo::ChannelFoldFacts fold;
};

// A new event's row, held until the fold has given it its place in its
// trace: it is then inserted once, with its final `seq`, instead of being
// inserted with 0 and updated.
struct pendingRow {
  int64_t id = 0;      // the row id it is inserted under
  size_t fileKey = 0;  // index into historyPass::fileKeys
  int64_t offset = 0, lineNo = 0;
  int64_t recordArchive = 0;  // the archive number its record id names
  int64_t traceRef = 0;       // its trace's row in trace_keys
  int64_t typeRef = 0;        // its event type's row in type_keys
  bool idless = false;
  int64_t seq = 0;
  int64_t step = 0;
  bool shown = false;
  std::string recordID;
  derivedRow d;
  std::string line;  // compressed
};

// One writing pass's statements and queued events.
struct historyPass {
  sqlite::Database* db = nullptr;
  int64_t sourceID = 0;
  // A deque, so that queueing an event never moves the ones before it (an
  // event with its projection is some kilobytes).
  std::map<std::string, std::deque<historyEvent>> pending;
  size_t pendingN = 0;
  // The rows of the queued events in the order they were read; their ids
  // run on from the largest id of the table, as the engine would give them.
  std::vector<pendingRow> rows;
  std::vector<std::string> fileKeys;
  std::vector<int64_t> fileRefs;  // their rows in file_keys
  // The rows of trace_keys looked up or added in this pass.
  std::map<std::string, int64_t, std::less<>> traceRefs;
  // The rows of type_keys (of no source: 0) looked up or added in this pass.
  std::map<std::string, int64_t, std::less<>> typeRefs;
  // The row of `key` in `table` (trace_keys or type_keys) of `source`, from
  // `cache` or added when missing.
  Result<int64_t> cachedRef(std::map<std::string, int64_t, std::less<>>& cache,
                            std::string_view table, int64_t source, const std::string& key);
  // The trace_keys row of `key`, added when missing.
  Result<int64_t> traceRef(const std::string& key) {
    return cachedRef(traceRefs, "trace_keys", sourceID, key);
  }
  // The type_keys row of the event type `type`, added when missing.
  Result<int64_t> typeRef(const std::string& type) { return cachedRef(typeRefs, "type_keys", 0, type); }
  int64_t nextID = 0;  // 0 until the first event of the pass
  sqlite::Statement insertEvent, insertFTS, insertTail, updatePlace;
  // The fold's other statements, each prepared on its first use in the pass
  // and kept until the pass ends (a pass runs them once or more per trace).
  std::map<std::string, sqlite::Statement, std::less<>> statements;
  // As sqlite::Database::Query, on the statement kept for `sql`; a statement
  // still stepping (asked again from a row callback) is prepared afresh.
  Status query(std::string_view sql, const std::vector<sqlite::Value>& params,
               const std::function<Status(const sqlite::Statement&)>& row);
  std::vector<sqlite::Statement*> stepping;  // the kept statements now in use
  // Whether row `id` is one of the queued rows not yet inserted.
  bool queued(int64_t id) const { return !rows.empty() && id >= rows.front().id; }
};
Result<historyPass> newHistoryPass(sqlite::Database& db, int64_t source_id);
// Inserts the queued rows with the places the fold gave them.
Status insertQueuedRows(historyPass& pass);

// The row of `key` in `table` (file_keys, trace_keys or type_keys, fixed names), added
// when missing (and then `added` set, when given).
Result<int64_t> keyRef(sqlite::Database& db, std::string_view table, int64_t source_id,
                       const std::string& key, bool* added = nullptr);
// The record id of line `line_no` of a file read as archive `archive`.
std::string recordIDOf(int64_t archive, int64_t line_no);

// Brings the history up to date with the log; returns the source id.
Result<int64_t> catchUp(historyStore& store, const fs::path& log_path, const ProgressFn& progress,
                        bool force);

// The search of an open history that is caught up with `source`'s log.
Result<mo::TraceSearchResultV1> searchOpenHistory(historyStore& store, int64_t source,
                                                  const TraceQuery& query);

// ---- Fold ----

Status foldTrace(historyPass& pass, const std::string& trace_key,
                 std::deque<historyEvent>& pending);
Status flush(historyPass& pass);
Result<traceFold> decodeTraceAggregate(std::string_view aggregate);
// The aggregate of a traces row in column `column` of `s`: stored compressed
// by the line codec (a blob); a text is one a migration has not reached.
Result<std::string> storedAggregate(const sqlite::Statement& s, int column);
std::string encodeTraceAggregate(const traceFold& fold);
Result<mo::TraceSummaryV1> finishedSummaryFromState(std::string_view aggregate);
Status rebuildHistoryDerived(sqlite::Database& db);

// The search text a stored row gave the event index: derived from its
// stored line and record id as when it was inserted.
Result<std::string> storedHay(int64_t record_archive, int64_t line_no, std::string_view line,
                              const lineColumns& c);
// The statements that add (`add`) or remove a row's entries in the event
// index and the tail index, bound to its id and its search text.
std::array<std::string_view, 2> eventEntryStatements(bool add);
// Adds (`add`) or removes the entries of row `id` with search text `hay` in
// the event index and the tail index.
Status eventEntries(sqlite::Database& db, int64_t id, std::string_view hay, bool add);
// eventEntries of the stored rows `ids`, their texts derived from their
// stored lines.
Status setEventEntries(sqlite::Database& db, const std::vector<int64_t>& ids, bool add);

// Relabels the runtime's notices in `event` (as every view folds them),
// then derives its columns. With `projection`, the event's trace event
// (numbered 0) is left there.
derivedRow deriveRow(std::string_view record_id, mo::Event& event,
                     mo::TraceEventV1* projection = nullptr);
// The stored columns of a fold: kind and phase in one number.
inline int64_t foldKindColumn(const mo::ChannelFoldFacts& f) { return f.kind * 2 + f.phase; }
// The raw keys' version of a line a pass stores: 2 keeps the raw keys a
// view reads, 3 the gen_ai operation's name as well (an agent invocation's
// usage sums its calls'); a line of version 1 was stored before they were
// kept.
inline constexpr int64_t kRawKeysVersion = 3;
// An events row's `flags`: bit 0 whether it stands for its step (shown),
// bit 1 whether its record has no id (idless), bit 2 its fold's bareness,
// bits 3 to 10 the raw keys' version, bits 11 to 18 foldKindColumn, the
// bits above the fold's score (signed). The table reads each back as a
// computed column of that name.
inline constexpr int64_t kShownFlag = 1;
// The bits a refold keeps: idless and the raw keys' version.
inline constexpr int64_t kRefoldKeptFlags = 2 | (255 << 3);
// The bits of a fold's facts.
inline int64_t foldFlags(const mo::ChannelFoldFacts& f) {
  return (f.bare ? 4 : 0) | ((foldKindColumn(f) & 255) << 11) | (int64_t{f.score} * (1 << 19));
}
inline int64_t eventFlags(bool shown, bool idless, int64_t raw_keys_version,
                          const mo::ChannelFoldFacts& f) {
  return (shown ? kShownFlag : 0) | (idless ? 2 : 0) | ((raw_keys_version & 255) << 3) |
         foldFlags(f);
}
mo::ChannelFoldFacts foldFactsFromColumns(int64_t kind, int64_t key, std::string channel,
                                          int64_t score, int64_t any, bool bare);
// Lower-cased as the trace searches compare.
std::string lowerText(std::string_view s);
// The distinct words of a search text, once each, without those found
// inside another, joined by spaces: a search term holds no white space, so
// it is found in the result exactly when it is found in the text, and the
// full-text index holds each word once.
std::string compactHay(std::string_view hay);

// ---- Pruning ----

int64_t retentionCutoff(int64_t now_ns, int64_t days);
// ceil((used - max/5*4) / used * events) in double precision.
int64_t pruneTargetEvents(int64_t used, int64_t max, int64_t events);
Result<int64_t> defaultHistoryUsedBytes(sqlite::Database& db);
// The live pages' bytes; tests replace the measurement.
inline std::function<Result<int64_t>(sqlite::Database&)> historyUsedBytes = defaultHistoryUsedBytes;
// A pass that read at least this many bytes, and more than the database
// held before it, rebuilds the indexes of the events and traces tables once
// it has committed: entries added in the order lines arrive (the traces of a
// log interleave) split index pages and leave them part-filled, and one
// rebuild packs them full (a tenth of the index, about a second per million
// events). The free pages go back to the file. A variable for the tests.
inline int64_t repackAfterBytes = 16777216;
Result<bool> pruneHistory(sqlite::Database& db, int64_t now_ns, int64_t retention_days,
                          int64_t max_bytes);
Result<bool> hasExpiredTraces(historyStore& store, int64_t now_ns);
Status deleteHistoryTrace(sqlite::Database& db, int64_t trace_row, int64_t source_id,
                          const std::string& trace_key);

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace wispen::endpoint::dashboard::history::detail
