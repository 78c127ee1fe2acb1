// DeepSeek Harness's row of the token reports (internal/tokens/tokens_row.h):
// the records that each count one request's tokens are the usage its assistant
// messages carry.
#include "internal/tokens/tokens_row.h"

namespace wispen::tokens {

constinit const TokensRow tokens_rows::kDeepSeekHarness{.token_source = "assistant_message"};

}  // namespace wispen::tokens
