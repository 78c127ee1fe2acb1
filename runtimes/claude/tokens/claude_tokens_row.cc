// Claude Code's row of the token reports (internal/tokens/tokens_row.h): the
// records that each count one request's tokens are its polled records and its
// per-request usage log events.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kClaudeCode{.polled = true, .api_request_events = true};

}  // namespace wispen::tokens
