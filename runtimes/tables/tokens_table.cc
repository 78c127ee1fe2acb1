// The token reports' table: each runtime's tokens row, in list order.
#include "internal/tokens/tokens_row.h"
#include "runtimes/tables/table.h"

namespace wispen::tokens {

namespace {

constinit const runtimes::tables::Table<TokensRow> kTokensTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(TokensRow, HasTokensRow, tokens_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const TokensRow* TokensRowOf(runtimes::catalog::Runtime r) {
  return kTokensTable[static_cast<size_t>(runtimes::catalog::Describe(r).flavour_of)];
}

}  // namespace wispen::tokens
