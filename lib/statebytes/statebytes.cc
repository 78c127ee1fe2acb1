#include "lib/statebytes/statebytes.h"

#include <cstring>

namespace wispen::statebytes {

void Writer::U(uint64_t v) {
  while (v >= 0x80) {
    *out_ += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *out_ += static_cast<char>(v);
}

void Writer::I(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

void Writer::D(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  U(bits);
}

void Writer::S(std::string_view s) {
  U(s.size());
  out_->append(s);
}

uint64_t Reader::U() {
  uint64_t v = 0;
  for (int shift = 0; ok_ && shift < 64; shift += 7) {
    if (in_.empty()) break;
    const auto b = static_cast<uint8_t>(in_.front());
    in_.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  ok_ = false;
  return 0;
}

int64_t Reader::I() {
  const uint64_t u = U();
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

int32_t Reader::I32() {
  const int64_t v = I();
  if (v < INT32_MIN || v > INT32_MAX) ok_ = false;
  return ok_ ? static_cast<int32_t>(v) : 0;
}

bool Reader::B() {
  const uint64_t v = U();
  if (v > 1) ok_ = false;
  return ok_ && v == 1;
}

double Reader::D() {
  const uint64_t bits = U();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return ok_ ? v : 0;
}

std::string Reader::S() { return std::string(Take(U())); }

size_t Reader::Count(uint64_t most) {
  const uint64_t n = U();
  if (!ok_ || n > in_.size() || n > most) {
    ok_ = false;
    return 0;
  }
  return static_cast<size_t>(n);
}

std::string_view Reader::Take(uint64_t n) {
  if (!ok_ || n > in_.size()) {
    ok_ = false;
    return {};
  }
  const std::string_view taken = in_.substr(0, static_cast<size_t>(n));
  in_.remove_prefix(static_cast<size_t>(n));
  return taken;
}

}  // namespace wispen::statebytes
