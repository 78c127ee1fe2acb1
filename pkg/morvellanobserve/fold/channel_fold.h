// Channel folding for readers of the runtime log: one action that two
// capture channels recorded (the live hook and the later transcript sync, a
// plug-in and a sync, pre- and post-tool hooks of one call) is shown as one
// row. The log keeps every line; only views fold. Depends on the event record
// alone.
//
// What folds into one row (always within one session, never across
// sessions):
//   - tool call with a call id: the tool-call actions (tool.invoked,
//     tool.completed, tool.failed, command.executed, mcp.tool_invoked and the
//     file.* actions) carrying the same call id, at most one record per
//     channel and phase (invocation or result) in a row; a hook's
//     "tool.invoked" after the call ("Tool execution observed", a tool that
//     maps to no command or file action such as a sub-agent call) is the
//     call's result;
//   - tool call without a call id: the same tool (name folded to lower case)
//     on the same input (command, path or argument), at most one record per
//     channel and phase (invocation or result) in a row, within
//     kChannelFoldWindowNanos of the row's first record; such a row also
//     takes the records of the same tool and input that carry a call id
//     (one channel's payload names the call, the other's does not), which
//     then hold the row for the rest of that call's records; a record with a
//     call id but no input (a telemetry span naming the call and its tool
//     only) and one of the same tool without a call id join each other's
//     row by the tool alone, the first such row in order with that
//     channel's place free, within the window (never two records that no
//     call id names);
//   - prompt: "prompt.submitted" with the same content hash, one record per
//     channel, within the window;
//   - reply: "agent.message" or "agent.response" with the same content hash,
//     one per channel, within the window; a sub-agent's reply keys by the
//     sub-agent, so it never folds with the main agent's reply of the same
//     text;
//   - model response usage: "agent.response.completed" and "token.usage"
//     with the same response id, one per channel (a plug-in's usage and the
//     store sync's);
//   - session start: "session.started", one per channel;
//   - session context: "session.context" with the same content hash (or the
//     same message when there is none), one per channel; a context record
//     without content (a runtime's notice that the context was set up, such
//     as Codex's session-start hook) folds with the session's first context
//     record of another channel;
//   - sub-agent start: "subagent.started" records naming the same sub-agent
//     (its start and its task text, once relabelled); one that names no
//     sub-agent folds with the session's first sub-agent row of another
//     channel, one per channel;
//   - sub-agent notice: "subagent.stopped" relabelled from the prompt
//     channel, with the same content hash, one per channel, within the
//     window; a "subagent.stopped" without content (the sub-agent stop
//     hook's) folds with the session's first notice row within the window
//     that has no such record of its channel yet.
// A row keeps its richest record (a result before an invocation, then the
// record with more of the command, file and content facts filled) and names
// every channel it folded ("hook + transcript").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/fold/fold_array.h"
#include "pkg/morvellanobserve/fold/fold_spill.h"

namespace wispen::morvellanobserve {

// How far apart two records of one action may be when no call id ties them.
inline constexpr int64_t kChannelFoldWindowNanos = 120'000'000'000;

// The raw key that names the channels of a folded row.
inline constexpr std::string_view kChannelsRawKey = "channels";

// The name a view gives a record's capture channel: "hook", "plugin",
// "transcript" (a session-store sync), "telemetry" (OTLP), "gateway",
// "proxy"; the collection method itself for any other, "log" when empty.
std::string ChannelName(const Event& event);

// Relabels what a runtime sends through its prompt channel that is no user
// prompt: a sub-agent's task text (a sidechain record) becomes
// "subagent.started" (also a sidechain's own "session.started"), and the
// runtime's notice of a finished background task ("<task-notification>")
// becomes "subagent.stopped". Returns whether the event was changed.
bool RelabelRuntimeNotices(Event& event);

// What a fold needs of one record, so that a fold can go on from facts kept
// beside the records (the trace history stores them per event) without the
// records themselves. `kind` 0: the record folds with nothing.
struct ChannelFoldFacts {
  int kind = 0;
  uint64_t key = 0;  // never 0 for a foldable record
  int phase = 0;     // 1 for a tool result
  // A second key shared by every context record of a session (every
  // sub-agent record), so one without content or name finds one with it; 0
  // for none.
  uint64_t any = 0;
  bool bare = false;  // a context without content, an unnamed sub-agent start, a call without id
  std::string channel;
  int score = 0;
  bool operator==(const ChannelFoldFacts&) const = default;
};

// The facts of a record (runtime notices already relabelled).
ChannelFoldFacts ChannelFoldFactsOf(const Event& event);

// "hook + transcript": the distinct channels in the views' order, joined;
// empty for fewer than two.
std::string ChannelsNote(std::vector<std::string> channels);

// The verdict on one record offered to a ChannelFold.
struct ChannelVerdict {
  int64_t row = -1;        // the row the record belongs to; -1: not foldable, a row of its own
  bool duplicate = false;  // an earlier record already stands for the row
  bool richer = false;     // a duplicate that should stand for the row instead
};

// One folding pass over records offered in any order (append order gives the
// most natural pairing). Holds a few words per foldable row: the row (its
// first time, score and channels, 20 bytes), its key's place in a table of
// 12 bytes a place, at most 70% full, a link of 8 bytes for each key it is
// noted under that has more than one row, and the caller's 4-byte mark of
// the rows it marked; none of them while it is set aside (SpillTo).
class ChannelFold {
 public:
  // Offers the next record. `at` is its parsed time (zero when none: such a
  // record folds only by call id, session start or context).
  ChannelVerdict Offer(const Event& event, const Time& at);
  // The same for a record known by its facts.
  ChannelVerdict OfferFacts(const ChannelFoldFacts& facts, const Time& at);
  // "hook + transcript" for a row that folded records of two or more
  // channels; empty otherwise or for row -1.
  std::string Channels(int64_t row) const;
  // Numbers the channels in `names`, a table shared with other folds (each
  // over the records of other sessions), so that together they number the
  // channels as one fold over all their records would; call before the
  // first record. A copy of the fold shares the table too.
  void ShareChannelNames(std::shared_ptr<std::vector<std::string>> names) { shared_names_ = std::move(names); }
  // A word the caller keeps with each row (what a view counted of the
  // record standing for it); 0 until set, and for row -1 or a row the fold
  // does not have (SetMark ignores those).
  uint32_t Mark(int64_t row) const;
  void SetMark(int64_t row, uint32_t mark);
  // Sets the fold's rows, keys, links, marks and own channel table aside in
  // `spill` and frees their memory (a shared channel table stays where it
  // is); its next use reads them back first, a record that folds with
  // nothing excepted (a copy made meanwhile shares the region and reads it
  // back on its own). True at once for a fold already set aside. False, the
  // fold unchanged, when `spill` is null or the write fails. Reading back
  // changes the fold in its const uses too: a fold set aside is not for
  // several threads at once.
  bool SpillTo(const std::shared_ptr<FoldSpill>& spill);
  // The fold's own bytes, for a caller that keeps it between runs (the
  // layout is this build's: a saved fold is only for the build that saved
  // it). A shared channel table is not among them.
  std::string SavedBytes() const;
  // A fold read back from SavedBytes; nullopt when the bytes are not a whole
  // fold or name a row or link the fold does not hold.
  static std::optional<ChannelFold> FromSavedBytes(std::string_view bytes);
  // The same fold, its marks each also below `mark_bound` (a row without
  // one counts as marked 0), set aside at once when it holds more than
  // `few_rows` rows and `spill_for()` gives a file: the bytes are checked
  // where they lie and written to the file as they are (they are the form
  // a fold set aside takes), rather than read into the fold's lists and
  // written out from them again. `spill_for` is called only for such a
  // fold; where it gives null or the write fails, the fold is read into
  // memory as FromSavedBytes reads it.
  static std::optional<ChannelFold> FromSavedBytes(
      std::string_view bytes, uint64_t mark_bound, size_t few_rows,
      const std::function<std::shared_ptr<FoldSpill>()>& spill_for);
  // The rows the fold holds in memory (0 while it is set aside).
  size_t RowsInMemory() const { return rows_.size(); }
  bool Spilled() const;
  // Whether reading the fold back failed: it then starts over empty, and
  // what it answers is no longer what a fold of every record would. It stays
  // true for the fold and the copies made of it afterwards.
  bool Lost() const;

 private:
  // A row in 20 bytes: its first record's time (seconds in two halves,
  // nanoseconds with two flags), the bit per (channel, phase) it holds
  // (channel i holds bits 2i and 2i+1, so the channels follow) and the
  // score of the record standing for it.
  struct Row {
    static constexpr uint32_t kNanos = (1u << 30) - 1;
    static constexpr uint32_t kZero = 1u << 30;  // the first time is zero
    // Its first record is a context without content, an unnamed sub-agent
    // start or a tool call without a call id.
    static constexpr uint32_t kBare = 1u << 31;
    uint32_t seconds_low = 0, seconds_high = 0;
    uint32_t nanos = 0;  // with kZero and kBare
    uint32_t slots = 0;
    int32_t score = 0;
    bool Bare() const { return (nanos & kBare) != 0; }
    bool ZeroTime() const { return (nanos & kZero) != 0; }
    Time First() const;
    void SetFirst(const Time& t);
    uint32_t Channels() const;
  };
  // What a spilled fold reads back (in the const uses too) is mutable.
  mutable FoldArray<Row> rows_;
  // The rows of each key in the order they were noted, in a few words per
  // row: an open-addressing table of keys (0 marks a free place), each with
  // its one row (kOneRow set) or its last link; a link names a row and the
  // next link, the last link's next being the first (a ring). Link numbers
  // are 1-based.
  static constexpr uint32_t kOneRow = 1u << 31;
  mutable std::vector<uint64_t> keys_;
  mutable std::vector<uint32_t> last_;  // by table place: the key's one row or last link
  mutable size_t key_count_ = 0;
  struct Link {
    uint32_t row = 0;
    uint32_t next = 0;
  };
  mutable FoldArray<Link> links_;
  mutable FoldArray<uint32_t> marks_;  // by row, as far as one was set
  mutable std::vector<std::string> channel_names_;
  std::shared_ptr<std::vector<std::string>> shared_names_;  // set: numbers the channels instead
  std::vector<std::string>& Names() { return shared_names_ ? *shared_names_ : channel_names_; }
  const std::vector<std::string>& Names() const { return shared_names_ ? *shared_names_ : channel_names_; }
  // Set while the fold is set aside: the region holding it.
  mutable FoldSpill::Handle spilled_;
  mutable bool lost_ = false;

  // Reads a spilled fold back (or starts it over empty, lost, when that
  // fails) and drops its region.
  void ReadBack() const;
  // Reads SavedBytes into the empty lists; false (the lists emptied) when
  // they are not a whole fold.
  bool LoadBytes(std::string_view bytes) const;
  // Whether `bytes` are a fold FromSavedBytes accepts whose marks are all
  // below `mark_bound`, checked without reading them into lists; `rows` is
  // set to its rows.
  static bool CheckSavedBytes(std::string_view bytes, uint64_t mark_bound, uint64_t& rows);
  void FreeLists() const;

  uint32_t ChannelBit(const std::string& name);
  // The one row (with kOneRow) or the last link of `key`'s rows; 0 for none.
  uint32_t LastLink(uint64_t key) const;
  // Notes `row` as the last row of `key`.
  void NoteRow(uint64_t key, int64_t row);
};

// How rich a record is for the row it stands in: a result outranks an
// invocation; then each filled command, file, content and tool fact counts.
int ChannelFoldScore(const Event& event);

// Folds a list of items that each hold an event (`event_of(item)` gives a
// mutable reference, `time_of(item)` its parsed time) in place: duplicates
// are removed, a richer duplicate takes the place of the record it folds
// with, and a row of two channels notes them in the event's raw "channels".
// Runtime notices are relabelled first. `changed(item)` is called for each
// item whose event the fold changes (relabelled, or given a channels note).
struct NoFoldChange {
  template <class T>
  void operator()(T&) const {}
};
template <class T, class EventOf, class TimeOf, class Changed = NoFoldChange>
void FoldChannelsOf(std::vector<T>& items, EventOf event_of, TimeOf time_of,
                    Changed changed = {}) {
  ChannelFold fold;
  std::vector<int64_t> row_at;
  std::vector<int64_t> rows;
  // What is kept is compacted to the front of the list itself: a long
  // session's records are not held twice while they fold.
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    T& item = items[i];
    Event& e = event_of(item);
    if (RelabelRuntimeNotices(e)) changed(item);
    ChannelVerdict v = fold.Offer(e, time_of(item));
    if (v.row >= 0 && static_cast<size_t>(v.row) >= row_at.size())
      row_at.resize(static_cast<size_t>(v.row) + 1, -1);
    if (!v.duplicate) {
      if (v.row >= 0) row_at[static_cast<size_t>(v.row)] = static_cast<int64_t>(kept);
      rows.push_back(v.row);
      if (kept != i) items[kept] = std::move(item);
      ++kept;
    } else if (v.richer) {
      items[static_cast<size_t>(row_at[static_cast<size_t>(v.row)])] = std::move(item);
    }
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string note = fold.Channels(rows[i]);
    if (note.empty()) continue;
    event_of(items[i]).raw[std::string(kChannelsRawKey)] = json::Value::String(note);
    changed(items[i]);
  }
}

// Folds a list in place: duplicates are removed, a richer duplicate takes the
// place of the record it folds with, and a row of two channels notes them in
// raw "channels". Order of what remains is the order of the first records.
// `at` gives a record's parsed time.
void FoldEventChannels(std::vector<Event>& events);

}  // namespace wispen::morvellanobserve
