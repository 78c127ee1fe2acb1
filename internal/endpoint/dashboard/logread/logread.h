// The runtime-log record reader's lower half: the files that make up the
// retained log, the one line reader every pass uses, record identifiers,
// append order and the short-form walk in append order. Shared by the
// dashboard's views and by the rule scan; knows nothing of queries or views
// and depends only on the event library, the writer's path list and lib/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::dashboard::logread {

namespace fs = std::filesystem;

// Longest line the reader holds, its newline included: a line of
// kMaxLineBytes - 1 bytes is read, a longer one is skipped.
inline constexpr size_t kMaxLineBytes = 4 << 20;
// The line buffer's starting size.
inline constexpr size_t kInitialBuffer = 64 << 10;

// One file of the retained log: archive 0 is the live log, k >= 1 the file
// named by the live log's path followed by "." and k (a higher number is an
// older file).
struct EventSource {
  fs::path path;
  int archive = 0;
  // "line-N" for the live log, "archive-K-line-N" for archive K.
  std::string LineID(int64_t line) const;
};

// The live log (always, whether or not it exists) and those of archives 1 to
// `count` whose directory entry exists (checked without following a link),
// live log first, then by rising number; gaps keep their numbers. An empty
// path gives a single live entry with an empty path.
std::vector<EventSource> LogSources(const fs::path& log_path, int count);
// LogSources with archives 1 to 5: what every view reads.
std::vector<EventSource> EventSources(const fs::path& log_path);
// LogSources with archives 1 to 50: the whole retained family.
std::vector<EventSource> RetainedSources(const fs::path& log_path);

// Reads "line-N" (archive 0) or "archive-K-line-N"; K and N decimal and
// above 0. Anything else gives ok false.
struct RecordID {
  int archive = 0;
  int64_t line = 0;
  bool ok = false;
};
RecordID ParseRecordID(std::string_view text);

// The alert level of an action (exact, case-sensitive comparison).
int WazuhLevel(std::string_view action);

// What a walk's prepare step (SetWalkPrepare) made of a record on the
// thread that decoded it; the reader that set the step knows its type.
struct RecordFacts {
  virtual ~RecordFacts() = default;
};

// One decoded line. The short form fills only id, line and event.
struct EventRecord {
  std::string id;
  int64_t line = 0;
  morvellanobserve::Event event;
  std::string raw;                       // the trimmed line; empty in the short form
  morvellanobserve::Time parsed;         // zero when the timestamp does not parse
  int wazuh_level = 0;
  bool has_parsed = false;               // parsed and wazuh_level have been filled
  int64_t fold_row = -1;                 // the channel-fold row a view gave it; -1: none
  std::shared_ptr<const RecordFacts> facts;  // set by a walk's prepare step; null: none
};

// Fills `parsed` from the event's timestamp and `wazuh_level` from its action.
void FillDerived(EventRecord& record);

// The dashboard's normalisation of a decoded event (category and metric
// action inferred as the trace projection does).
void NormalizeDashboardEvent(morvellanobserve::Event& event);

// True when `a` was appended before `b`: earlier parsed instant; at equal
// instants a zero sequence first, then the smaller sequence; then by
// identifier: the lower line of one file first, across files the higher
// archive first. An identifier that does not parse counts as archive 0 line 0.
bool RecordBefore(const EventRecord& a, const EventRecord& b);
// What RecordBefore compares of a record, for a holder that keeps no more.
struct RecordOrder {
  morvellanobserve::Time parsed;
  uint64_t sequence = 0;
  std::string id;
};
RecordOrder OrderOf(const EventRecord& r);
bool RecordBeforeOrder(const EventRecord& a, const RecordOrder& b);
bool OrderBeforeRecord(const RecordOrder& a, const EventRecord& b);
// Sorts stably into append order.
void SortRecordsAppendOrder(std::vector<EventRecord>& records);
// Sorts stably by `before`, moving each record once.
void SortRecords(std::vector<EventRecord>& records,
                 const std::function<bool(const EventRecord&, const EventRecord&)>& before);

// Opens a log file the reader did not create: without following a final
// link and without blocking; a non-regular file is an open error. A missing
// file sets `missing` and returns an empty descriptor.
Result<sys::Fd> OpenLogFile(const fs::path& path, bool& missing);

// One line handed out by ReadLines: its text without the newline (and
// without a carriage return before it), its 1-based number and the byte
// offset where it starts.
struct Line {
  std::string_view text;
  int64_t number = 0;
  uint64_t offset = 0;
};

// Reads an open file from its current position to the end, line by line. A
// last line without a newline still counts. The buffer starts at 64 KiB and
// grows to kMaxLineBytes; a line that does not fit is not held: it is
// passed to `too_long` with its number and reading goes on after its
// newline. An error of `each` stops the read and is returned; a read error
// is returned as "read PATH: ...".
Status ReadLines(int fd, const fs::path& path, const std::function<Status(const Line&)>& each,
                 const std::function<void(int64_t number)>& too_long);

// ReadLines over the bytes [from, to) of a file, read by position (the
// descriptor's own position is neither used nor moved); lines are numbered
// from first_number + 1 and their offsets are the file's. `from` must be
// the start of a line for the lines to be the file's own.
Status ReadLinesRange(int fd, const fs::path& path, uint64_t from, uint64_t to, int64_t first_number,
                      const std::function<Status(const Line&)>& each,
                      const std::function<void(int64_t number)>& too_long);

// Why a walk passed over a line.
enum class SkipReason { kMalformed, kTooLong };
struct SkippedLine {
  const EventSource* source = nullptr;
  int64_t number = 0;
  SkipReason reason = SkipReason::kMalformed;
  std::string detail;  // the decode error's text for a malformed line
};

// Where a record's line lies: index of the walked file, offset and size.
struct LinePlace {
  uint32_t file = 0;
  uint32_t size = 0;
  uint64_t offset = 0;
};

// The files of one walk, opened once: `fds[i]` belongs to `sources[i]` and
// is empty for a missing file, so a second read of a line finds the same
// bytes even when the log rotates meanwhile.
struct OpenedSources {
  std::vector<EventSource> sources;
  std::vector<sys::Fd> fds;
};
// Opens every source; the first open error other than a missing file is
// returned unchanged.
Result<OpenedSources> OpenSources(std::vector<EventSource> sources);

// What a walk passed over: blank lines are not counted.
struct WalkStats {
  int64_t malformed = 0;  // non-blank lines that did not decode
  int64_t too_long = 0;   // lines longer than the cap
  int64_t Skipped() const { return malformed + too_long; }
};

using RecordFn = std::function<Status(EventRecord&& record, std::string_view line, const LinePlace& place)>;
using SkipFn = std::function<void(const SkippedLine&)>;

// Walks every decodable record of the opened files in append order of
// files: the last source first (the oldest archive) and the first source
// (the live log) last, each in line order. Records are in the short form
// (id, line, normalised event). Undecodable and over-long lines are passed
// to `skipped` (may be empty) and counted. The first open, read or callback
// error stops the walk and is returned unchanged.
Result<WalkStats> WalkOpened(const OpenedSources& opened, const RecordFn& each, const SkipFn& skipped);

// The threads WalkOpened decodes lines on, for the whole process: 1 (the
// default) decodes on the calling thread; more cut the files into chunks of
// whole lines decoded on that many threads, the callbacks still called on
// the calling thread in the same order with the same records; 0 or below
// means the cores the process may run on. For the commands whose one big
// read is the walk (the token report, the scan), which set it from their
// --jobs flag.
void SetWalkJobs(int jobs);
int WalkJobs();
// A cut applied to every record WalkOpened decodes, on the thread that
// decoded it, before the record is handed over; null (the default): none.
// For a command all of whose walks read only part of each event (the token
// report), so that the rest is freed where it was made and never travels.
// Must be safe to call on several threads at once.
void SetWalkCut(void (*cut)(morvellanobserve::Event& event));
// A step applied to every record WalkOpened decodes (after the cut, with
// its id and line set), on the thread that decoded it, before the record
// is handed over; null (the default): none. For a command whose walks turn
// each record into facts that need no other record (the token report), so
// that this work is spread over the threads too. Must be safe to call on
// several threads at once.
void SetWalkPrepare(void (*prepare)(EventRecord& record));

// WalkOpened over EventSources(log_path), opening each file as it comes.
Result<WalkStats> StreamRecords(const fs::path& log_path, const RecordFn& each, const SkipFn& skipped);

// ---- Reading on from where a pass stopped ----

// Where a pass over the log in append order (archive 5 to archive 1, then
// the live log) stopped: the identity of each archive it read, and how far
// it read into the live log. An archive never changes once rotated and the
// live log only grows, so a later pass that finds the same archives and the
// same live file, no shorter and with the same bytes just before the mark,
// reads only what was appended since.
struct ReadMark {
  struct File {
    int archive = 0;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const File&) const = default;
  };
  bool valid = false;  // false: the next pass reads everything
  std::vector<File> archives;
  bool live_present = false;
  uint64_t live_dev = 0, live_ino = 0;
  uint64_t live_end = 0;   // offset after the last whole line read
  int64_t live_lines = 0;  // lines before live_end
  std::string live_tail;   // the bytes just before live_end (at most 256)
};

// What one ReadOn pass did.
struct ReadOnResult {
  bool resumed = false;  // it went on from the mark
  // The live log's last line when its newline is not written yet: the
  // next pass reads it again, whole, so it is handed over apart, for this
  // answer only.
  bool has_tail = false;
  bool tail_too_long = false;  // that line is longer than the cap
  std::string tail;            // its text (no carriage return)
  int64_t tail_number = 0;
};

// What a ReadOn pass calls.
struct ReadOnVisitor {
  // Everything is read from the start: what was kept goes.
  std::function<void()> restart;
  // A whole line of `source` (its text as ReadLines gives it).
  std::function<Status(const EventSource& source, const Line& line)> line;
  std::function<void(const EventSource& source, int64_t number)> too_long;
};

// Reads the lines of EventSources(log_path) that `mark` has not seen, in
// append order, and moves the mark past them: from the mark on when it is
// valid and the archives and the live file are the ones it names (see
// ReadMark), else from the start after `restart`. A file rotated in since,
// a shorter live log or other bytes before the mark read everything again.
// An open or read error, or an error of `line`, is returned unchanged and
// leaves the mark invalid. With `opened` given, a pass that succeeds hands
// over the files it read, open (`opened->fds[i]` reads the i-th file of
// EventSources), so that a line's place (that index, its offset and size)
// can be read back later.
Result<ReadOnResult> ReadOn(const fs::path& log_path, ReadMark& mark, const ReadOnVisitor& visit,
                            OpenedSources* opened = nullptr);

// ---- Reading on across rotation ----

// Where a pass over the log stopped, file by file, each file known by its
// device and inode rather than by its name: when the log rotates, the live
// file becomes archive 1 under another name and keeps what was read of it,
// the oldest archive may leave the five that are read, and only the new
// live file is read from its start.
struct TrackedFiles {
  struct File {
    uint32_t id = 0;  // given when the file is first seen: older files have lower ids
    uint64_t dev = 0, ino = 0;
    uint64_t end = 0;   // offset after the last line read
    int64_t lines = 0;  // lines before `end`
    std::string tail;   // the bytes just before `end` (at most 256)
  };
  bool valid = false;        // false: the next pass reads everything
  uint32_t next_id = 0;
  std::vector<File> files;   // oldest first, ids rising by one
  // The same files, open, in the same order: `opened.fds[i]` reads
  // `files[i]` (PlaceReader reads lines back through it, a LinePlace's
  // `file` being the index).
  OpenedSources opened;
  // The index in `files` of the file with `id`; SIZE_MAX when it left.
  size_t IndexOf(uint32_t id) const;
};

// What one ReadTracked pass did.
struct TrackedResult {
  bool resumed = false;  // it went on from the marks
  // The live log's last line when its newline is not written yet (see
  // ReadOnResult); `tail_offset` is where it starts.
  bool has_tail = false;
  bool tail_too_long = false;
  std::string tail;
  int64_t tail_number = 0;
  uint64_t tail_offset = 0;
};

// What a ReadTracked pass calls.
struct TrackedVisitor {
  // Everything is read from the start: what was kept goes.
  std::function<void()> restart;
  // The file with `id` is no longer one of the files read (the oldest
  // archive rotated away): what was read from it goes.
  std::function<void(uint32_t id)> dropped;
  // Before any line of a pass that goes on from the marks: the files found,
  // oldest first, each as its id and its archive number now (a rotation
  // moves every file's number up by one, so a record's identifier read
  // before it names another archive than a read now gives).
  std::function<void(const std::vector<std::pair<uint32_t, int>>& files)> placed;
  // A whole line of the file with `id` (an archive's last line without a
  // newline is whole: nothing is written to an archive).
  std::function<Status(uint32_t id, const EventSource& source, const Line& line)> line;
  std::function<void(uint32_t id, const EventSource& source, int64_t number)> too_long;
};

// Reads the lines of EventSources(log_path) that `marks` has not seen, in
// append order (the oldest file first), and moves the marks past them. The
// files found, oldest first, must be the newest files of `marks` in the same
// order, each no shorter than its mark and with the same bytes before it,
// followed by files not seen before; the older files of `marks` are
// dropped. Anything else (a file gone between others, a shorter or
// rewritten file) reads everything again after `restart`. An open or read
// error, or an error of `line`, is returned unchanged and leaves the marks
// invalid.
Result<TrackedResult> ReadTracked(const fs::path& log_path, TrackedFiles& marks, const TrackedVisitor& visit);

// One file as a ReadTracked pass left it: its identity, where its mark
// ends, the bytes before that and the archive number it was read under.
struct MarkedFile {
  uint64_t dev = 0, ino = 0;
  uint64_t end = 0;
  std::string tail;
  int archive = 0;
};
// The files of valid marks as MarkedFiles (oldest first); none for marks
// that are not valid.
std::optional<std::vector<MarkedFile>> MarkedFilesOf(const TrackedFiles& marks);
// Whether a ReadTracked pass from the marks `files` were taken of would go
// on and read nothing: the log's files are those, in the same order under
// the same archive numbers, each as long as its mark and with the same
// bytes before its end (the live log holds no unfinished line). Reads the
// files only, not the marks, so that it may run while the marks are in use.
Result<bool> NothingToRead(const fs::path& log_path, const std::vector<MarkedFile>& files);

// Reads a line back by its place from the opened files, through one buffer:
// a log mostly in order is read on in growing blocks; where the order jumps
// about, each read takes little more than the line itself.
class PlaceReader {
 public:
  explicit PlaceReader(const OpenedSources& opened) : opened_(opened) {}
  // The line at `p`, or nullopt when the file no longer holds it whole.
  std::optional<std::string_view> Read(const LinePlace& p);

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kSmall = 4096;
  const OpenedSources& opened_;
  size_t ahead_ = 0;
  std::string buf_;
  uint32_t file_ = UINT32_MAX;
  uint64_t start_ = 0;
  size_t have_ = 0;
};

// Trims ASCII white space (space, tab, newline, carriage return, vertical
// tab, form feed) from both ends.
std::string_view TrimLine(std::string_view s);

// UnmarshalEvent's event of a line (the same record, or the same error),
// decoded straight from the text into the record, without the value tree
// and its allocations, where the line holds no empty list (the event then
// marks none present); by UnmarshalEvent otherwise, or where the direct
// reading cannot settle the line.
Result<morvellanobserve::Event> DecodeEvent(std::string_view line);
// DecodeEvent into `out`, a default event, where the caller keeps it (no
// move of the record afterwards); on an error `out` is left partly written.
Status DecodeEventInto(std::string_view line, morvellanobserve::Event& out);

// `id` ("line-N" or "archive-K-line-N") with its archive number moved up
// by `by`; anything else unchanged.
std::string MoveRecordID(const std::string& id, int by);

}  // namespace wispen::endpoint::dashboard::logread
