// Private helpers of the dashboard's read side, shared by its files and
// its tests.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/token_pass.h"
#include "internal/tokens/tokens.h"
#include "lib/linechunks/linechunks.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::endpoint::dashboard::detail {

// The record of a decoded line: its identifier, line number and derived
// fields filled.
EventRecord RecordOf(const logread::EventSource& source, int64_t line, Event&& event);
// ReadLines over one source; a missing file (or an empty path) reads
// nothing.
Status ReadSourceLines(const logread::EventSource& source, const std::function<Status(const logread::Line&)>& each,
                       const std::function<void(int64_t)>& too_long);

// Reads one source in the full form: every decoded, normalised record that
// matches the query goes to `each`; undecodable and over-long lines add to
// `malformed`. A missing file gives nothing.
Status ScanEventSource(const logread::EventSource& source, int64_t& malformed,
                       const std::function<void(EventRecord&&)>& each, const EventQuery& query,
                       bool keep_raw = true);

// One line of `source` in the full form: its decoded, normalised record
// when it matches the query; nothing for a blank line, and nothing but a
// count in `malformed` for an undecodable one.
// With `start`, a record whose time lies in the query's window is noted
// there whatever the query's other filters.
struct WindowStart;
std::optional<EventRecord> DecodeEventLine(const logread::EventSource& source, const logread::Line& line,
                                           int64_t& malformed, const EventQuery& query, bool keep_raw,
                                           WindowStart* start = nullptr);

// A line decoded as DecodeEventLine decodes it, whatever the query: its
// normalised, relabelled record without its raw line; nothing for a blank
// line, and nothing but a count in `malformed` for an undecodable one.
std::optional<EventRecord> DecodeAnyEventLine(const logread::EventSource& source, const logread::Line& line,
                                              int64_t& malformed);
// The same into `out`, a default record, where the caller keeps it; false
// for a blank or undecodable line (`out` is then left partly written).
bool DecodeAnyEventLineInto(const logread::EventSource& source, const logread::Line& line, int64_t& malformed,
                            EventRecord& out);

// A run of whole lines of one file that a pass read (from the start of its
// first line to just past its last, lines numbered from `first_number` + 1),
// so that the records of some sessions can be read again without the rest.
struct LineChunk {
  uint32_t file = 0;  // the tracked file's id
  uint64_t from = 0, to = 0;
  int64_t first_number = 0, last_number = 0;
};

// The chunks of the lines a pass noted, in reading order.
struct LineChunks {
  static constexpr uint64_t kBytes = 1 << 20;  // the most a chunk spans
  std::vector<LineChunk> chunks;
  // The chunk of a line of the tracked file `file`: the last one while the
  // line follows it closely, else a new one.
  uint32_t Of(uint32_t file, const logread::Line& line);
  // Reads the lines of `which` (indices, rising) again through the open
  // files of `marks`, each whole line to `each` with its chunk's index.
  // False when a file is no longer open or a read fails.
  bool ReadAgain(const std::vector<uint32_t>& which, const logread::TrackedFiles& marks,
                 const std::function<void(uint32_t chunk, const logread::EventSource& source,
                                          const logread::Line& line)>& each) const;
};

// The earliest time of the records a pass with a window's start admitted
// by their time alone: while it is no earlier than a later start, moving
// the window's start there leaves out no record the pass holds, so the pass
// answers the later window as a read of it would.
struct WindowStart {
  bool any = false;
  Time earliest;
  // Notes `r` when its time lies within the window of `q` (which has a start).
  void Note(const EventRecord& r, const EventQuery& q);
  // Moves the start of `q` to `since` (zero: no start) when that leaves out
  // no record noted: true; false when the pass must start over.
  bool MoveTo(EventQuery& q, const Time& since) const;
  // Notes what `other` noted.
  void Take(const WindowStart& other);
};

// The session id of `r`; "" for a record without one.
inline const std::string& SessionIdOf(const EventRecord& r) {
  static const std::string none;
  return r.event.session ? r.event.session->id : none;
}

// Where the records without a session that a pass noted within its window
// lie: their chunks (LineChunks), each with the earliest such record's
// time. Such a record folds with no other, so a later start takes back
// just the records it leaves out, read again from the chunks holding one.
struct LooseRecords {
  struct At {
    uint32_t chunk = 0;
    Time earliest;
  };
  std::vector<At> chunks;  // rising
  void Note(const Time& at, uint32_t chunk);
  // Takes out the chunks holding a record earlier than `since` and returns
  // them: the records that stay are noted again as they are read.
  std::vector<uint32_t> TakeBefore(const Time& since);
  // The earliest time noted.
  WindowStart Start() const;
};

// How many uses a session's fold stays in memory without one (32,768), and
// how many rows a fold holds at most that stays in memory all the same (8);
// tests set fewer to set folds aside often. 0 puts the defaults back.
uint64_t IdleFoldUses();
size_t IdleFoldFewRows();
void SetIdleFoldUses(uint64_t uses, size_t few_rows = 0);

// The sessions' folds of a pass that have been quiet for a while, set
// aside in a temporary file: a pass holds in memory the folds of the
// sessions it used among its last few uses (twice IdleFoldUses() at most)
// and of a few rows, and for every other session only what it counted. A set-aside fold is
// read back when its session is used again, so the answers stay those of
// folds kept whole. The file is opened at the first setting aside; where
// none can be made the folds stay in memory. A copy of the pass shares the
// file and what it holds.
struct IdleFolds {
  std::shared_ptr<morvellanobserve::FoldSpill> spill;
  bool opened = false;  // the file was asked for
  bool lost = false;    // a fold could not be read back: the pass's answer is spent
  uint64_t uses = 0;

  // Notes a use of `g` among `groups`; every IdleFoldUses() uses, the folds
  // of the groups not used during the last that many go to the file.
  template <class Groups, class Group>
  void Use(Groups& groups, Group& g) {
    g.used = ++uses;
    const uint64_t every = IdleFoldUses();
    if (uses % every != 0) return;
    if (!opened) {
      opened = true;
      spill = morvellanobserve::FoldSpill::Open();
    }
    if (!spill) return;
    // A fold of a few rows holds about what its handle in the file would.
    const size_t few = IdleFoldFewRows();
    for (auto& [id, other] : groups)
      if (other.used + every <= uses && other.fold.RowsInMemory() > few) other.fold.SpillTo(spill);
  }
  // Sets `fold`, read from a saved state, aside at once when it holds more
  // than a few rows: a pass read from the log holds in memory only the
  // folds of the sessions it used last, and which those were is not known
  // until the state is read whole. The fold is read back at its session's
  // next use, so the answers stay the same.
  void SetAsideLoaded(morvellanobserve::ChannelFold& fold) {
    if (fold.RowsInMemory() <= IdleFoldFewRows()) return;
    if (!opened) {
      opened = true;
      spill = morvellanobserve::FoldSpill::Open();
    }
    if (spill) fold.SpillTo(spill);
  }
  // A fold read from a saved state's `bytes` (its marks below
  // `mark_bound`), set aside as SetAsideLoaded sets one aside, its bytes
  // written to the file as they lie in the state; nullopt when they are not
  // a whole fold.
  std::optional<morvellanobserve::ChannelFold> LoadSaved(std::string_view bytes,
                                                         uint64_t mark_bound) {
    return morvellanobserve::ChannelFold::FromSavedBytes(
        bytes, mark_bound, IdleFoldFewRows(), [this] {
          if (!opened) {
            opened = true;
            spill = morvellanobserve::FoldSpill::Open();
          }
          return spill;
        });
  }
  // Notes whether `fold`, just used, could not be read back.
  void Check(const morvellanobserve::ChannelFold& fold) {
    if (fold.Lost()) lost = true;
  }
};

// The answer of a pass one of whose folds could not be read back.
Error LostFoldError();

// The groups of the few sessions a pass looked up last, each with its id
// (the key in the pass's map of groups): the records of a handful of
// sessions interleave in the log, so most lookups end here rather than in
// the map. A pass that erases a group from its map clears it; a copy
// starts empty (its pointers are the original's), and a move leaves the
// source empty.
template <class Group>
class RecentGroups {
 public:
  RecentGroups() = default;
  RecentGroups(const RecentGroups&) {}
  RecentGroups& operator=(const RecentGroups& other) {
    if (this != &other) Clear();
    return *this;
  }
  RecentGroups(RecentGroups&& other) noexcept : slots_(other.slots_), next_(other.next_) { other.Clear(); }
  RecentGroups& operator=(RecentGroups&& other) noexcept {
    if (this != &other) {
      slots_ = other.slots_;
      next_ = other.next_;
      other.Clear();
    }
    return *this;
  }
  // The group of `id`; null when it is not among the recent ones.
  Group* Find(const std::string& id) const {
    for (const Slot& s : slots_)
      if (s.group != nullptr && *s.id == id) return s.group;
    return nullptr;
  }
  // Notes `group`, whose id `id` lives as long as it does, in place of the
  // one noted longest ago.
  void Note(const std::string* id, Group* group) {
    slots_[next_] = Slot{id, group};
    next_ = (next_ + 1) % kSlots;
  }
  void Clear() {
    slots_ = {};
    next_ = 0;
  }

 private:
  struct Slot {
    const std::string* id = nullptr;
    Group* group = nullptr;
  };
  static constexpr size_t kSlots = 4;
  std::array<Slot, kSlots> slots_{};
  size_t next_ = 0;
};

// The group of the session `id` in a pass that folds each session apart
// (`pass.groups`), made on its first use with its fold numbering channels in
// the pass's table (`pass.channels`), which every group shares; the use is
// noted in the pass's `idle`. A pass with `recent` (RecentGroups) looks
// there first.
template <class Pass>
typename Pass::Group& GroupIn(Pass& pass, const std::string& id) {
  constexpr bool kRecent = requires { pass.recent; };
  if constexpr (kRecent) {
    if (auto* g = pass.recent.Find(id)) {
      pass.idle.Use(pass.groups, *g);
      return *g;
    }
  }
  auto it = pass.groups.find(id);
  if (it == pass.groups.end()) {
    using Group = typename Pass::Group;
    if constexpr (std::is_constructible_v<Group, const std::string&>) {
      it = pass.groups.emplace(id, Group(id)).first;
    } else {
      it = pass.groups.emplace(id, Group()).first;
    }
    it->second.fold.ShareChannelNames(pass.channels);
  }
  if constexpr (kRecent) pass.recent.Note(&it->first, &it->second);
  pass.idle.Use(pass.groups, it->second);
  return it->second;
}

// Gives a copy of such a pass a table of channel names of its own, which
// its groups' folds then number their channels in.
template <class Pass>
void OwnChannelTable(Pass& pass) {
  pass.channels = std::make_shared<std::vector<std::string>>(*pass.channels);
  for (auto& [id, g] : pass.groups) g.fold.ShareChannelNames(pass.channels);
}

// Notes `r`, when its time lies within the window of `q`, for a pass that
// folds each session apart: in the pass's start, and in its session's group
// (its start and the chunk `chunk` of its line), or among the pass's
// records without a session. Without a window's start a record that
// `matches` the query is noted, by its chunk alone. Returns the session's
// group when it was looked up (null otherwise), so that what the caller
// then adds to it need not look it up again.
template <class Pass>
typename Pass::Group* NoteInWindow(Pass& pass, const EventRecord& r, const EventQuery& q, uint32_t chunk,
                                   bool matches = true) {
  WindowStart noted;
  noted.Note(r, q);
  const bool window = !q.since.IsZero();
  if (window ? !noted.any : !matches) return nullptr;
  pass.start.Take(noted);
  const std::string& session = SessionIdOf(r);
  if (session.empty()) {
    pass.loose.Note(r.parsed, chunk);
    return nullptr;
  }
  auto& g = pass.GroupOf(session);
  g.start.Take(noted);
  if (g.chunks.empty() || g.chunks.back() != chunk) g.chunks.push_back(chunk);
  return &g;
}

// The group of a record's session in `pass` when `found` (null: looked up
// by `id`), the use noted as GroupIn notes it. `found` is a group the same
// record's note returned, which nothing has erased since.
template <class Pass>
typename Pass::Group& GroupAt(Pass& pass, const std::string& id, typename Pass::Group* found) {
  if (found == nullptr) return GroupIn(pass, id);
  pass.idle.Use(pass.groups, *found);
  return *found;
}

int CompareTime(const Time& a, const Time& b);

// Reads again the chunks of `loose` holding a record without a session
// earlier than `since`, within the window of `query` (a pass's, with an
// earlier start): `leave` gets each such record that matches the query;
// the others that stay are noted again. False when the chunks cannot be
// read.
template <class Leave>
bool ReadLooseAgain(const LineChunks& chunks, LooseRecords& loose, const logread::TrackedFiles& marks,
                    const EventQuery& query, const Time& since, const Leave& leave) {
  const std::vector<uint32_t> read = loose.TakeBefore(since);
  int64_t none = 0;  // counted when the lines were first read
  return chunks.ReadAgain(read, marks, [&](uint32_t c, const logread::EventSource& source, const logread::Line& line) {
    auto r = DecodeAnyEventLine(source, line, none);
    if (!r || (r->event.session && !r->event.session->id.empty())) return;
    WindowStart in;
    in.Note(*r, query);
    if (!in.any) return;
    if (CompareTime(r->parsed, since) >= 0) {
      loose.Note(r->parsed, c);
      return;
    }
    if (MatchesQuery(*r, query)) leave(*r);
  });
}

// The most files a view reads: the live log and archives 1 to 5. With
// this many, the next rotation takes the oldest file out of the view.
inline constexpr size_t kViewFiles = 6;

// A kept view's pass over the log, the files followed by their identity
// (logread::ReadTracked): it began with the oldest file and reads on from
// where it stopped, a rotation costing the new live file only. When a file
// it read leaves (the oldest archive rotated away), a pass that can take
// that file's share back (FilePassVisitor::drop) goes on; one that cannot
// answers no more. The pass that answers then, the next pass, began with
// the second oldest file: a read that finds kViewFiles files has it built
// on a thread of its own once it has answered (the answer does not wait
// for it, nor share the cores with it), and the read
// after the rotation reads it on from where it stopped. So a first call is
// a single pass, and a view holds at most two passes.
template <class Pass>
struct FilePasses {
  logread::TrackedFiles marks;
  std::optional<Pass> pass;
  uint32_t first = 0;        // lines of files with a lower id are not offered to the pass
  bool skip_oldest = false;  // a read from the start leaves out the oldest file (the next pass's)
  bool lost = false;         // a file the pass read left: it answers no more
  uint64_t lost_dev = 0, lost_ino = 0;  // the oldest file it read that left
  Time since;                // the window start the pass was read with (the next pass's)
  std::map<uint32_t, int> archive_of;  // by file id: its archive number at the last read
  bool kept = false;                   // false: the next read starts over
  uint32_t reading = 0;                // while a read calls its visitor: the id of the line's file
  const std::atomic<bool>* cancel = nullptr;  // set: the read stops (a next pass no longer wanted)
  // A next pass, built while the views answer: it reads on one thread, so
  // that the reads callers wait for keep the other cores.
  bool background = false;
  // The next pass while it is built and once it is.
  struct Next;
  std::unique_ptr<Next> next;
  // Drops what is kept, the next pass too (the view's query changed).
  void Reset() {
    next.reset();
    ResetPass();
  }
  // Drops the pass and the marks. A next pass is read apart and checked
  // when it is taken up, so it stays.
  void ResetPass() {
    pass.reset();
    archive_of.clear();
    kept = false;
    lost = false;
    marks.valid = false;
  }
  // The answering pass; null when no file had a line.
  Pass* Answering() { return pass ? &*pass : nullptr; }
};

template <class Pass>
struct FilePasses<Pass>::Next {
  FilePasses<Pass> passes;
  std::atomic<bool> cancel{false};
  std::future<void> done;
  Next() = default;
  Next(const Next&) = delete;
  Next& operator=(const Next&) = delete;
  // A pass no longer wanted stops at its next line.
  ~Next() {
    cancel = true;
    if (done.valid()) done.wait();
  }
};

// What ReadFilePasses calls.
template <class Pass>
struct FilePassVisitor {
  std::function<Pass()> fresh;
  // A whole line, for each of `passes` (none, or the one pass).
  std::function<void(const logread::EventSource&, const logread::Line&, const std::vector<Pass*>& passes)> line;
  std::function<void(const std::vector<Pass*>& passes)> too_long;
  // After a rotation moved every file's archive number up by `by`: moves
  // the record identifiers the pass holds, or false when the pass cannot
  // go on (its query reads the identifiers).
  std::function<bool(Pass&, int by)> move;
  // Before a file the pass read leaves (the oldest archive rotated away),
  // the files of `marks` still open, the departing one too: takes what the
  // pass read of the file `id` out of it, or false when it cannot (the
  // pass then answers no more). May be empty: never.
  std::function<bool(Pass&, uint32_t id, const logread::TrackedFiles& marks)> drop;
  // May be empty. `line` in two halves, so that a long read decodes its
  // lines on several threads (ViewReadJobs()): `decode` works on one line
  // on any thread, touching nothing but the line and what is safe to
  // share, and gives what the line then adds to the passes, which is
  // called on the reading thread in line order, with the passes `line`
  // would have been given. What it gives may keep `line` (its text stays
  // until then) but not `source`.
  using Fold = std::function<void(const std::vector<Pass*>& passes)>;
  std::function<Fold(const logread::EventSource& source, const logread::Line& line)> decode;
};

// The threads a view's read decodes its lines on, for visitors that split
// their lines (FilePassVisitor::decode): 0 (the default) every core this
// process may run on, at most 12; 1 decodes each line as it is read. The
// text a batch of lines holds (DecodeBatch) is 256 KiB; tests set less to
// cut a small log into many batches (0: the default).
int ViewReadJobs();
// The threads a token report's sessions are made on after such a read:
// what SetViewReadJobs set, else every core (no reading thread to wait on).
int ViewReportJobs();
size_t ViewReadBatchBytes();
void SetViewReadJobs(int jobs, size_t batch_bytes = 0);

// The reads from the start a caller waits for (a view's first read, or one
// that starts over), counted while they run: a next pass built in the
// background holds still while any runs, so that the first calls of the
// views opened one after another keep every core rather than share them
// with the passes the earlier ones set building. A next pass is only ever
// waited for after such a read ended, so nothing waits on itself.
class ForegroundRead {
 public:
  ForegroundRead();
  ~ForegroundRead();
  ForegroundRead(const ForegroundRead&) = delete;
  ForegroundRead& operator=(const ForegroundRead&) = delete;
};
// The ForegroundReads running now.
int ForegroundReads();
// Returns at once while no ForegroundRead runs; else waits until none runs
// or `cancel` (may be null) is set.
void WaitForForegroundReads(const std::atomic<bool>* cancel);

// Lowers the calling thread's scheduling priority, so that the threads
// answering a caller take the cores first (a thread that builds a next
// pass, which nobody waits for).
void YieldToOtherThreads();

// Lines read and waiting to be decoded on one of the threads, and what
// each adds to the passes once decoded: a batch of consecutive lines of
// one file.
template <class Pass>
struct DecodeBatch : linechunks::Task {
  logread::EventSource source;
  uint32_t file = 0;  // the tracked file's id
  struct At {
    size_t from = 0, size = 0;  // within `text`
    int64_t number = 0;
    uint64_t offset = 0;
    bool too_long = false;  // a line too long to read: no text
  };
  std::string text;
  std::vector<At> lines;
  std::vector<typename FilePassVisitor<Pass>::Fold> folds;  // by line, once decoded
};

// The folded batches' buffers a read keeps for its next batches.
inline constexpr size_t kSpareBatches = 64;

// Reads into `fp` what the log gained (everything when nothing is kept, or
// when the files moved unevenly or the pass could not follow them). A file
// the pass read that left sets `fp.lost` and drops the pass. The live
// log's unfinished last line is left to the caller, as ReadTracked does.
template <class Pass>
Result<logread::TrackedResult> ReadFilePasses(const fs::path& log_path, FilePasses<Pass>& fp,
                                              const FilePassVisitor<Pass>& visit, bool& resumed) {
  resumed = false;
  // A read from the start keeps the next passes in the background still;
  // one of those passes waits until no such read runs before it reads.
  std::optional<ForegroundRead> foreground;
  if (fp.background)
    WaitForForegroundReads(fp.cancel);
  else if (!fp.kept)
    foreground.emplace();
  for (int attempt = 0;; ++attempt) {
    if (!fp.kept) fp.ResetPass();
    bool again = false;
    const std::vector<Pass*> none;
    std::vector<Pass*> one;
    auto passes_for = [&](uint32_t id) -> const std::vector<Pass*>& {
      if (fp.lost || id < fp.first) return none;
      if (!fp.pass) fp.pass.emplace(visit.fresh());
      one.assign(1, &*fp.pass);
      return one;
    };
    // Lines decoded on several threads: batched as they are read, and
    // each batch's folds taken in order here before anything else of the
    // read is handled (a restart, a dropped or moved file, the end).
    using Batch = DecodeBatch<Pass>;
    std::unique_ptr<linechunks::OrderedPipe> pipe;
    std::unique_ptr<Batch> batch;
    const int jobs = visit.decode && !fp.background ? ViewReadJobs() : 1;
    const size_t batch_bytes = ViewReadBatchBytes();  // the text a batch holds at most (a longer line aside)
    // The text and line lists of batches folded, made again into new
    // batches: this thread then allocates no buffer of a batch's size per
    // batch, which a heap other threads free into makes slow.
    std::vector<std::string> spare_text;
    std::vector<std::vector<typename Batch::At>> spare_lines;
    auto push = [&] {
      if (!batch) return;
      batch->bytes = batch->text.size() * 4 + batch->lines.size() * 512;  // the text and its records
      if (!pipe) {
        linechunks::RunOptions options;
        options.jobs = jobs;
        pipe = std::make_unique<linechunks::OrderedPipe>(
            options,
            [&visit](linechunks::Task& t) {
              auto& b = static_cast<Batch&>(t);
              b.folds.reserve(b.lines.size());
              for (const auto& at : b.lines) {
                if (at.too_long) {
                  b.folds.emplace_back();
                  continue;
                }
                const logread::Line line{std::string_view(b.text).substr(at.from, at.size), at.number, at.offset};
                b.folds.push_back(visit.decode(b.source, line));
              }
            },
            [&](linechunks::Task& t) {
              auto& b = static_cast<Batch&>(t);
              fp.reading = b.file;
              for (size_t i = 0; i < b.lines.size(); ++i) {
                const std::vector<Pass*>& passes = passes_for(b.file);
                if (b.lines[i].too_long) {
                  visit.too_long(passes);
                } else if (b.folds[i]) {
                  b.folds[i](passes);
                }
              }
              if (spare_text.size() < kSpareBatches) {
                spare_text.push_back(std::move(b.text));
                spare_lines.push_back(std::move(b.lines));
                b.text.clear();
                b.lines.clear();
              }
            });
      }
      pipe->Push(std::move(batch));
    };
    auto settle = [&] {
      push();
      if (pipe) pipe->Drain();
    };
    auto batch_for = [&](uint32_t id, const logread::EventSource& source, size_t more) -> Batch& {
      if (batch && (batch->file != id || batch->text.size() + more > batch_bytes) && !batch->lines.empty())
        push();
      if (!batch) {
        batch = std::make_unique<Batch>();
        batch->file = id;
        batch->source = source;
        if (!spare_text.empty()) {
          batch->text = std::move(spare_text.back());
          batch->lines = std::move(spare_lines.back());
          spare_text.pop_back();
          spare_lines.pop_back();
          batch->text.clear();
          batch->lines.clear();
        }
        batch->text.reserve(std::max(batch_bytes, more));
      }
      return *batch;
    };
    logread::TrackedVisitor tv;
    tv.restart = [&] {
      settle();
      // Files that do not follow the marks: the next pass, built from
      // them, goes too.
      if (fp.marks.valid) fp.next.reset();
      fp.pass.reset();
      fp.lost = false;
      // Every file found gets an id from here on, the oldest first.
      fp.first = fp.marks.next_id + (fp.skip_oldest ? 1 : 0);
    };
    tv.dropped = [&](uint32_t id) {
      settle();
      if (id < fp.first) return;
      // The marks still name the files of the last read, open.
      if (!fp.lost && fp.pass && visit.drop && visit.drop(*fp.pass, id, fp.marks)) {
        // A next pass reads the files the pass now reads: it goes, and one
        // that leaves out the next oldest is built after this read.
        fp.next.reset();
        return;
      }
      if (!fp.lost) {
        const size_t at = fp.marks.IndexOf(id);
        fp.lost_dev = at == SIZE_MAX ? 0 : fp.marks.files[at].dev;
        fp.lost_ino = at == SIZE_MAX ? 0 : fp.marks.files[at].ino;
      }
      fp.lost = true;
      fp.pass.reset();
    };
    tv.placed = [&](const std::vector<std::pair<uint32_t, int>>& files) {
      settle();
      int by = 0;
      bool seen = false;
      for (const auto& [id, archive] : files) {
        auto it = fp.archive_of.find(id);
        if (it == fp.archive_of.end()) continue;
        if (seen && archive - it->second != by) again = true;
        by = archive - it->second;
        seen = true;
      }
      if (again || by == 0) return;
      if (fp.pass && !visit.move(*fp.pass, by)) again = true;
    };
    tv.line = [&](uint32_t id, const logread::EventSource& source, const logread::Line& line) -> Status {
      if (fp.background && ForegroundReads() > 0) WaitForForegroundReads(fp.cancel);
      if (fp.cancel != nullptr && fp.cancel->load(std::memory_order_relaxed)) return Error("read cancelled");
      if (jobs > 1) {
        // A line no pass reads is not decoded (nothing that decides it
        // changes before the batches are folded).
        if (fp.lost || id < fp.first) return {};
        Batch& b = batch_for(id, source, line.text.size());
        b.lines.push_back({b.text.size(), line.text.size(), line.number, line.offset, false});
        b.text.append(line.text);
        return {};
      }
      fp.reading = id;
      visit.line(source, line, passes_for(id));
      return {};
    };
    tv.too_long = [&](uint32_t id, const logread::EventSource& source, int64_t number) {
      if (jobs > 1) {
        if (fp.lost || id < fp.first) return;
        batch_for(id, source, 0).lines.push_back({0, 0, number, 0, true});
        return;
      }
      fp.reading = id;
      visit.too_long(passes_for(id));
    };
    auto read = logread::ReadTracked(log_path, fp.marks, tv);
    if (read) settle();
    pipe.reset();
    batch.reset();
    if (!read) {
      fp.Reset();
      return read.error();
    }
    if (again && attempt == 0) {
      fp.ResetPass();
      continue;
    }
    fp.kept = true;
    fp.archive_of.clear();
    for (size_t i = 0; i < fp.marks.files.size() && i < fp.marks.opened.sources.size(); ++i)
      fp.archive_of[fp.marks.files[i].id] = fp.marks.opened.sources[i].archive;
    resumed = read->resumed && attempt == 0;
    return read;
  }
}

// How a kept view's next pass is built and taken up.
template <class Pass>
struct NextPass {
  // Reads the next pass into `fp` (its skip_oldest and cancel set) on the
  // builder's thread: a ReadFilePasses whose visitor shares nothing with
  // the view's; sets `fp.since` to the window start it reads with.
  std::function<void(FilePasses<Pass>& fp)> build;
  // Whether the built pass, read with the window start `since`, answers the
  // view's query as it is now (its start moved on).
  // `marks` are the files it read, open.
  std::function<bool(Pass& pass, const Time& since, const logread::TrackedFiles& marks)> take;
  // Called with the answering pass, when there is one, just before the
  // build starts (may be empty): what the build takes of it is copied here.
  std::function<void(const Pass& answering)> seed;
};

// Waits until the next pass of `fp` being built, if any, is built.
template <class Pass>
void WaitForNextPass(const FilePasses<Pass>& fp) {
  if (fp.next && fp.next->done.valid()) fp.next->done.wait();
}

// Starts building the next pass of `fp` on a thread of its own.
template <class Pass>
void BuildNextPass(FilePasses<Pass>& fp, const NextPass<Pass>& next) {
  fp.next = std::make_unique<typename FilePasses<Pass>::Next>();
  FilePasses<Pass>* to = &fp.next->passes;
  to->skip_oldest = true;
  to->cancel = &fp.next->cancel;
  to->background = true;
  if (fp.pass && next.seed) next.seed(*fp.pass);
  fp.next->done = std::async(std::launch::async, [build = next.build, to] {
    YieldToOtherThreads();
    build(*to);
  });
}

// ReadFilePasses of a kept view: when a file the answering pass read left,
// the next pass, built meanwhile (waited for while it is still being built),
// reads on and answers; without one, or when it began with another file,
// everything is read again. A read that finds kViewFiles files has the next
// pass built (`next` null: never).
template <class Pass>
Result<logread::TrackedResult> ReadKeptPasses(const fs::path& log_path, FilePasses<Pass>& fp,
                                              const FilePassVisitor<Pass>& visit, const NextPass<Pass>* next,
                                              bool& resumed) {
  // A first read of a log of kViewFiles files has the next pass built
  // once it has answered (below), not beside it: built beside, the next
  // pass reads five of the six files again while the first answer waits,
  // and without an answering pass to take the shared sessions from it
  // looks for them in the whole log once more.
  auto read = ReadFilePasses(log_path, fp, visit, resumed);
  if (!read) return read;
  if (fp.lost) {
    std::unique_ptr<typename FilePasses<Pass>::Next> built = std::move(fp.next);
    bool took = false;
    if (built && next != nullptr) {
      built->done.wait();
      FilePasses<Pass>& b = built->passes;
      took = b.kept && b.pass && !b.lost && !b.marks.files.empty() && b.marks.files.front().dev == fp.lost_dev &&
             b.marks.files.front().ino == fp.lost_ino && b.first == b.marks.files.front().id + 1 &&
             next->take(*b.pass, b.since, b.marks);
      if (took) {
        fp.marks = std::move(b.marks);
        fp.pass = std::move(b.pass);
        fp.first = b.first;
        fp.archive_of = std::move(b.archive_of);
        fp.lost = false;
        fp.kept = true;
      }
    }
    built.reset();
    if (!took) fp.ResetPass();
    bool went_on = false;
    read = ReadFilePasses(log_path, fp, visit, went_on);
    if (!read) return read;
    if (fp.lost) {  // the next pass's first file left too
      fp.ResetPass();
      read = ReadFilePasses(log_path, fp, visit, went_on);
      if (!read) return read;
    }
    resumed = took && went_on;
  }
  if (next != nullptr && !fp.next && fp.pass && fp.marks.files.size() >= kViewFiles) BuildNextPass(fp, *next);
  return read;
}

// ReadEvents; without `keep_raw` the records carry no raw line, for
// callers that never read it.
Result<EventResult> ReadEventsKeeping(const fs::path& log_path, EventQuery query, bool keep_raw);

// Predicates over events shared by the session views.
std::string NormalizeComparisonValue(std::string_view text);
std::string NormalizedLifecycleValue(std::string_view text);
bool IsLifecycleSessionEvent(const Event& e);
bool IsInternalSessionEvent(const Event& e);
bool IsPromptEvent(const Event& e);
std::string NormalizedSessionUser(const Event& e);
// The raw map's value as text: a string as is, other values in their JSON
// form; empty when absent.
std::string RawString(const Event& e, std::string_view key);
// False when a is zero; else true when b is zero or a is earlier.
bool EventComesBefore(const Time& a, const Time& b);
// "info" 1 to "critical" 5, compared exactly; any other text 0.
int SeverityRank(std::string_view s);

std::string PromptText(const Event& e);
// An assistant message's own (redacted) text, else the record's summary line.
std::string MessageText(const Event& e);
std::string SessionArtifact(const Event& e);

// Whether a session that was shared has changed since.
struct ShareActivity {
  std::set<std::string> share_calls;
  std::set<std::string> share_prompts;
  bool share_call_pending = false;
  bool quiet_since_share = false;
  // Updates the tracking; true when the event counts as session activity.
  bool Counts(const Event& e);
};

bool IsShareCallEvent(const Event& e);
bool IsWispenShareCommand(std::string_view line);
bool IsWispenExecutable(std::string_view word);
bool IsAssistantOutput(const Event& e);
bool IsPayloadlessTurnEnd(const Event& e);
// A copy holding only what the sharing decisions read.
EventRecord ShareRelevantRecord(const EventRecord& r);

// Folds one session's records, in record order, into its row.
class SessionAccumulator {
 public:
  explicit SessionAccumulator(std::string id) { record_.id = std::move(id); }
  void Add(const EventRecord& r);
  void NoteSharing(const EventRecord& r);
  void Finish();
  SessionRecord& record() { return record_; }

 private:
  SessionRecord record_;
  Time first_, last_, last_activity_, last_shared_;
  bool have_first_ = false, have_last_ = false, have_activity_ = false, have_shared_ = false;
  ShareActivity share_;
};


// Sets the decoded event's raw "channels" to `note` when it is not empty
// (the record's raw line stays as the log holds it).
void NoteChannels(EventRecord& r, const std::string& note);

// A whole number with an optional sign; 0 when empty or not a number; beyond
// 64 bits the nearest bound.
int64_t ParseWhole(std::string_view s);

// The session list's fold of one session without its sharing part (the
// list takes sharing from the classification), fed in any order: every
// "first" and "latest" of the record-order fold is the least or greatest
// record by append order, so the row equals SessionAccumulator's over the
// same records in record order while no record is held.
class SessionFold {
 public:
  explicit SessionFold(std::string id) { row_.id = std::move(id); }
  void Add(const EventRecord& r);
  // What Add reads of a record that does not depend on the records before
  // it, made on any thread; Add(r, facts) then only files it.
  struct RecordFacts {
    bool review = false;  // IsNeedsReview
    bool prompt = false;  // IsPromptEvent
    std::string prompt_text, message, artifact;
  };
  static RecordFacts FactsOf(const EventRecord& r);
  void Add(const EventRecord& r, const RecordFacts& facts);
  // Takes back what Add counted of a record whose action a richer record
  // of another channel now stands for (its category and review mark).
  void Retract(std::string_view category, bool review);
  SessionRecord& row() { return row_; }
  const SessionRecord& row() const { return row_; }
  // The log rotated `by` times since the records were read.
  void MoveArchives(int by);

 private:
  friend struct SessionFoldState;  // saves and restores a kept list's rows
  // Where a value came from: enough of a record for RecordBefore.
  struct Key {
    logread::RecordOrder at;
    bool set = false;
  };
  static void Note(Key& key, const EventRecord& r);
  void First(std::string& field, Key& key, const std::string& value, const EventRecord& r);
  SessionRecord row_;
  Key harness_, model_, repository_, branch_, working_directory_, prompt_, first_, last_;
};

// What the session states read of one session.
struct SessionStateStats {
  bool has_visible_activity = false;
  std::string prompt;
  Time prompt_at;
  std::string harness;
  Time harness_at;
  std::string repository;
  Time repository_at;
  std::string user;
  Time user_at;
};

// The session-state pass fed line by line: each session's state facts
// within `window` (its since and until) and, for the sessions in `shared`,
// what the sharing state reads of every record.
struct SessionStates {
  EventQuery window;
  std::set<std::string> shared;
  std::map<std::string, SessionStateStats> stats;
  RecentGroups<SessionStateStats> recent_stats;  // of `stats`: cleared when one is erased
  std::map<std::string, std::vector<EventRecord>> shared_records;
  // Adds one line; true when it records a share of a session not in
  // `shared` (whose earlier records were not kept).
  [[nodiscard]] bool AddLine(const logread::EventSource& source, const logread::Line& line);
  // AddLine in two halves, for a line several passes read: the record a
  // line gives (none for a line without a session), and whether its action
  // is a share; then what one pass adds of it.
  struct Line {
    EventRecord record;
    bool share = false;
  };
  static std::optional<Line> Decode(const logread::EventSource& source, const logread::Line& line);
  [[nodiscard]] bool Add(const Line& line);
  // What Add notes of a record of a session within `window` (its state
  // facts), without the sharing part.
  void AddStats(const EventRecord& r);
  // The state facts of a record as AddStats works them out, made on any
  // thread for a pass whose window is `window`: AddStats(r, facts) then
  // only files them (when the pass's window is still `window`).
  struct StatsFacts {
    Time since, until;  // the window they were made for
    bool in_window = false;
    bool visible = false;  // not an internal session event
    std::string prompt, harness, repository, user;
  };
  static StatsFacts StatsFactsOf(const EventRecord& r, const EventQuery& window);
  // Add with the record's state facts made beforehand.
  [[nodiscard]] bool Add(const Line& line, const StatsFacts& facts);
  void AddStats(const EventRecord& r, const StatsFacts& facts);
  // The log rotated `by` times since the records were read.
  void MoveArchives(int by);
  // The states, and with `with_sharing` the sharing of the shared sessions.
  Classified Classify(bool with_sharing);
};

// Whether `action` is one of a tool call's actions (tool.invoked,
// tool.completed, tool.failed, command.executed, mcp.tool_invoked, file.*).
bool IsToolCallAction(std::string_view action);

// The summary's counters, fed one record at a time.
class SummaryBuilder {
 public:
  // What one record adds to the counters, its texts held once in the
  // builder's pool so that a fact costs a few words.
  struct Facts {
    const std::string *action = nullptr, *harness = nullptr, *severity = nullptr,
                      *category = nullptr, *decision = nullptr, *mcp = nullptr,
                      *repository = nullptr, *model = nullptr;
    bool prompt = false, tool = false, command = false, file = false, mcp_event = false,
         approval = false, review = false, failed = false, denied = false, blocked = false;
    // A tool-call action (tool.invoked/completed/failed, command.executed,
    // mcp.tool_invoked, file.*): the row of a folded call counts once.
    bool call = false;
  };
  // `newest_first_ties`: among records of the same latest time, the one that
  // is newest in append order wins (for records fed in reading order);
  // otherwise the first one fed wins.
  explicit SummaryBuilder(bool newest_first_ties) : newest_first_ties_(newest_first_ties) {}
  // The latest of some records by time, among records of one time the
  // newest in append order (`newest_first_ties`) or the first offered.
  struct Latest {
    bool have = false;
    logread::RecordOrder key;
    std::string timestamp;
    // True when `r` is the latest now.
    bool Offer(const EventRecord& r, bool newest_first_ties);
    void Offer(const Latest& other, bool newest_first_ties);

   private:
    bool OfferAt(const std::string& id, uint64_t sequence, const Time& at, const std::string& timestamp,
                 bool newest_first_ties);
  };
  bool newest_first_ties() const { return newest_first_ties_; }
  // Counts the record; returns what it counted.
  Facts Add(const EventRecord& r);
  // What Add counts of the record, counting nothing.
  Facts FactsOf(const EventRecord& r);
  // Takes back what Add counted (a record another channel's richer record
  // now stands for), `n` times; the latest time and the session set stay.
  void Retract(const Facts& facts, int64_t n = 1);
  // For a caller that takes back every record of a session: the session
  // leaves the set of active ones, and the latest record is `latest`.
  void ForgetSession(const std::string& id) { sessions_.erase(id); }
  void SetLatest(const Latest& latest);
  // The counters so far; the builder can go on counting.
  Summary Finish(int64_t total, int64_t malformed) const;
  // The log rotated `by` times since the records were read: the record
  // identifiers held name the archives they are in now.
  void MoveArchives(int by) { latest_.key.id = logread::MoveRecordID(latest_.key.id, by); }

 private:
  friend struct SummaryBuilderState;  // saves and restores a kept view's counters
  // The pooled copy of `text`; the field's last one (`field`, below
  // kInternFields) is tried first, as records in a row mostly repeat it.
  const std::string* Intern(const std::string& text, size_t field);
  void Apply(const Facts& f, int64_t delta);
  std::set<std::string> pool_;
  // The last pooled text of each of the facts' fields. A copy of the
  // builder has a pool of its own: the copy starts with none.
  static constexpr size_t kInternFields = 8;
  struct LastInterned {
    const std::string* at[kInternFields] = {};
    LastInterned() = default;
    LastInterned(const LastInterned&) {}
    LastInterned& operator=(const LastInterned&) {
      for (const std::string*& p : at) p = nullptr;
      return *this;
    }
  };
  LastInterned last_interned_;
  bool newest_first_ties_;
  Summary s_;
  Latest latest_;  // the holder of last_event_time
  std::set<std::string> sessions_;
};

}  // namespace wispen::endpoint::dashboard::detail
