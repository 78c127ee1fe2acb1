#include "lib/protowire/protowire.h"

#include <cstring>
#include <vector>

namespace wispen::protowire {
namespace {

bool ReadTag(std::string_view data, size_t& pos, int32_t& number, uint8_t& wire_type) {
  uint64_t tag = 0;
  if (!ReadVarint(data, pos, tag)) return false;
  const uint64_t n = tag >> 3;
  if (n == 0 || n > 2147483647u) return false;
  number = static_cast<int32_t>(n);
  wire_type = static_cast<uint8_t>(tag & 7);
  return true;
}

// Moves `pos` past the value of a field of a non-group wire type; false when
// it is malformed.
bool SkipValue(std::string_view data, size_t& pos, uint8_t wire_type) {
  switch (wire_type) {
    case kVarint: {
      uint64_t v = 0;
      return ReadVarint(data, pos, v);
    }
    case kFixed64:
      if (data.size() - pos < 8) return false;
      pos += 8;
      return true;
    case kFixed32:
      if (data.size() - pos < 4) return false;
      pos += 4;
      return true;
    case kBytes: {
      uint64_t len = 0;
      if (!ReadVarint(data, pos, len)) return false;
      if (len > data.size() - pos) return false;
      pos += static_cast<size_t>(len);
      return true;
    }
    default:
      return false;
  }
}

// Skips the group opened by field `number` just before `pos`, up to its end
// tag. Each nested group's number is kept on a stack so that an end tag
// closing the wrong group is caught.
bool SkipGroup(std::string_view data, size_t& pos, int32_t number) {
  std::vector<int32_t> open{number};
  while (!open.empty()) {
    if (pos >= data.size()) return false;
    int32_t n = 0;
    uint8_t wt = 0;
    if (!ReadTag(data, pos, n, wt)) return false;
    if (wt == kStartGroup) {
      if (static_cast<int>(open.size()) >= kMaxGroupDepth) return false;
      open.push_back(n);
    } else if (wt == kEndGroup) {
      if (open.back() != n) return false;
      open.pop_back();
    } else if (!SkipValue(data, pos, wt)) {
      return false;
    }
  }
  return true;
}

uint64_t LittleEndian(std::string_view data, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[pos + i]);
  return v;
}

}  // namespace

bool ReadVarint(std::string_view data, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return false;
    const uint8_t b = static_cast<uint8_t>(data[pos++]);
    // The tenth byte may only carry the top bit of the 64.
    if (i == 9 && (b & 0x7f) > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

Status Walk(std::string_view data, const std::function<void(const Field&)>& visit) {
  size_t pos = 0;
  while (pos < data.size()) {
    Field f;
    if (!ReadTag(data, pos, f.number, f.wire_type)) return Error(ErrMalformed);
    switch (f.wire_type) {
      case kVarint:
        if (!ReadVarint(data, pos, f.varint)) return Error(ErrMalformed);
        break;
      case kFixed64:
        if (data.size() - pos < 8) return Error(ErrMalformed);
        f.fixed = LittleEndian(data, pos, 8);
        pos += 8;
        break;
      case kFixed32:
        if (data.size() - pos < 4) return Error(ErrMalformed);
        f.fixed = LittleEndian(data, pos, 4);
        pos += 4;
        break;
      case kBytes: {
        uint64_t len = 0;
        if (!ReadVarint(data, pos, len) || len > data.size() - pos) return Error(ErrMalformed);
        f.bytes = data.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        break;
      }
      case kStartGroup:
        if (!SkipGroup(data, pos, f.number)) return Error(ErrMalformed);
        break;
      default:
        return Error(ErrMalformed);
    }
    visit(f);
  }
  return {};
}

std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are copied whole.
    size_t j = i;
    while (j < s.size() && static_cast<uint8_t>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
      in_bad = false;
      continue;
    }
    const uint8_t c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      cp = c & 0x07;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const uint8_t cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok && n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok && n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ok = false;
    if (!ok) {
      if (!in_bad) out += "\xef\xbf\xbd";
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace wispen::protowire
