// Codex CLI's row of the token reports (internal/tokens/tokens_row.h): the
// records that each count one request's tokens are its session store's token-
// count records.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kCodexCli{.store_request_records = true};

}  // namespace wispen::tokens
