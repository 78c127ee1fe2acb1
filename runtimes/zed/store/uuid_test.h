// A version-5 UUID computed here from SHA-1 by hand, so that the tests check
// the collector's ids against a second derivation.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "lib/crypto/crypto.h"

namespace wispen::zedsession::testid {

inline std::string Uuid5(std::string_view key) {
  std::string data = "zedagntWispenUUI";
  data.append(key);
  auto d = crypto::Sha1(data);
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  std::string hex = crypto::Hex(d.data(), 16);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace wispen::zedsession::testid
