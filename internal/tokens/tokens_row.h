// What the token reports ask one runtime, as a row of plain data: which of
// its usage records each count one request's tokens (priced as the
// request's, not folded into a session's running totals). Every runtime that
// reports its usage and is no flavour of another (a flavour's records are
// classified as its base's) defines its row, `tokens_rows::<enumerator>`, in
// its folder's tokens/; runtimes/tables/tokens_table.cc assembles the table
// from runtimes/runtimes.def, so such a runtime without its row does not
// link.
#pragma once

#include <string_view>

#include "runtimes/catalog/catalog.h"

namespace wispen::tokens {

// A record of a counter series (a metric or a cumulative total) is never
// one request's; of the others, those the row names are. A row with nothing
// set names none.
struct TokensRow {
  // Every record.
  bool every_record = false;
  // Those collected by polling the runtime.
  bool polled = false;
  // Its per-request usage log events: "api_request", or its descriptor's
  // api_request_event.
  bool api_request_events = false;
  // Its store's records of one request's token count (its descriptor's
  // store_request_source).
  bool store_request_records = false;
  // Those of this action; empty: none by action.
  std::string_view action = {};
  // Those whose tokens come from this source; empty: none by source.
  std::string_view token_source = {};
};

// Whether the descriptor's runtime has a tokens row: its usage is reported
// and it is its own base.
constexpr bool HasTokensRow(const runtimes::catalog::Descriptor& d) {
  return d.token_usage == "reported" && d.flavour_of == d.runtime;
}

// One row per runtime of the list, defined in the runtime's tokens/ folder
// where HasTokensRow holds (the others are declared and never defined).
namespace tokens_rows {
#define WISPEN_RUNTIME(E, folder) extern const TokensRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace tokens_rows

// The row that classifies the records of `r`: its own, or its base's for a
// flavour; null where that runtime's usage is not reported.
const TokensRow* TokensRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::tokens
