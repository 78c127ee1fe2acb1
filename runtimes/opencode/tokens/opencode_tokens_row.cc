// opencode's row of the token reports (internal/tokens/tokens_row.h): the
// records that each count one request's tokens are all of them: its plug-in and
// its store report each message's usage.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kOpenCode{.every_record = true};

}  // namespace wispen::tokens
