// Metadata-only events and metadata digests: the reduction of an event to
// what happened without its texts, and the keyed HMAC-SHA-256 scheme that
// hides ids, content digests and sizes from anyone without the endpoint's key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

inline constexpr std::string_view kMetadataHashPlain = "plain";
inline constexpr std::string_view kMetadataHashKeyed = "keyed";
inline constexpr std::string_view kMetadataHashOmit = "omit";

// "plain", "keyed" or "omit" from a mode name (trimmed, any case; empty is
// "plain"); anything else fails naming the three modes and the input.
Result<std::string> NormalizeMetadataHash(std::string_view mode);

// 32 random bytes as 64 lower-case hexadecimal characters.
Result<std::string> NewMetadataHashKey();

// The key of a key file: trailing blanks, tabs, CR and LF removed, then
// exactly 64 hexadecimal characters (returned as they are).
Result<std::string> ParseMetadataHashKey(std::string_view file_bytes);

// Computes ids, digests and sizes under one mode and key. Safe to use from
// several threads; the key never changes. A null digest pointer behaves as
// "plain" in every free function below.
class MetadataDigest {
 public:
  const std::string& mode() const { return mode_; }
  // HMAC-SHA-256 of prefix + value under the key, lower-case hex.
  std::string Mac(std::string_view prefix, std::string_view value) const;

 private:
  friend Result<MetadataDigest> NewMetadataDigest(std::string_view mode, std::string_view key);
  std::string mode_;
  std::string key_;
};

// A digest for `mode`; "plain" ignores the key, the others need a key as
// `ParseMetadataHashKey` reads it ("metadata hash mode %s: %w" otherwise).
Result<MetadataDigest> NewMetadataDigest(std::string_view mode, std::string_view key);

// The mode; "plain" for a null digest or empty mode.
std::string Mode(const MetadataDigest* d);
// Keyed modes: the keyed value of "event.id:" + id in UUID layout with
// version digit "8" and variant digit "a"; plain or empty: unchanged.
std::string EventID(const MetadataDigest* d, std::string_view id);
// Keyed modes: "hmac:" + keyed value; plain or empty: unchanged.
std::string DigestID(const MetadataDigest* d, std::string_view text);
// "omit": ""; otherwise DigestID.
std::string Hash(const MetadataDigest* d, std::string_view digest);
// "keyed": at least 64, rounded up to a power of two (capped at 2^62);
// "omit": 0; "plain" or a count <= 0: unchanged.
int64_t Size(const MetadataDigest* d, int64_t n);

// Reduces the event to metadata in place (see the mode rules above); every
// changed sub-record is a fresh copy. A null event is left alone.
void StripToMetadata(Event* event, const MetadataDigest* d);

}  // namespace wispen::morvellanobserve
