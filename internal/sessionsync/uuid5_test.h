// Test support for the session collectors' tests, included by test sources
// only: their event ids derived a second time, by hand from SHA-1, apart
// from the code under test.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/crypto/crypto.h"

namespace wispen::sessionsync::testsupport {

// The version-5 id of `key` in the namespace whose 16 bytes are `ns`.
inline std::string HandUuid5(std::string_view ns, std::string_view key) {
  std::string data(ns.substr(0, 16));
  data.append(key);
  auto d = crypto::Sha1(data);
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  const std::string hex = crypto::Hex(d.data(), 16);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// The same with the namespace given as an array of its bytes.
template <class Byte>
std::string HandUuid5(const Byte (&ns)[16], std::string_view key) {
  return HandUuid5(std::string_view(reinterpret_cast<const char*>(ns), 16), key);
}

}  // namespace wispen::sessionsync::testsupport
