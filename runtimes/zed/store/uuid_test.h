// A version-5 UUID computed here from SHA-1 by hand, so that the tests check
// the collector's ids against a second derivation.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "internal/sessionsync/uuid5_test.h"
#include "lib/crypto/crypto.h"

namespace wispen::zedsession::testid {

inline std::string Uuid5(std::string_view key) {
  return sessionsync::testsupport::HandUuid5(std::string_view("zedagntWispenUUI", 16), key);
}

}  // namespace wispen::zedsession::testid
