// The catch-up pass: a snapshot of the log files under the log's shared
// lock, the quick check, and the writing pass that takes in the complete new
// lines of each file, relabels id-less events of files that moved in the
// rotation, records gaps, folds, prunes and commits in one transaction.
#include "internal/endpoint/dashboard/history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <unordered_set>

#include "internal/endpoint/dashboard/history/history_detail.h"
#include "internal/endpoint/dashboard/logread/logread.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/trace/trace_scope.h"

namespace wispen::endpoint::dashboard::history::detail {

namespace lr = logread;

namespace {

constexpr size_t kHeadWindow = kMaxStoredLine + 1;
constexpr size_t kReadBuffer = 262144;
constexpr int64_t kProgressEvery = 2000;
constexpr size_t kFlushAt = 4096;
constexpr size_t kBatchLines = 512;
// Batches of lines prepared ahead of the one the pass takes in.
constexpr size_t kBatchesAhead = 4;
constexpr int64_t kCheckpointAfterBytes = 4194304;

// Above this intake a pass uses a page cache of 64 MiB.
constexpr int64_t kBigPassBytes = 4194304;
// The statements of a repack (see repackAfterBytes).
constexpr std::string_view kRepackIndexes[] = {"REINDEX events", "REINDEX traces",
                                               "REINDEX trace_keys", "PRAGMA incremental_vacuum"};
constexpr const char* kBigPassCache = "PRAGMA cache_size = -65536";

using detail::IsSpace;

struct logFile {
  std::string path;
  int archive = 0;
  sys::Fd f;
  uint64_t dev = 0, ino = 0;
  std::string head;
  int64_t size = 0;
  std::string key() const { return fmt::format("{}:{}:{}", dev, ino, head); }
};

struct fileCheckpoint {
  uint64_t dev = 0, ino = 0;
  std::string head;
  int64_t offset = 0, lines = 0, size = 0, archive = 0;
};

// Reads up to `n` bytes at `offset`; short at the end of the file.
Result<size_t> ReadAt(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<std::string> readLogHead(int fd, int64_t size, const std::string& path) {
  if (size <= 0) return std::string();
  size_t window = std::min<size_t>(kHeadWindow, static_cast<size_t>(size));
  std::string buf;
  size_t have = 0;
  while (have < window) {
    size_t want = std::min<size_t>(65536, window - have);
    buf.resize(have + want);
    auto got = ReadAt(fd, buf.data() + have, want, static_cast<int64_t>(have), path);
    if (!got) return got.error();
    size_t nl = std::string_view(buf.data() + have, *got).find('\n');
    if (nl != std::string_view::npos) {
      buf.resize(have + nl + 1);
      return crypto::Sha256Hex(buf).substr(0, 32);
    }
    have += *got;
    if (*got < want) break;
  }
  buf.resize(have);
  if (have > kMaxStoredLine) {
    return crypto::Sha256Hex(buf).substr(0, 32);
  }
  return std::string();
}

Result<std::vector<logFile>> snapshotLogFiles(const fs::path& log_path) {
  // The writer rotates under the exclusive lock of the same file, so no
  // rotation happens while the files are opened and measured.
  std::optional<morvellanobserve::filelock::Lock> lock;
  int lock_fd = ::open((log_path.string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd >= 0) {
    auto l = morvellanobserve::filelock::Shared(lock_fd);
    if (l) {
      lock = *l;
    } else {
      ::close(lock_fd);
      lock_fd = -1;
    }
  }
  struct Unlock {
    std::optional<morvellanobserve::filelock::Lock>& lock;
    int fd;
    ~Unlock() {
      if (lock) (void)lock->Release();
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock, lock_fd};

  std::vector<logFile> files;
  for (auto& src : lr::RetainedSources(log_path)) {
    bool missing = false;
    auto fd = lr::OpenLogFile(src.path, missing);
    if (!fd) return fd.error();
    if (missing) continue;
    logFile f;
    f.path = src.path.string();
    f.archive = src.archive;
    f.f = std::move(*fd);
    struct stat st {};
    if (::fstat(f.f.get(), &st) != 0) return sys::ErrnoError(errno, "stat", f.path);
    f.dev = static_cast<uint64_t>(st.st_dev);
    f.ino = static_cast<uint64_t>(st.st_ino);
    f.size = static_cast<int64_t>(st.st_size);
    auto head = readLogHead(f.f.get(), f.size, f.path);
    if (!head) return head.error();
    f.head = std::move(*head);
    files.push_back(std::move(f));
  }
  std::stable_sort(files.begin(), files.end(), [](const logFile& a, const logFile& b) {
    int ka = a.archive == 0 ? -1 : a.archive;
    int kb = b.archive == 0 ? -1 : b.archive;
    return ka > kb;
  });
  return files;
}

Result<std::map<std::string, fileCheckpoint>> loadCheckpoints(sqlite::Database& db,
                                                              int64_t source_id) {
  std::map<std::string, fileCheckpoint> out;
  auto st =
      db.Query("SELECT dev, ino, head, offset, lines, size, archive FROM files WHERE source_id = ?",
               {source_id}, [&](const sqlite::Statement& s) -> Status {
                 fileCheckpoint c;
                 c.dev = static_cast<uint64_t>(s.Int(0));
                 c.ino = static_cast<uint64_t>(s.Int(1));
                 c.head = s.Text(2);
                 c.offset = s.Int(3);
                 c.lines = s.Int(4);
                 c.size = s.Int(5);
                 c.archive = s.Int(6);
                 out[fmt::format("{}:{}:{}", c.dev, c.ino, c.head)] = std::move(c);
                 return {};
               });
  if (!st) return st.error();
  return out;
}

bool needsCatchUp(const std::vector<logFile>& files,
                  const std::map<std::string, fileCheckpoint>& checkpoints) {
  std::set<std::string> keys;
  for (const auto& f : files) {
    if (f.head.empty()) continue;
    std::string k = f.key();
    auto it = checkpoints.find(k);
    if (it == checkpoints.end() || it->second.offset != f.size) return true;
    keys.insert(std::move(k));
  }
  for (const auto& [k, c] : checkpoints)
    if (!keys.contains(k)) return true;
  return false;
}

// One complete line of a file as the reader found it.
struct lineJob {
  int64_t start = 0;    // offset of its first byte
  int64_t end = 0;      // offset just past its line feed
  int64_t lineNo = 0;   // counted from the file's start
  bool usable = false;  // neither blank nor too long once trimmed
  std::string text;     // the trimmed line when usable
};

// What the intake makes of one line before it needs the database: the
// parsed event, its derived columns and its stored line.
struct preparedLine {
  bool event = false;  // the line parsed as an event
  Status status;       // a failure of storedLine, which fails the pass
  pendingRow row;
  historyEvent he;
};

struct lineBatch {
  std::vector<lineJob> jobs;
  std::vector<preparedLine> lines;
};

// Parses, reduces, compresses and derives the lines of a batch. Touches
// nothing shared, so it runs beside the pass's database work.
lineBatch prepareLines(std::vector<lineJob> jobs, const lr::EventSource& src) {
  lineBatch b;
  b.lines.resize(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const lineJob& j = jobs[i];
    if (!j.usable) continue;
    // The event is read from its stored line, as every later reading of the
    // row reads it: what the row gives the index now is what is derived
    // again from that line when its entries are removed.
    auto reduced = storedLine(j.text);
    if (!reduced) {
      if (!mo::UnmarshalEvent(j.text)) continue;  // not an event: skipped
      b.lines[i].event = true;
      b.lines[i].status = reduced.error();
      continue;
    }
    auto ev = mo::UnmarshalEvent(*reduced);
    if (!ev) continue;  // not an event: skipped
    // The trace history holds agents' traces: the endpoint's own records
    // and a runtime's bare telemetry lines stay in the log only.
    if (mo::OutsideAgentTraces(*ev)) continue;
    mo::NormalizeTraceEvent(*ev);
    preparedLine& p = b.lines[i];
    p.event = true;
    p.row.offset = j.start;
    p.row.lineNo = j.lineNo;
    p.row.idless = ev->event.id.empty();
    p.row.recordArchive = src.archive;
    p.row.recordID = src.LineID(j.lineNo);
    mo::TraceEventV1 projection;
    p.row.d = deriveRow(p.row.recordID, *ev, &projection);
    p.row.line = packLine(
        *reduced, {p.row.d.tsNs, static_cast<int64_t>(p.row.d.ordSeq), p.row.d.traceKey});
    p.he.order = {p.row.d.ordTs, p.row.d.ordSeq, 0};
    p.he.recordID = p.row.recordID;
    p.he.projection = std::move(projection);
    p.he.fold = p.row.d.fold;
    p.he.event = std::move(*ev);
  }
  b.jobs = std::move(jobs);
  return b;
}

// Prepares a batch on a thread of its own, or here when none can be started.
std::future<lineBatch> launchPrepare(std::vector<lineJob> jobs, const lr::EventSource& src) {
  try {
    return std::async(std::launch::async, prepareLines, std::move(jobs), std::cref(src));
  } catch (const std::system_error&) {
    std::promise<lineBatch> done;
    done.set_value(prepareLines(std::move(jobs), src));
    return done.get_future();
  }
}

// Adds one prepared event to the pass: its row waits with its trace's
// events for the fold, which gives it its place; the flush then inserts the
// row and its full-text entry.
Status add(historyPass& pass, size_t file_key, preparedLine&& p) {
  if (pass.nextID == 0) {
    // Ids run on from the largest, as the engine picks them for rows
    // inserted without one.
    auto st = pass.db->Query("SELECT COALESCE(MAX(id), 0) FROM events", {},
                             [&](const sqlite::Statement& s) -> Status {
                               pass.nextID = s.Int(0) + 1;
                               return {};
                             });
    if (!st) return st;
  }
  auto trace = pass.traceRef(p.row.d.traceKey);
  if (!trace) return trace.error();
  p.row.traceRef = *trace;
  auto type = pass.typeRef(p.row.d.eventType);
  if (!type) return type.error();
  p.row.typeRef = *type;
  p.row.id = pass.nextID++;
  p.row.fileKey = file_key;
  p.he.id = p.row.id;
  p.he.order.id = p.row.id;
  pass.pending[p.row.d.traceKey].push_back(std::move(p.he));
  pass.rows.push_back(std::move(p.row));
  if (++pass.pendingN >= kFlushAt) return flush(pass);
  return {};
}

// Whether a row of the file is stored at `offset`. The table has no index
// by place: the rows a pass reads a file from its checkpoint on cannot be
// stored yet (they were committed with the checkpoint that stands before
// them), nor can those of a file seen for the first time; only a file read
// again from an earlier place (truncated, or under a second name in the
// same pass) has its stored places from there on looked up, by one scan.
class storedOffsets {
 public:
  static Result<storedOffsets> open(historyPass& pass, int64_t file_ref, int64_t from) {
    storedOffsets o;
    auto st = pass.db->Query("SELECT offset FROM events WHERE file_ref = ? AND offset >= ?",
                             {file_ref, from}, [&](const sqlite::Statement& s) -> Status {
                               o.offsets_.insert(s.Int(0));
                               return {};
                             });
    if (!st) return st.error();
    return o;
  }
  bool contains(int64_t offset) const { return offsets_.contains(offset); }

 private:
  std::unordered_set<int64_t> offsets_;
};

// Called between batches with the place taken in so far.
using commitFn = std::function<Status(int64_t offset, int64_t lines)>;

// Takes in the complete lines of `f` from `offset` up to its snapshot size;
// `commit` is called after about every historyTransactionBytes. `resumes`
// when `offset` is the file's checkpoint, read for the first time in the
// pass.
Status ingestFile(historyPass& pass, int64_t& offset, int64_t& lines, int64_t done_before,
                  int64_t total, const ProgressFn& progress, const logFile& f, bool resumes,
                  const commitFn& commit) {
  std::string key = f.key();
  // Rows of this file queued in this pass are stored first, so that the
  // table alone tells which offsets it holds.
  for (const auto& r : pass.rows)
    if (pass.fileKeys[r.fileKey] == key) {
      auto st = flush(pass);
      if (!st) return st;
      break;
    }
  bool added = false;
  auto ref = keyRef(*pass.db, "file_keys", pass.sourceID, key, &added);
  if (!ref) return ref.error();
  std::optional<storedOffsets> stored;
  if (!resumes && !added) {
    auto s = storedOffsets::open(pass, *ref, offset);
    if (!s) return s.error();
    stored = std::move(*s);
  }
  size_t key_index = pass.fileKeys.size();
  pass.fileKeys.push_back(key);
  pass.fileRefs.push_back(*ref);
  lr::EventSource src{f.path, f.archive};
  std::string buf(kReadBuffer, '\0');
  int64_t pos = offset;         // next byte to read
  int64_t line_start = offset;  // where the current line began
  int64_t line_no = lines;      // lines split off so far
  std::string cur;              // the line so far, leading white space dropped
  bool too_long = false;
  int64_t start = offset;
  int64_t committed = offset;

  // Lines go in batches to threads of their own, which parse and compress
  // them while this one stores the batches before; they are taken in here
  // in their order, so the outcome is that of taking them one by one. A few
  // batches are prepared ahead, so that the lines go on being prepared
  // while this thread folds and stores what it took in.
  std::vector<lineJob> batch;
  std::deque<std::future<lineBatch>> inflight;
  auto consume = [&]() -> Status {
    lineBatch b = inflight.front().get();
    inflight.pop_front();
    for (size_t k = 0; k < b.jobs.size(); ++k) {
      const lineJob& j = b.jobs[k];
      lines = j.lineNo;
      if (b.lines[k].event) {
        if (!stored || !stored->contains(j.start)) {  // a line stored at its offset is dropped
          if (!b.lines[k].status) return b.lines[k].status;
          auto st = add(pass, key_index, std::move(b.lines[k]));
          if (!st) return st;
        }
      }
      offset = j.end;
      if (progress && lines % kProgressEvery == 0) progress(done_before + (offset - start), total);
    }
    if (offset - committed >= historyTransactionBytes) {
      committed = offset;
      return commit(offset, lines);
    }
    return {};
  };
  // On every way out the batches still in flight are waited for: they read
  // `src`.
  struct WaitAll {
    std::deque<std::future<lineBatch>>& inflight;
    ~WaitAll() {
      for (auto& f : inflight)
        if (f.valid()) f.wait();
    }
  } wait_all{inflight};
  auto submit = [&]() -> Status {
    inflight.push_back(launchPrepare(std::move(batch), src));
    batch.clear();
    while (inflight.size() > kBatchesAhead) {
      auto st = consume();
      if (!st) return st;
    }
    return {};
  };
  while (pos < f.size) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kReadBuffer), f.size - pos));
    auto got = ReadAt(f.f.get(), buf.data(), want, pos, f.path);
    if (!got) return got.error();
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    size_t i = 0;
    while (i < chunk.size()) {
      size_t nl = chunk.find('\n', i);
      std::string_view part =
          chunk.substr(i, nl == std::string_view::npos ? chunk.size() - i : nl - i);
      // Keep at most the cap past the leading white space; anything but
      // white space beyond it makes the line too long.
      size_t j = 0;
      if (cur.empty())
        while (j < part.size() && IsSpace(part[j])) ++j;
      std::string_view rest = part.substr(j);
      if (!too_long) {
        size_t room = kMaxStoredLine + 1 > cur.size() ? kMaxStoredLine + 1 - cur.size() : 0;
        // Bytes beyond room matter only when they are not white space.
        if (rest.size() > room) {
          std::string_view over = rest.substr(room);
          cur.append(rest.substr(0, room));
          for (char c : over)
            if (!IsSpace(c)) {
              too_long = true;
              break;
            }
        } else {
          cur.append(rest);
        }
      }
      if (nl == std::string_view::npos) {
        pos += static_cast<int64_t>(chunk.size() - i);
        i = chunk.size();
        break;
      }
      // A complete line.
      int64_t end = pos + static_cast<int64_t>(nl - i) + 1;
      pos = end;
      i = nl + 1;
      std::string_view text = lr::TrimLine(cur);
      lineJob job;
      job.start = line_start;
      job.end = end;
      job.lineNo = ++line_no;
      job.usable = !too_long && !text.empty() && text.size() <= kMaxStoredLine;
      if (job.usable) job.text = std::string(text);
      batch.push_back(std::move(job));
      if (batch.size() >= kBatchLines) {
        auto st = submit();
        if (!st) return st;
      }
      cur.clear();
      too_long = false;
      line_start = end;
    }
  }
  if (!batch.empty()) {
    auto st = submit();
    if (!st) return st;
  }
  while (!inflight.empty()) {
    auto st = consume();
    if (!st) return st;
  }
  if (progress) progress(done_before + (offset - start), total);
  return {};
}

Status relabelIDlessEvents(sqlite::Database& db, int64_t source_id, const logFile& f) {
  auto ref = keyRef(db, "file_keys", source_id, f.key());
  if (!ref) return ref.error();
  struct Row {
    int64_t id, archive, line_no;
    std::string line;
    bool shown;
    lineColumns columns;
  };
  std::vector<Row> rows;
  auto st = db.Query(
      "SELECT id, record_archive, line_no, line, shown, " WISPEN_HISTORY_LINE_COLUMNS
      " FROM events WHERE file_ref = ? AND idless = 1",
      {*ref}, [&](const sqlite::Statement& s) -> Status {
        rows.push_back({s.Int(0), s.Int(1), s.Int(2), s.Blob(3), s.Int(4) != 0, lineColumnsAt(s, 5)});
        return {};
      });
  if (!st) return st;
  lr::EventSource src{f.path, f.archive};
  for (auto& r : rows) {
    auto ev = decodeStoredEvent(r.line, r.columns);
    if (!ev) return ev.error();
    mo::Event before = *ev;
    std::string old_hay = deriveRow(recordIDOf(r.archive, r.line_no), before).hay;
    std::string rid = src.LineID(r.line_no);
    derivedRow d = deriveRow(rid, *ev);
    // Only the record that stands for its step is in the full-text index.
    if (r.shown) {
      st = eventEntries(db, r.id, old_hay, false);
      if (!st) return st;
    }
    st = db.Query("UPDATE events SET record_archive = ? WHERE id = ?", {int64_t{f.archive}, r.id},
                  nullptr);
    if (!st) return st;
    if (r.shown) {
      st = eventEntries(db, r.id, d.hay, true);
      if (!st) return st;
    }
  }
  return {};
}

struct Transaction {
  sqlite::Database& db;
  bool open = false;
  ~Transaction() {
    if (open) (void)db.Exec("ROLLBACK");
  }
};

}  // namespace

std::string lowerText(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::ToLower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

mo::ChannelFoldFacts foldFactsFromColumns(int64_t kind, int64_t key, std::string channel,
                                          int64_t score, int64_t any, bool bare) {
  mo::ChannelFoldFacts f;
  if (kind <= 0) return f;
  f.kind = static_cast<int>(kind / 2);
  f.phase = static_cast<int>(kind % 2);
  f.key = static_cast<uint64_t>(key);
  f.channel = std::move(channel);
  f.score = static_cast<int>(score);
  f.any = static_cast<uint64_t>(any);
  f.bare = bare;
  return f;
}

Result<int64_t> keyRef(sqlite::Database& db, std::string_view table, int64_t source_id,
                       const std::string& key, bool* added) {
  std::optional<int64_t> id;
  auto got = [&](const sqlite::Statement& s) -> Status {
    id = s.Int(0);
    return {};
  };
  auto st = db.Query(fmt::format("SELECT id FROM {} WHERE source_id = ? AND key = ?", table),
                     {source_id, key}, got);
  if (!st) return st.error();
  if (id) return *id;
  if (added != nullptr) *added = true;
  // Not RETURNING: a statement with it opens a savepoint, on which the
  // full-text tables write out the entries they hold in memory.
  st = db.Query(fmt::format("INSERT INTO {} (source_id, key) VALUES (?, ?)", table),
                {source_id, key}, nullptr);
  if (!st) return st.error();
  st = db.Query("SELECT last_insert_rowid()", {}, got);
  if (!st) return st.error();
  return *id;
}

Result<int64_t> historyPass::cachedRef(std::map<std::string, int64_t, std::less<>>& cache,
                                       std::string_view table, int64_t source,
                                       const std::string& key) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // On the kept statements: a pass adds one row for each new trace.
  std::optional<int64_t> id;
  auto got = [&](const sqlite::Statement& s) -> Status {
    id = s.Int(0);
    return {};
  };
  auto st = query(fmt::format("SELECT id FROM {} WHERE source_id = ? AND key = ?", table),
                  {source, key}, got);
  if (st && !id)
    st = query(fmt::format("INSERT INTO {} (source_id, key) VALUES (?, ?)", table), {source, key},
               nullptr);
  if (st && !id) st = query("SELECT last_insert_rowid()", {}, got);
  if (!st) return st.error();
  cache.emplace(key, *id);
  return *id;
}

std::string recordIDOf(int64_t archive, int64_t line_no) {
  return lr::EventSource{"", static_cast<int>(archive)}.LineID(line_no);
}

std::string compactHay(std::string_view hay) {
  std::vector<std::string_view> words;
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < hay.size();) {
    while (i < hay.size() && IsSpace(hay[i])) ++i;
    size_t start = i;
    while (i < hay.size() && !IsSpace(hay[i])) ++i;
    if (i == start) continue;
    std::string_view w = hay.substr(start, i - start);
    if (seen.insert(w).second) words.push_back(w);
  }
  // A word inside another is found there too; the test is quadratic, so
  // only a short list is thinned.
  constexpr size_t kThinnedWords = 16;
  std::vector<bool> drop(words.size(), false);
  if (words.size() <= kThinnedWords)
    for (size_t a = 0; a < words.size(); ++a)
      for (size_t b = 0; b < words.size() && !drop[a]; ++b)
        if (a != b && !drop[b] && words[b].size() > words[a].size() &&
            words[b].find(words[a]) != std::string_view::npos)
          drop[a] = true;
  std::string out;
  out.reserve(hay.size());
  for (size_t a = 0; a < words.size(); ++a) {
    if (drop[a]) continue;
    if (!out.empty()) out += ' ';
    out += words[a];
  }
  return out;
}

derivedRow deriveRow(std::string_view record_id, mo::Event& event, mo::TraceEventV1* projection) {
  mo::RelabelRuntimeNotices(event);
  derivedRow d;
  d.fold = mo::ChannelFoldFactsOf(event);
  mo::TraceEventV1 te = mo::TraceEventFromEvent(record_id, 0, event);
  d.traceKey = mo::TraceProjectionID(event);
  d.eventType = te.type;
  d.tsNs = timeKey(event.timestamp);
  d.ordTs = d.tsNs;
  d.ordSeq = static_cast<uint64_t>(event.sequence);
  d.hay = compactHay(lowerText(traceEventHaystack(te)));
  if (projection != nullptr) *projection = std::move(te);
  return d;
}

Result<std::string> storedHay(int64_t record_archive, int64_t line_no, std::string_view line,
                              const lineColumns& c) {
  auto ev = decodeStoredEvent(line, c);
  if (!ev) return ev.error();
  return deriveRow(recordIDOf(record_archive, line_no), *ev).hay;
}

std::array<std::string_view, 2> eventEntryStatements(bool add) {
  if (add)
    return {"INSERT INTO event_fts (rowid, hay) VALUES (?, ?)",
            "INSERT INTO event_tails (rowid, hay) VALUES (?, ?)"};
  return {"INSERT INTO event_fts (event_fts, rowid, hay) VALUES ('delete', ?, ?)",
          "INSERT INTO event_tails (event_tails, rowid, hay) VALUES ('delete', ?, ?)"};
}

Status eventEntries(sqlite::Database& db, int64_t id, std::string_view hay, bool add) {
  std::string text(hay);
  for (std::string_view sql : eventEntryStatements(add)) {
    auto st = db.Query(sql, {id, text}, nullptr);
    if (!st) return st;
  }
  return {};
}

Status setEventEntries(sqlite::Database& db, const std::vector<int64_t>& ids, bool add) {
  if (ids.empty()) return {};
  auto row = db.Prepare("SELECT record_archive, line_no, line, " WISPEN_HISTORY_LINE_COLUMNS
                        " FROM events WHERE id = ?");
  if (!row) return row.error();
  for (int64_t id : ids) {
    (void)row->Reset();
    auto b = row->BindInt(1, id);
    if (!b) return b;
    auto found = row->Step();
    if (!found) return found.error();
    if (!*found) continue;
    auto hay = storedHay(row->Int(0), row->Int(1), row->Blob(2), lineColumnsAt(*row, 3));
    (void)row->Reset();
    if (!hay) return hay.error();
    auto st = eventEntries(db, id, *hay, add);
    if (!st) return st;
  }
  return {};
}

bool orderBefore(const historyOrder& a, const historyOrder& b) {
  if (a.ts != b.ts) return a.ts < b.ts;
  if (a.seq != b.seq) {
    if (a.seq == 0) return true;
    if (b.seq == 0) return false;
    return a.seq < b.seq;
  }
  return a.id < b.id;
}

Result<historyPass> newHistoryPass(sqlite::Database& db, int64_t source_id) {
  historyPass p;
  p.db = &db;
  p.sourceID = source_id;
  auto a = db.Prepare(
      "INSERT INTO events (id, file_ref, offset, record_archive, line_no, trace_ref, "
      "seq, type_ref, ts_ns, ord_seq, line, fold_key, fold_channel, fold_any, step, flags) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!a) return a.error();
  auto b = db.Prepare("INSERT INTO event_fts (rowid, hay) VALUES (?, ?)");
  if (!b) return b.error();
  auto t = db.Prepare("INSERT INTO event_tails (rowid, hay) VALUES (?, ?)");
  if (!t) return t.error();
  auto c = db.Prepare("UPDATE events SET seq = ?, step = ?, flags = (flags & ~1) | ? WHERE id = ?");
  if (!c) return c.error();
  p.insertEvent = std::move(*a);
  p.insertFTS = std::move(*b);
  p.insertTail = std::move(*t);
  p.updatePlace = std::move(*c);
  return p;
}

Status insertQueuedRows(historyPass& pass) {
  auto& s = pass.insertEvent;
  auto& f = pass.insertFTS;
  auto& t = pass.insertTail;
  // The rows are bound in place, not copied: on every way out no binding
  // may be left pointing into them.
  struct Unbind {
    sqlite::Statement& s;
    sqlite::Statement& f;
    sqlite::Statement& t;
    ~Unbind() {
      for (sqlite::Statement* q : {&s, &f, &t}) {
        (void)q->Reset();
        (void)q->ClearBindings();
      }
    }
  } unbind{s, f, t};
  for (const pendingRow& r : pass.rows) {
    (void)s.Reset();
    const derivedRow& d = r.d;
    int i = 0;
    Status b;
    auto text = [&](std::string_view v) {
      if (b) b = s.BindTextRef(++i, v);
    };
    auto num = [&](int64_t v) {
      if (b) b = s.BindInt(++i, v);
    };
    num(r.id);
    num(pass.fileRefs[r.fileKey]);
    num(r.offset);
    num(r.recordArchive);
    num(r.lineNo);
    num(r.traceRef);
    num(r.seq);
    num(r.typeRef);
    num(d.tsNs);
    num(static_cast<int64_t>(d.ordSeq));
    if (b) b = s.BindBlobRef(++i, r.line);
    num(static_cast<int64_t>(d.fold.key));
    text(d.fold.channel);
    num(static_cast<int64_t>(d.fold.any));
    num(r.step);
    num(eventFlags(r.shown, r.idless, kRawKeysVersion, d.fold));
    if (!b) return b;
    auto done = s.Step();
    if (!done) return done.error();
    if (!r.shown) continue;  // the index holds the record standing for each step
    for (sqlite::Statement* q : {&f, &t}) {
      (void)q->Reset();
      b = q->BindInt(1, r.id);
      if (b) b = q->BindTextRef(2, d.hay);
      if (!b) return b;
      done = q->Step();
      if (!done) return done.error();
    }
  }
  pass.rows.clear();
  return {};
}

Result<int64_t> catchUp(historyStore& store, const fs::path& log_path, const ProgressFn& progress,
                        bool force) {
  int64_t derivation = store.metaInt("derivation_version", 0);
  auto sid = sourceID(store.db, log_path, false);
  if (!sid) return sid.error();
  if (*sid && derivation == kDerivationVersion && !force) {
    auto quick = snapshotLogFiles(log_path);
    if (!quick) return quick.error();
    auto cps = loadCheckpoints(store.db, **sid);
    if (!cps) return cps.error();
    auto expired = hasExpiredTraces(store, nowNanos());
    if (!expired) return expired.error();
    if (!needsCatchUp(*quick, *cps) && !*expired) return **sid;
  }

  auto release = lockExclusive(store.path);
  if (!release) return release.error();
  writerLockRelease unlock{*release};

  // The files the pass reads are listed once the writer lock is held. A
  // listing from before it may be older than what a pass that ran in the
  // meantime committed: its files would look truncated, and a live log that
  // pass found would look gone, counted as a gap and its checkpoint dropped.
  auto files = snapshotLogFiles(log_path);
  if (!files) return files.error();

  int64_t retention = store.metaInt("retention_days", kDefaultRetentionDays);
  int64_t max_bytes = store.metaInt("max_bytes", kDefaultMaxBytes);
  derivation = store.metaInt("derivation_version", 0);
  sqlite::Database& db = store.db;
  auto st = db.Exec("BEGIN IMMEDIATE");
  if (!st) return st.error();
  Transaction tx{db, true};
  if (derivation != kDerivationVersion) {
    st = rebuildHistoryDerived(db);
    if (!st) return errors::Wrap(st.error(), "rebuild local history");
  }
  sid = sourceID(db, log_path, true);
  if (!sid) return sid.error();
  int64_t source = **sid;
  auto cps = loadCheckpoints(db, source);
  if (!cps) return cps.error();
  auto pass = newHistoryPass(db, source);
  if (!pass) return pass.error();

  int64_t total = 0;
  for (const auto& f : *files) {
    auto it = cps->find(f.key());
    if (it != cps->end() && it->second.offset <= f.size)
      total += f.size - it->second.offset;
    else
      total += f.size;
  }
  auto held = defaultHistoryUsedBytes(db);
  if (!held) return held.error();
  if (total > kBigPassBytes) {
    // A large intake touches index pages all over the tables: a page cache
    // that holds them saves reading and writing each one many times. The
    // setting lasts as long as this connection, which the operation closes.
    (void)db.Exec(kBigPassCache);
    st = db.Exec(kEventFTSMerge);
    if (!st) return st.error();
  }
  int64_t done = 0;
  std::set<std::string> seen;
  for (const auto& f : *files) {
    if (f.head.empty()) continue;
    std::string key = f.key();
    const bool again = !seen.insert(key).second;
    fileCheckpoint cp;
    bool checkpointed = false;
    if (auto it = cps->find(key); it != cps->end()) {
      cp = it->second;
      checkpointed = true;
    }
    if (cp.archive != f.archive && cp.offset > 0 && f.size >= cp.offset) {
      st = relabelIDlessEvents(db, source, f);
      if (!st) return st.error();
    }
    if (f.size < cp.offset) {
      cp = fileCheckpoint{};
      checkpointed = false;
    }
    int64_t offset = cp.offset, lines = cp.lines, start = cp.offset;
    auto record = [&](int64_t at, int64_t lines_at) {
      return db.Query(
          "INSERT INTO files (source_id, dev, ino, head, offset, lines, size, archive) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (source_id, dev, ino, head) DO UPDATE SET "
          "offset = excluded.offset, lines = excluded.lines, size = excluded.size, "
          "archive = excluded.archive",
          {source, static_cast<int64_t>(f.dev), static_cast<int64_t>(f.ino), f.head, at, lines_at,
           f.size, int64_t{f.archive}},
          nullptr);
    };
    // What is taken in so far is stored, with the file's place, and
    // committed; the next transaction goes on from there.
    auto commit = [&](int64_t at, int64_t lines_at) -> Status {
      auto s = flush(*pass);
      if (s) s = record(at, lines_at);
      if (s) s = db.Exec("COMMIT");
      if (!s) return s;
      tx.open = false;
      s = db.Exec("BEGIN IMMEDIATE");
      if (!s) return s;
      tx.open = true;
      return {};
    };
    st = ingestFile(*pass, offset, lines, done, total, progress, f, checkpointed && !again, commit);
    if (!st) return st.error();
    done += offset - start;
    st = record(offset, lines);
    if (!st) return st.error();
  }
  int64_t gaps = 0, gap_bytes = 0;
  for (const auto& [key, cp] : *cps) {
    if (seen.contains(key)) continue;
    if (cp.archive == 0 || cp.offset < cp.size) ++gaps;
    if (cp.offset < cp.size) gap_bytes += cp.size - cp.offset;
    st = db.Query("DELETE FROM files WHERE source_id = ? AND dev = ? AND ino = ? AND head = ?",
                  {source, static_cast<int64_t>(cp.dev), static_cast<int64_t>(cp.ino), cp.head},
                  nullptr);
    if (!st) return st.error();
  }
  if (gaps > 0) {
    st = db.Query("UPDATE sources SET gaps = gaps + ?, gap_bytes = gap_bytes + ? WHERE id = ?",
                  {gaps, gap_bytes, source}, nullptr);
    if (!st) return st.error();
  }
  st = flush(*pass);
  if (!st) return st.error();
  int64_t now = nowNanos();
  auto pruned = pruneHistory(db, now, retention, max_bytes);
  if (!pruned) return pruned.error();
  st = store.setMeta("indexed_at", formatTimeKey(now));
  if (!st) return st.error();
  *pass = historyPass{};  // statements finalised before the commit
  st = db.Exec("COMMIT");
  if (!st) return st.error();
  tx.open = false;
  bool repack = done >= repackAfterBytes && done > *held;
  if (repack) {
    // Best effort: the pass is committed, and a failed rebuild rolls back.
    for (std::string_view sql : kRepackIndexes)
      if (!db.Exec(sql)) break;
  } else if (*pruned) {
    (void)db.Exec("PRAGMA incremental_vacuum");
  }
  if (repack || *pruned || done > kCheckpointAfterBytes) (void)db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return source;
}

}  // namespace wispen::endpoint::dashboard::history::detail
