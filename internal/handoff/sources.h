// Session sources: read-only views of the runtimes' own session stores over
// the collectors' stores and mappers, so an event read back here is the event
// the collector writes into the runtime log. Sources write nothing, keep no
// cursor and hold no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/handoff/session.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::handoff {

using EventList = std::vector<morvellanobserve::Event>;

// The events of a listed session, from the first source of its harness:
// "no session store for %s" when none, "%s sessions cannot be read back" when
// that source cannot read sessions back.
Result<EventList> ReadEvents(const SourceList& sources, const Session& s);
// The events a brief is built from: the source's brief events where it has
// them, else ReadEvents.
Result<EventList> BriefEvents(const SourceList& sources, const Session& s);
// The session's second event stream; not found (and no error) when the
// source has none.
Result<AlternateEventSource::Alternate> AlternateEvents(const SourceList& sources,
                                                        const Session& s);

// "session not found: <harness> session <id> is no longer in its store",
// matching ErrSessionNotFound.
Error errSessionGone(const Session& s);

// Milliseconds since 1970 as a time; zero for 0 or less.
Time unixMS(int64_t ms);

// Reads one line of at most `bound` bytes (line feed included) from `fd`
// through `buf`; an over-long line is consumed and returned empty. Trailing
// carriage returns and line feeds are removed. `eof` is set at the end of
// the input (also for a last line without a line feed); `err` on a read
// failure.
struct BoundedReader {
  int fd = -1;
  int64_t limit = 0;  // bytes left to read
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  bool failed = false;
  bool Fill();
};
std::string readBoundedLine(BoundedReader& r, int64_t bound, bool* ended);

// Visits up to 64 non-empty lines of at most `bound` bytes within the first
// 4 MiB of the file (bound plus 4 MiB when the bound is larger); `visit`
// returns true to stop. An unopenable file visits nothing.
void scanHeadLines(const std::string& path, int64_t bound,
                   const std::function<bool(const std::string&)>& visit);
// scanHeadLines with a 1 MiB line bound.
void scanHead(const std::string& path, const std::function<bool(const std::string&)>& visit);

// A listing over a collector's store made by `open(dir)`: nothing when the
// store does not exist, the error of opening or listing it, else what
// `each(refs, listing)` adds from its session references.
template <class Open, class Each>
Source::Listing ListStore(Open open, const std::string& dir, Each each) {
  Source::Listing out;
  auto store = open(dir);
  if (!store) {
    out.error = store.error();
    return out;
  }
  if (!store->Exists()) return out;
  auto refs = store->List();
  if (!refs) {
    out.error = refs.error();
    return out;
  }
  each(*refs, out);
  return out;
}

// The events `read(store, refs)` reads back from the collector's store made
// by `open(dir)`, or the error of opening or listing it.
template <class Open, class Read>
Result<EventList> ReadStore(Open open, const std::string& dir, Read read) {
  auto store = open(dir);
  if (!store) return store.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  return read(*store, *refs);
}

// The events of a collector's mapped records, in their order.
template <class Mapped>
EventList MappedEvents(std::vector<Mapped>&& mapped) {
  EventList out;
  out.reserve(mapped.size());
  for (auto& m : mapped) out.push_back(std::move(m.Event));
  return out;
}

}  // namespace wispen::handoff
