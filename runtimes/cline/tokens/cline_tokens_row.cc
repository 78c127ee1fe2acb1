// Cline's row of the token reports (internal/tokens/tokens_row.h): none of its
// records is one request's own, so the reports add them as they come.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kCline{};

}  // namespace wispen::tokens
