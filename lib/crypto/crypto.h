// Hashes, message authentication, random bytes and name-based UUIDs,
// computed here (SHA-1, SHA-256, MD5, HMAC) with the kernel's random source,
// so that a program that only hashes loads no cryptography library; the JWT
// signatures of jwt.h use OpenSSL, whose headers stay inside jwt.cc.
// Depends only on lib/errors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using UuidBytes = std::array<uint8_t, 16>;
using Md5Digest = std::array<uint8_t, 16>;

Sha1Digest Sha1(std::string_view data);
Sha256Digest Sha256(std::string_view data);
// MD5, only for matching names other programs derive with it (never for security).
Md5Digest Md5(std::string_view data);
// HMAC-SHA-256 of `data` under `key` (any length, empty allowed).
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of the bytes.
std::string Hex(const uint8_t* bytes, size_t size);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  return Hex(bytes.data(), N);
}
// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// Incremental hashing of a long input in pieces.
class Hasher {
 public:
  enum class Algorithm { kSha1, kSha256 };
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The digest (20 or 32 bytes); the hasher is spent afterwards.
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `n` bytes from the system's cryptographic random source; fails only when
// the source fails.
Result<std::string> RandomBytes(size_t n);

// Equal length and bytes; after the length check the comparison takes the
// same time wherever the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Name-based UUID, version 5: SHA-1 over the namespace bytes then the name,
// first 16 bytes, version nibble 5, variant bits 10.
UuidBytes Uuid5(const UuidBytes& name_space, std::string_view name);
// The 8-4-4-4-12 lower-case hexadecimal form (36 characters).
std::string FormatUuid(const UuidBytes& bytes);
// Reads the 8-4-4-4-12 form (either letter case); nullopt when malformed.
std::optional<UuidBytes> ParseUuid(std::string_view text);

}  // namespace wispen::crypto
