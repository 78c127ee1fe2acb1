// A few lines of protocol-buffer encoding for tests that build wire-format
// data by hand: varints, tags and fields. No checks: a test may encode data
// the walker is to refuse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wispen::protowire::testsupport {

// `v` as a base-128 varint, low group first.
inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The key of field `number` with `wire_type`.
inline std::string Tag(uint64_t number, int wire_type) {
  return Varint(number << 3 | static_cast<uint64_t>(wire_type));
}

// Field `number` holding `bytes`, length-delimited.
inline std::string Len(uint64_t number, std::string_view bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + std::string(bytes);
}

// Field `number` holding the varint `v`.
inline std::string VarintField(uint64_t number, uint64_t v) { return Tag(number, 0) + Varint(v); }

}  // namespace wispen::protowire::testsupport
