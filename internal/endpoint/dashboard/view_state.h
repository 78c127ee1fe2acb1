// A kept view's folded state saved beside the log between runs, so that
// the first call after a restart reads only what the log gained since: the
// state names each file it read by its device, inode, where the read
// stopped and the SHA-256 of the block before that, and is trusted again
// only while every one of those files still holds what was read. A state
// that does not fit (another version, a broken or foreign file, a file
// rotated away, shortened or changed) is dropped and the view read again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/endpoint/dashboard/logread/saved_state.h"

namespace wispen::endpoint::dashboard::detail {

// The state file's pieces all kept readers share (logread/saved_state.h).
using logread::kViewStatesKept;
using logread::LoadViewState;
using logread::MarksProgress;
using logread::ReadTrackedFiles;
using logread::SaveViewState;
using logread::StateReader;
using logread::StateSchedule;
using logread::StateWriter;
using logread::ViewStatePath;
using logread::WriteTrackedFiles;
using logread::writeViewState;

void WriteWindowStart(StateWriter& w, const WindowStart& s);
WindowStart ReadWindowStart(StateReader& r);
void WriteLatest(StateWriter& w, const SummaryBuilder::Latest& l);
SummaryBuilder::Latest ReadLatest(StateReader& r);
// The chunks and the records without a session of a pass; reading fails
// when a loose record names a chunk the pass does not have.
void WriteChunks(StateWriter& w, const LineChunks& chunks, const LooseRecords& loose);
bool ReadChunks(StateReader& r, LineChunks& chunks, LooseRecords& loose);

// What a SummaryBuilder holds, its texts' pool by index (a facts' texts are
// places in it).
struct SummaryBuilderState {
  static void Write(StateWriter& w, const SummaryBuilder& b, std::map<const std::string*, uint64_t>& pool);
  static bool Read(StateReader& r, SummaryBuilder& b, std::vector<const std::string*>& pool);
};
void WriteFacts(StateWriter& w, const SummaryBuilder::Facts& f, const std::map<const std::string*, uint64_t>& pool);
bool ReadFacts(StateReader& r, SummaryBuilder::Facts& f, const std::vector<const std::string*>& pool);

// Everything of a query that decides a view's answer but its window's
// start, which a kept view moves on.
std::string ViewQueryKey(const EventQuery& q);

// The query a view's state is kept under when its pass holds every match
// and the limit only cuts the answer made from it (the summary, the
// session list): the query without its limit, so that one state serves
// every limit asked of the same records.
EventQuery PassQuery(EventQuery q);

// The ids of the files a state's pass may name: those it read.
std::set<uint32_t> FileIds(const std::map<uint32_t, int>& archive_of);

// Saves the pass of a kept view read over `query` as the state `view` of
// version `version`, the pass written by `write`: its bytes are made here
// and written to the file on a thread of its own (`schedule.writing`, a
// write before it waited for). False when there is none to save. A state
// is known by the query and `extra` (what else tells the view apart). With
// `tail`, what `write` left there is saved after the body as its tail
// (SaveViewState with a tail), moved out.
template <class Pass, class Write>
bool SaveKeptState(const fs::path& log_path, std::string_view view, uint64_t version, const EventQuery& query,
                   const FilePasses<Pass>& fp, const Write& write, StateSchedule& schedule,
                   std::string_view extra = {}, std::string* tail = nullptr) {
  if (log_path.empty() || !fp.kept || !fp.pass || fp.lost || fp.marks.files.empty()) return false;
  StateWriter w;
  const std::string key = ViewQueryKey(query) + std::string(extra);
  w.S(ViewQueryKey(query));
  w.S(extra);
  w.T(query.since);
  if (!WriteTrackedFiles(w, fp.marks, fp.archive_of, fp.first)) return false;
  if (!write(w, *fp.pass)) return false;
  schedule.WaitForWrite();
  if (tail != nullptr) {
    schedule.writing = std::async(std::launch::async, [log_path, view = std::string(view), key, version,
                                                       body = std::move(w.bytes()), tail = std::move(*tail)] {
      return SaveViewState(log_path, view, key, version, body, tail);
    });
    return true;
  }
  schedule.writing = std::async(std::launch::async, [log_path, view = std::string(view), key, version,
                                                     body = std::move(w.bytes())] {
    return SaveViewState(log_path, view, key, version, body);
  });
  return true;
}

// The saved pass of a kept view over `query` into `fp`, read into `fresh`
// by `read` (given the saved files' archive numbers by id) and its
// window's start moved on from the saved one to the query's by `move` (as
// the view's StartAt moves it); false, `fp` unchanged, when there is no
// state that fits. With `tail`, the state is one saved with a tail, which
// is left open there for `read` (LoadViewState with a tail).
template <class Pass, class Read, class Move>
bool LoadKeptState(const fs::path& log_path, std::string_view view, uint64_t version, const EventQuery& query,
                   FilePasses<Pass>& fp, bool& newer, Pass fresh, const Read& read, const Move& move,
                   std::string_view extra = {}, logread::StateTail* tail = nullptr) {
  if (log_path.empty()) return false;
  const std::string key = ViewQueryKey(query) + std::string(extra);
  auto body = tail != nullptr ? LoadViewState(log_path, view, key, version, newer, *tail)
                              : logread::LoadViewStateBody(log_path, view, key, version, newer);
  if (!body) return false;
  // The body's pages go back as the pass is read from them.
  StateReader r(*body);
  if (r.S() != ViewQueryKey(query) || r.S() != extra) return false;
  EventQuery saved = query;
  saved.since = r.T();
  if (!r.ok()) return false;
  logread::TrackedFiles marks;
  std::map<uint32_t, int> archive_of;
  uint32_t first = 0;
  if (!ReadTrackedFiles(r, log_path, marks, archive_of, first)) return false;
  Pass pass = std::move(fresh);
  if (!read(r, pass, archive_of) || !r.Done()) return false;
  if (!(saved.since == query.since) && !move(pass, marks, saved, query.since)) return false;
  fp.Reset();
  fp.marks = std::move(marks);
  fp.archive_of = std::move(archive_of);
  fp.first = first;
  fp.pass.emplace(std::move(pass));
  fp.kept = true;
  return true;
}

// A fold's bytes for a state; a fold set aside is read back through a
// copy, so that it stays aside. Nullopt when it cannot be read back.
std::optional<std::string> FoldStateBytes(const morvellanobserve::ChannelFold& fold);

// The pieces every kept view's pass writes alike. A pass's channel names
// (at most 16 read back).
void WriteChannelNames(StateWriter& w, const std::vector<std::string>& names);
void ReadChannelNames(StateReader& r, std::vector<std::string>& names);
// A session's fold as its bytes (FoldStateBytes); false when it cannot be
// read back.
bool WriteFold(StateWriter& w, const morvellanobserve::ChannelFold& fold);
// A session's window start and the chunks that hold its records.
void WriteGroupChunks(StateWriter& w, const WindowStart& start, const std::vector<uint32_t>& chunks);
void ReadGroupChunks(StateReader& r, WindowStart& start, std::vector<uint32_t>& chunks);
// Reads a pass's chunks (ReadChunks); false also when a session's chunks
// (`group_chunks`) name one the pass does not have, or a chunk names a
// file not among `files` (those read).
bool ReadPassChunks(StateReader& r, LineChunks& chunks, LooseRecords& loose,
                    const std::vector<std::vector<uint32_t>>& group_chunks, const std::set<uint32_t>& files);
// The malformed lines a pass met in each file, by tracked file id.
void WriteMalformedIn(StateWriter& w, const std::map<uint32_t, int64_t>& malformed_in);
void ReadMalformedIn(StateReader& r, std::map<uint32_t, int64_t>& malformed_in);

// A session's fold and what a pass keeps of it besides (its use, its
// records' count, window start and chunks), as the events and session
// lists' passes hold them; false when the fold cannot be read back.
template <class Group>
bool WriteFoldedGroup(StateWriter& w, const Group& g) {
  if (!WriteFold(w, g.fold)) return false;
  w.U(g.used);
  w.I(g.total);
  WriteGroupChunks(w, g.start, g.chunks);
  return true;
}
// Reads what follows the fold WriteFoldedGroup wrote into `g`, given the
// fold (read and checked by the caller), which shares the pass's channel
// names; the group's chunks are added to `group_chunks`.
template <class Group, class Channels>
void ReadFoldedGroup(StateReader& r, Group& g, morvellanobserve::ChannelFold fold, const Channels& channels,
                     std::vector<std::vector<uint32_t>>& group_chunks) {
  g.fold = std::move(fold);
  g.fold.ShareChannelNames(channels);
  g.used = r.U();
  g.total = r.I();
  ReadGroupChunks(r, g.start, g.chunks);
  group_chunks.push_back(g.chunks);
}

// What ends every pass: its window's start and its folds' use count.
template <class Pass>
void WritePassEnd(StateWriter& w, const Pass& p) {
  WriteWindowStart(w, p.start);
  w.U(p.idle.uses);
}
template <class Pass>
bool ReadPassEnd(StateReader& r, Pass& p) {
  p.start = ReadWindowStart(r);
  p.idle.uses = r.U();
  return r.ok();
}

// The summary view's pass as a state (SummaryPass of live_views.cc, whose
// members these read and write); false when a fold cannot be read back.
template <class Pass>
bool WriteSummaryPass(StateWriter& w, const Pass& p) {
  WriteChannelNames(w, *p.channels);
  std::map<const std::string*, uint64_t> pool;
  SummaryBuilderState::Write(w, p.builder, pool);
  w.U(p.distinct.size());
  for (const auto& f : p.distinct) WriteFacts(w, f, pool);
  w.U(p.groups.size());
  for (const auto& [id, g] : p.groups) {
    w.S(id);
    if (!WriteFold(w, g.fold)) return false;
    w.U(g.used);
    w.U(g.added.size());
    for (const auto& [f, n] : g.added) {
      w.U(f);
      w.I(n);
    }
    w.I(g.total);
    w.I(g.read);
    WriteLatest(w, g.latest);
    WriteGroupChunks(w, g.start, g.chunks);
  }
  WriteChunks(w, p.chunks, p.loose);
  w.B(p.track);
  w.B(p.refolded);
  w.I(p.total);
  w.I(p.malformed);
  w.I(p.read);
  WriteMalformedIn(w, p.malformed_in);
  WritePassEnd(w, p);
  return true;
}

// Reads a pass WriteSummaryPass wrote into the fresh pass `p`; false when
// the bytes are not a whole pass or name a facts, chunk or file it does
// not hold (`files`: the ids of the files read).
template <class Pass>
bool ReadSummaryPass(StateReader& r, Pass& p, const std::set<uint32_t>& files) {
  ReadChannelNames(r, *p.channels);
  std::vector<const std::string*> pool;
  if (!SummaryBuilderState::Read(r, p.builder, pool)) return false;
  const size_t distinct = r.Count();
  for (size_t i = 0; i < distinct && r.ok(); ++i) {
    typename Pass::Facts f;
    if (!ReadFacts(r, f, pool)) return false;
    if (p.Keep(f) != i) return false;  // two facts alike
  }
  const size_t groups = r.Count();
  std::vector<std::vector<uint32_t>> group_chunks;
  for (size_t i = 0; i < groups && r.ok(); ++i) {
    r.GiveBackRead();
    std::string id = r.S();
    // A row's mark is one of the distinct facts.
    auto fold = p.idle.LoadSaved(r.Take(r.U()), p.distinct.size());
    if (!fold || !r.ok()) return false;
    auto [it, added] = p.groups.try_emplace(std::move(id));
    if (!added) return false;
    auto& g = it->second;
    g.fold = std::move(*fold);
    g.fold.ShareChannelNames(p.channels);
    g.used = r.U();
    const size_t n = r.Count();
    for (size_t k = 0; k < n && r.ok(); ++k) {
      const uint64_t f = r.U();
      const int64_t by = r.I();
      if (f >= p.distinct.size()) return false;
      g.added.emplace_back(static_cast<uint32_t>(f), by);
    }
    g.total = r.I();
    g.read = r.I();
    g.latest = ReadLatest(r);
    ReadGroupChunks(r, g.start, g.chunks);
    group_chunks.push_back(g.chunks);
  }
  if (!ReadPassChunks(r, p.chunks, p.loose, group_chunks, files)) return false;
  p.track = r.B();
  p.refolded = r.B();
  p.total = r.I();
  p.malformed = r.I();
  p.read = r.I();
  ReadMalformedIn(r, p.malformed_in);
  return ReadPassEnd(r, p);
}

// The newest events view's pass as a state (EventsPass of live_views.cc):
// its kept records as their lines, decoded again when read back. False
// when a fold cannot be read back or the pass is not a kept view's (a
// cursor's page, every record).
template <class Pass>
bool WriteEventsPass(StateWriter& w, const Pass& p) {
  if (p.unlimited || p.after) return false;
  WriteChannelNames(w, *p.channels);
  w.U(p.limit);
  w.U(p.kept.size());
  for (const auto& held : p.kept) {
    const EventRecord& k = *held;
    w.S(k.id);
    w.I(k.line);
    w.S(k.raw);
    w.I(k.fold_row);
  }
  w.U(p.groups.size());
  for (const auto& [id, g] : p.groups) {
    if (!g.unlimited_at.empty()) return false;
    w.S(id);
    if (!WriteFoldedGroup(w, g)) return false;
  }
  WriteChunks(w, p.chunks, p.loose);
  w.B(p.refolded);
  w.I(p.total);
  w.I(p.malformed);
  WriteMalformedIn(w, p.malformed_in);
  WritePassEnd(w, p);
  return true;
}

// A kept record of a state, its line decoded again; nullopt when the line
// does not give a record of that identifier.
std::optional<EventRecord> SavedRecord(const std::string& id, int64_t line, const std::string& raw, int64_t fold_row);

// Reads a pass WriteEventsPass wrote into the fresh pass `p` (of the same
// limit); false when the bytes are not a whole pass or name a row, chunk
// or file it does not hold (`files`: the ids of the files read).
template <class Pass>
bool ReadEventsPass(StateReader& r, Pass& p, const std::set<uint32_t>& files) {
  ReadChannelNames(r, *p.channels);
  if (r.U() != p.limit || p.unlimited || p.after) return false;
  const size_t kept = r.Count(p.limit);
  for (size_t i = 0; i < kept && r.ok(); ++i) {
    std::string id = r.S();
    const int64_t line = r.I();
    std::string raw = r.S();
    const int64_t row = r.I();
    if (!r.ok()) return false;
    auto rec = SavedRecord(id, line, raw, row);
    if (!rec) return false;
    p.kept.push_back(std::make_unique<EventRecord>(std::move(*rec)));
  }
  const size_t groups = r.Count();
  std::vector<std::vector<uint32_t>> group_chunks;
  for (size_t i = 0; i < groups && r.ok(); ++i) {
    r.GiveBackRead();
    std::string id = r.S();
    auto fold = morvellanobserve::ChannelFold::FromSavedBytes(r.Take(r.U()));
    if (!fold || !r.ok()) return false;
    auto [it, added] = p.groups.try_emplace(std::move(id));
    if (!added) return false;
    auto& g = it->second;
    ReadFoldedGroup(r, g, std::move(*fold), p.channels, group_chunks);
  }
  // A kept record's row is one its session's fold holds.
  for (const auto& held : p.kept) {
    const EventRecord& k = *held;
    if (k.fold_row < 0) continue;
    auto g = p.groups.find(SessionIdOf(k));
    if (g == p.groups.end() || static_cast<uint64_t>(k.fold_row) >= g->second.fold.RowsInMemory()) return false;
  }
  for (auto& [id, g] : p.groups) p.idle.SetAsideLoaded(g.fold);
  if (!ReadPassChunks(r, p.chunks, p.loose, group_chunks, files)) return false;
  p.refolded = r.B();
  p.total = r.I();
  p.malformed = r.I();
  ReadMalformedIn(r, p.malformed_in);
  return ReadPassEnd(r, p);
}

// A session list's row fold (SessionFold) and the session states' facts.
struct SessionFoldState {
  static void Write(StateWriter& w, const SessionFold& f);
  static bool Read(StateReader& r, SessionFold& f);
};
// False for states that keep records (a shared session's): those are not
// saved, and the list is read again after a restart.
bool WriteSessionStates(StateWriter& w, const SessionStates& s);
bool ReadSessionStates(StateReader& r, SessionStates& s);

// The session list's pass as a state (SessionsFilePass of sessions.cc).
template <class FilePass>
bool WriteSessionsPass(StateWriter& w, const FilePass& fp) {
  const auto& p = fp.pass;
  if (p.idle.lost || !WriteSessionStates(w, fp.states)) return false;
  WriteChannelNames(w, *p.channels);
  w.U(p.categories.size());
  for (const std::string& c : p.categories) w.S(c);
  w.U(p.groups.size());
  for (const auto& [id, g] : p.groups) {
    w.S(id);
    SessionFoldState::Write(w, g.row);
    w.B(g.has_row);
    if (!WriteFoldedGroup(w, g)) return false;
  }
  WriteChunks(w, p.chunks, p.loose);
  w.B(p.track);
  w.B(p.refolded);
  w.I(p.total);
  w.I(p.malformed);
  WritePassEnd(w, p);
  return true;
}

template <class FilePass>
bool ReadSessionsPass(StateReader& r, FilePass& fp, const std::set<uint32_t>& files) {
  auto& p = fp.pass;
  if (!ReadSessionStates(r, fp.states)) return false;
  ReadChannelNames(r, *p.channels);
  const size_t categories = r.Count();
  for (size_t i = 0; i < categories && r.ok(); ++i)
    if (p.Category(r.S()) != i) return false;
  const size_t groups = r.Count();
  std::vector<std::vector<uint32_t>> group_chunks;
  for (size_t i = 0; i < groups && r.ok(); ++i) {
    r.GiveBackRead();
    std::string id = r.S();
    auto [it, added] = p.groups.try_emplace(id, id);
    if (!added) return false;
    auto& g = it->second;
    if (!SessionFoldState::Read(r, g.row) || g.row.row().id != id) return false;
    g.has_row = r.B();
    // A row's mark is a category and a review bit (in a session with a row).
    const uint64_t marks = g.has_row ? 2 * static_cast<uint64_t>(p.categories.size()) : UINT64_MAX;
    auto fold = p.idle.LoadSaved(r.Take(r.U()), marks);
    if (!fold || !r.ok()) return false;
    ReadFoldedGroup(r, g, std::move(*fold), p.channels, group_chunks);
  }
  if (!ReadPassChunks(r, p.chunks, p.loose, group_chunks, files)) return false;
  p.track = r.B();
  p.refolded = r.B();
  p.total = r.I();
  p.malformed = r.I();
  return ReadPassEnd(r, p);
}

}  // namespace wispen::endpoint::dashboard::detail
