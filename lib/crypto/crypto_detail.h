// Pieces of lib/crypto exposed to its tests.
#pragma once

#include <string_view>

#include "lib/crypto/crypto.h"

namespace wispen::crypto::detail {

// SHA-1 (what Sha1 does), with the processor's SHA instructions when
// `sha_instructions` is set and the processor has them, in portable code
// otherwise.
Sha1Digest ShortSha1(std::string_view data, bool sha_instructions);
// The same for SHA-256 (what Sha256 does).
Sha256Digest ShortSha256(std::string_view data, bool sha_instructions);

}  // namespace wispen::crypto::detail
