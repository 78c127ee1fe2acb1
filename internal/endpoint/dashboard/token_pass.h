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
  // The live starts in the order of each key's earliest record; `consume`
  // moves them out.
  std::vector<Event> Starts(bool consume);

 private:
  // Hands over the context and live start a record gives; true when it
  // is one the report is over.
  bool OfferKept(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
                 const TokenVisitor& visit);
};

}  // namespace wispen::endpoint::dashboard
