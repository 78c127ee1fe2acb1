// OpenClaw Gateway's row of the token reports (internal/tokens/tokens_row.h):
// the records that each count one request's tokens are its polled records.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kOpenClaw{.polled = true};

}  // namespace wispen::tokens
