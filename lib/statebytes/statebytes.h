// The bytes of a saved state: unsigned and zigzag varints, texts with their
// length, written in order and read back in the same order. Knows nothing
// of what a state holds; depends on nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wispen::statebytes {

// Appends values to a string: its own, or one the caller lends.
class Writer {
 public:
  Writer() : out_(&own_) {}
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void U(uint64_t v);
  void I(int64_t v);
  void B(bool v) { U(v ? 1 : 0); }
  // A double bit for bit.
  void D(double v);
  void S(std::string_view s);
  std::string& bytes() { return *out_; }

 private:
  std::string own_;
  std::string* out_;
};

// Reads what a Writer wrote; any read past the end or of a value out of its
// range makes the reader fail for good (ok() false) and gives zero.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint64_t U();
  int64_t I();
  // An I in the range of int32_t.
  int32_t I32();
  bool B();
  double D();
  std::string S();
  // A count of items each at least one byte long: 0 (and failed) when
  // fewer bytes are left than it names, or more than `most`.
  size_t Count(uint64_t most = UINT64_MAX);
  // The next `n` bytes as they are: empty (and failed) when fewer are left.
  std::string_view Take(uint64_t n);
  // What is left unread.
  std::string_view Rest() const { return in_; }
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  // Read whole and without a failure.
  bool Done() const { return ok_ && in_.empty(); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

}  // namespace wispen::statebytes
