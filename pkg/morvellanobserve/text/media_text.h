// Attachment decoding for the shared event library: base64 payloads and data
// URLs become a `Media` record (type, size, SHA-256, readable text), and the
// text hidden in PNG text chunks and PDF content streams is read out within
// fixed bounds. Works on untrusted bytes; depends only on lib/ layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wispen::morvellanobserve {

// Payloads larger than this give no text.
inline constexpr size_t kMaxMediaBytes = 33554432;  // 32 MiB
// The extracted text never exceeds this many bytes.
inline constexpr size_t kMaxMediaText = 65536;
// Each decompression budget (PNG/PDF content, PDF object streams) starts here.
inline constexpr int64_t kMediaInflateBudget = 1048576;  // 1 MiB

// One decoded attachment.
struct Media {
  std::string media_type;  // as given by the caller, trimmed; never sniffed
  int64_t bytes = 0;       // size of the decoded payload
  std::string sha256;      // 64 lower-case hex digits of the payload's SHA-256
  std::string text;        // text read out of the payload; may be empty

  bool operator==(const Media&) const = default;
};

// Fills every field from the payload bytes. Never fails.
Media DecodeMedia(std::string_view payload, std::string_view media_type);

// Decodes standard padded base64 (line breaks inside are ignored) and then
// calls DecodeMedia. nullopt for empty text or text that is not such base64.
std::optional<Media> DecodeBase64Media(std::string_view base64, std::string_view media_type);

// Decodes "data:<type>;base64,<payload>" (after trimming; case-sensitive). The
// type may be empty. nullopt for anything else, including URLs that are not
// base64 or whose payload does not decode.
std::optional<Media> DecodeDataURLMedia(std::string_view url);

// The text of a PNG (text chunks) or PDF (content streams, form XObjects,
// appearance streams) payload, pieces separated by single newlines and at
// most kMaxMediaText bytes. Payloads over kMaxMediaBytes, and every other
// format, give the empty text. Damage ends or narrows extraction; never fails.
std::string MediaText(std::string_view payload);

}  // namespace wispen::morvellanobserve
