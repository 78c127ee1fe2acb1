// Prime Agent's row of the token reports (internal/tokens/tokens_row.h): the
// records that each count one request's tokens are its extension's token.usage
// events and its polled records.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kPrimeAgent{.polled = true, .action = "token.usage"};

}  // namespace wispen::tokens
