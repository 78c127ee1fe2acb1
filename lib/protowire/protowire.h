// A reader of the protocol-buffer wire format without schemas: one field at a
// time over a byte span, handed to a visitor that knows the field numbers it
// wants, checks their wire types and ignores the rest. Nothing is read past
// the span; groups are skipped with an explicit stack, never by recursion.
// Knows nothing of wispen; depends on lib/errors only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::protowire {

// Data that does not follow the wire format.
inline constexpr errors::Sentinel ErrMalformed{"malformed protobuf"};

// Groups nested deeper than this (the outermost counting 1) are malformed.
inline constexpr int kMaxGroupDepth = 10001;

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// One field as the walker hands it out.
struct Field {
  int32_t number = 0;  // 1 to 2147483647
  uint8_t wire_type = 0;
  // A length-delimited value, as a view into the walked span; empty otherwise.
  std::string_view bytes;
  // A varint value; 0 for other wire types.
  uint64_t varint = 0;
  // A 64-bit value, or a 32-bit one zero-extended; 0 for other wire types.
  uint64_t fixed = 0;

  // The bytes when the wire type is length-delimited, else empty.
  std::string_view Bytes() const { return wire_type == kBytes ? bytes : std::string_view(); }
  // The varint's low 32 bits as a signed number for a varint, else 0.
  int32_t Int32() const { return wire_type == kVarint ? static_cast<int32_t>(varint) : 0; }
};

// Calls `visit` for every field of the message in `data`, in order. A start
// group is handed out (with empty values) after its whole group was skipped.
// Malformed data (a cut or over-long varint, field number 0 or above
// 2147483647, a length past the end, a stray end group, wire types 6 and 7,
// a group cut off, closed by another number or nested deeper than
// kMaxGroupDepth) stops the walk with ErrMalformed after the visitor saw
// every earlier field.
Status Walk(std::string_view data, const std::function<void(const Field&)>& visit);

// Reads one varint at `pos`, moving it past; false when cut off, longer than
// 10 bytes or above 64 bits.
bool ReadVarint(std::string_view data, size_t& pos, uint64_t& out);

// The text with every maximal run of bytes that are not valid UTF-8 replaced
// by one U+FFFD; valid text is kept byte for byte.
std::string RepairUTF8(std::string_view bytes);

}  // namespace wispen::protowire
