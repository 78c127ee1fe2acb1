// The token reader's pass over decoded records, for readers of the log
// that decode lines themselves (the dashboard's token view, the token
// report command).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"

namespace wispen::endpoint::dashboard {

// The token reader's pass over records in append order: the session
// context records and the matched events go to the visitor as they come;
// the first live record of every live key is kept.
struct TokenPass {
  struct LiveStart {
    Time at;
    tokens::EventPlace first, startPlace;
    Event start;
  };
  std::map<std::string, LiveStart> live;
  // The order of the file the next records come from, for a pass that goes
  // on across rotations (the tracked files' ids: older files lower); unset,
  // a record's archive number gives it.
  std::optional<int64_t> file;
  void Offer(EventRecord&& r, const EventQuery& query, const TokenReadOptions& options, const TokenVisitor& visit);
  // The same for a record several passes read: it is copied only as far as
  // it is handed over.
  void Offer(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
             const TokenVisitor& visit);
  // What the thread that decoded a record worked out of it beforehand, so
  // that the pass itself does only what depends on the order of the
  // records: whether it matches the query and is kept (`keep`), and for a
  // kept one its slim copy (`slim`), which the first pass offered it hands
  // over (`handed`).
  enum class Decided { kUnmatched, kDropped, kKept };
  struct Prepared {
    Decided decided = Decided::kUnmatched;
    std::optional<Event> slim;
    bool handed = false;
    bool taken = false;  // the slim copy was moved out of the record
    // The record's place but for its file (which the pass sets), worked
    // out before its event was taken, and its usage facts (null: none).
    tokens::EventPlace place;
    int64_t archive = 0;
    const tokens::PreparedUsage* usage = nullptr;
  };
  static Prepared Prepare(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options);
  // Prepare for a record offered to one pass only, once, after
  // PrepareTokenRecord: a kept record that is no session context and no
  // live capture is moved into its slim copy rather than copied (its
  // event is left empty). The offer hands over what Prepare's would.
  static Prepared PrepareOnce(EventRecord& r, const EventQuery& query, const TokenReadOptions& options);
  // Offer of a record `prepared` was made for (with the same query and
  // options): the same hand-overs, in the same order.
  void Offer(const EventRecord& r, Prepared& prepared, const TokenReadOptions& options, const TokenVisitor& visit);
  // The live starts in the order of each key's earliest record; `consume`
  // moves them out.
  std::vector<Event> Starts(bool consume);

 private:
  // Hands over the context and live start a record gives; true when it
  // is one the report is over.
  bool OfferKept(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
                 const TokenVisitor& visit);
  // The context record or live start a record gives, handed over or kept;
  // `place` is the record's, `prepared` its usage facts (null: none made).
  void NoteContextAndLive(const EventRecord& r, const tokens::EventPlace& place,
                          const tokens::PreparedUsage* prepared, const TokenReadOptions& options,
                          const TokenVisitor& visit);
  // The place of a record whose place parts `prepared` holds.
  tokens::EventPlace PlaceOf(const Prepared& prepared) const;
};

}  // namespace wispen::endpoint::dashboard
